// Utility set-up in child processes against a history server played by the
// test: the options, the messages on standard output and the exit codes.
#include <string>
#include <vector>

#include "common/message_format.h"
#include "tests/attach/fake_historian.h"

namespace xol::test {
namespace {

constexpr UtilityOptionSpec kAllOptional = {2, 2, 2, 2, 2, 2, 2, 2};
const char kUsageFile[] = "usage_tool.txt";
const char kUsageText[] = "usage: tool -r repository [-a file set] [-s I|U|R|W]\n";

class UtilitySetup : public HistorianTest {
 protected:
  UtilitySetup() { write_file(text_dir() + "/" + kUsageFile, kUsageText); }

  // Two repositories; the default is the second, with 2 file sets.
  static HistorianSpec two_repositories() {
    HistorianSpec historian;
    historian.repositories = {{"KHORUS", 5}, {"KHORUS_AGGR", 2}};
    historian.default_rep = 1;
    return historian;
  }

  // Runs xol_utility_setup in a child with `args`; when it returns, `check`
  // looks at the context and the arguments and gives the exit status.
  int setup(std::vector<std::string> args, const UtilityOptionSpec& historian, std::string* output,
            const std::function<int(const AttachContext&, char**)>& check = nullptr) {
    return run_captured(
        [&] {
          std::vector<char*> argv;
          std::string program = "tool";
          argv.push_back(program.data());
          for (std::string& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          AttachContext context;
          std::memset(&context, 0x5a, sizeof context);
          xol_utility_setup(static_cast<int>(argv.size() - 1), argv.data(), &context, &historian,
                            kUsageFile);
          const int result = check ? check(context, argv.data()) : 0;
          xol_internal_close(context.image, &context);
          return result == 0 ? 100 : result;  // 100: setup returned
        },
        output);
  }

  // The catalogue text of code filled with value, as the utility prints it.
  template <typename Value>
  static std::string catalogue_text(StatusCode code, Value value) {
    xol_load_messages();
    return format_catalogue_text(xol_get_message(code), value);
  }
  static std::string catalogue_text(StatusCode code) {
    xol_load_messages();
    return xol_get_message(code);
  }
};

TEST_F(UtilitySetup, UsageErrorsPrintTheUsageTextAndExitOne) {
  FakeHistorian server(two_repositories());
  ASSERT_EQ(server.status(), 0);
  UtilityOptionSpec needs_r = kAllOptional;
  needs_r.opt_r = 1;
  UtilityOptionSpec no_d = kAllOptional;
  no_d.opt_d = 0;
  UtilityOptionSpec needs_s_w = kAllOptional;
  needs_s_w.opt_s_w = 1;
  UtilityOptionSpec no_s_i = kAllOptional;
  no_s_i.opt_s_i = 0;
  struct Case {
    std::vector<std::string> args;
    UtilityOptionSpec historian;
  } cases[] = {
      {{}, needs_r},                // required option left out
      {{"-d", "/tmp"}, no_d},       // refused option given
      {{"-s", "x"}, kAllOptional},  // letter outside I, U, R, W
      {{"-q"}, kAllOptional},       // option outside the string
      {{"-a"}, kAllOptional},       // option without its value
      {{"-s", "r"}, needs_s_w},     // required -s letter left out
      {{"-s", "i"}, no_s_i},        // refused -s letter
  };
  for (Case& c : cases) {
    std::string output;
    EXPECT_EQ(setup(c.args, c.historian, &output), 1) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(output, kUsageText);
  }
  // A directory that does not fit its field is refused, never cut.
  std::string output;
  const std::string too_long(256, 'd');
  EXPECT_EQ(setup({"-d", too_long}, kAllOptional, &output), 1);
  EXPECT_EQ(output,
            "-d " + too_long + ": File name too long (256 characters, at most 255)\n" + kUsageText);
}

TEST_F(UtilitySetup, UnknownRepositoryNamePrintsItsTextAndExitsTwo) {
  FakeHistorian server(two_repositories());
  ASSERT_EQ(server.status(), 0);
  std::string output;
  // Names compare exactly: a difference in case alone is another name.
  EXPECT_EQ(setup({"-r", "khorus"}, kAllOptional, &output), 2);
  EXPECT_EQ(output, catalogue_text(-2008, "khorus"));
  EXPECT_NE(output.find("khorus"), std::string::npos);
  // A catalogue placeholder in the name is printed, not interpreted.
  EXPECT_EQ(setup({"-r", "%s%n%s"}, kAllOptional, &output), 2);
  EXPECT_EQ(output, catalogue_text(-2008, "%s%n%s"));
}

TEST_F(UtilitySetup, FileSetOutsideTheRepositoryPrintsItsNumber) {
  FakeHistorian server(two_repositories());
  ASSERT_EQ(server.status(), 0);
  std::string output;
  EXPECT_EQ(setup({"-r", "KHORUS", "-a", "0"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2007, 0));
  EXPECT_EQ(setup({"-r", "KHORUS", "-a", "6"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2007, 6));
  // Without -r the default repository (2 file sets) is the one checked.
  EXPECT_EQ(setup({"-a", "3"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2007, 3));
}

TEST_F(UtilitySetup, ExcludingSelectionLettersAreRefused) {
  FakeHistorian server(two_repositories());
  ASSERT_EQ(server.status(), 0);
  std::string output;
  EXPECT_EQ(setup({"-s", "r", "-s", "w"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2108));
  EXPECT_EQ(setup({"-s", "U", "-s", "i"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2106));
}

TEST_F(UtilitySetup, ValidOptionsFillTheContext) {
  FakeHistorian server(two_repositories());
  ASSERT_EQ(server.status(), 0);
  std::string output;
  const std::string long_directory(255, 'd');
  EXPECT_EQ(
      setup({"-r", "KHORUS", "-a", "5", "-s", "i", "-s", "w", "-w", "42", "-d", long_directory},
            kAllOptional, &output,
            [&](const AttachContext& c, char** argv) {
              EXPECT_EQ(c.rep, 0);
              EXPECT_EQ(c.arc, 4);
              EXPECT_EQ(c.w_value, 42);
              EXPECT_EQ((std::vector<int>{c.s_i, c.s_u, c.s_r, c.s_w}),
                        (std::vector<int>{1, 0, 0, 1}));
              // The letter is turned to upper case in the argument itself.
              EXPECT_STREQ(argv[6], "I");
              EXPECT_EQ(std::string(c.directory), long_directory);
              EXPECT_EQ(c.image->header.number_reps, 2);
              return child_result();
            }),
      100);
  EXPECT_EQ(output, "");

  // Nothing given: the default repository, no file set, -w 600.
  EXPECT_EQ(setup({}, kAllOptional, &output,
                  [&](const AttachContext& c, char**) {
                    EXPECT_EQ(c.rep, 1);
                    EXPECT_EQ(c.arc, -1);
                    EXPECT_EQ(c.w_value, 600);
                    EXPECT_EQ(c.directory[0], '\0');
                    EXPECT_EQ(c.s_i + c.s_u + c.s_r + c.s_w, 0);
                    return child_result();
                  }),
            100);
  // The last file set of the default repository.
  EXPECT_EQ(setup({"-a", "2"}, kAllOptional, &output,
                  [&](const AttachContext& c, char**) {
                    EXPECT_EQ(c.rep, 1);
                    EXPECT_EQ(c.arc, 1);
                    return child_result();
                  }),
            100);
}

TEST_F(UtilitySetup, NoHistoryServerPrintsTheAttachStatus) {
  std::string output;
  EXPECT_EQ(setup({"-r", "KHORUS"}, kAllOptional, &output), 1);
  EXPECT_EQ(output, catalogue_text(-2506));
  EXPECT_NE(output.find("history server"), std::string::npos);
}

}  // namespace
}  // namespace xol::test
