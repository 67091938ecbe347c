// The start of every historian utility: attach, read the standard options
// "a:d:r:s:w:", check them against what the utility accepts and requires,
// and end the process with a message and an exit code when something is
// wrong.  Exit code 2 means a repository name that matches no repository;
// every other failure ends with 1.  Every exit after the attach detaches.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/decimal.h"
#include "common/message_format.h"
#include "common/status_codes.h"
#include "platform/last_reason.h"
#include "platform/path_length.h"
#include "segment/repository_views.h"
#include "xolsys.h"

namespace {

constexpr const char* kOptions = "a:d:r:s:w:";
constexpr std::int32_t kDefaultW = 600;

// The word of a UtilityOptionSpec: 0 refused, 1 required, else optional.
constexpr std::int32_t kRefused = 0;
constexpr std::int32_t kRequired = 1;

[[noreturn]] void detach_and_exit(AttachContext* context, int code) {
  xol_internal_close(context->image, context);
  std::fflush(stdout);
  std::exit(code);
}

void print_status_text(StatusCode code) { std::fputs(xol_get_message(code), stdout); }

// The standard options, each with the word of the UtilityOptionSpec that
// says how the utility takes it, and whether it was given.  The -s options
// are named by their letter after the s.
struct StandardOption {
  const char* name;
  std::int32_t UtilityOptionSpec::*accepted;
  bool given = false;
};

}  // namespace

extern "C" XOL_API void xol_utility_setup(int argc, char** argv, AttachContext* context,
                                          const UtilityOptionSpec* accepted,
                                          const char* usage_file) {
  const StatusCode attached = xol_internal_open(context);
  if (attached != 0) {
    print_status_text(attached);
    std::fflush(stdout);
    std::exit(1);
  }

  context->rep = -1;
  context->arc = -1;
  context->directory[0] = '\0';
  context->s_i = context->s_u = context->s_r = context->s_w = 0;
  context->w_value = kDefaultW;
  opterr = 0;

  StandardOption options[] = {
      {"a", &UtilityOptionSpec::opt_a},    {"d", &UtilityOptionSpec::opt_d},
      {"r", &UtilityOptionSpec::opt_r},    {"w", &UtilityOptionSpec::opt_w},
      {"sI", &UtilityOptionSpec::opt_s_i}, {"sU", &UtilityOptionSpec::opt_s_u},
      {"sR", &UtilityOptionSpec::opt_s_r}, {"sW", &UtilityOptionSpec::opt_s_w},
  };
  auto find = [&options](const char* name) -> StandardOption* {
    for (StandardOption& o : options)
      if (std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
  };
  std::int32_t arc_number = 0;  // -a as given, counted from 1
  bool usage_error = false;
  int option;
  while (!usage_error && (option = vyr_getopt(argc, argv, kOptions)) != -1) {
    char name[3] = {static_cast<char>(option), '\0', '\0'};
    if (option == 's') {
      // The letter is turned to upper case in the argument itself.
      optarg[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(optarg[0])));
      name[1] = optarg[0];
    }
    // An option outside the string, one without its value, or one the
    // utility refuses.
    StandardOption* given = find(name);
    if (given == nullptr || accepted->*given->accepted == kRefused) {
      usage_error = true;
      break;
    }
    given->given = true;
    switch (option) {
      case 'a':
        arc_number = xol::parse_decimal(optarg);
        // Kept in range: the smallest number has no predecessor.
        context->arc = arc_number == INT32_MIN ? INT32_MIN : arc_number - 1;
        break;
      case 'd':
        // A longer directory does not fit the field: refused as a usage
        // error, never cut to name another folder.
        if (!xol::platform::put_path(context->directory, optarg)) {
          std::printf("-d %s\n", xol::platform::take_last_reason().c_str());
          usage_error = true;
        }
        break;
      case 'r': {
        const std::int32_t index = xol_find_repository(optarg, context);
        if (index < 0) {
          xol::print_catalogue_text(xol_get_message(kRepositoryDoesNotExist), optarg);
          detach_and_exit(context, 2);
        }
        context->rep = index;
        break;
      }
      case 'w':
        context->w_value = xol::parse_decimal(optarg);
        break;
      default:  // -s: its flag below
        break;
    }
  }
  context->s_i = find("sI")->given;
  context->s_u = find("sU")->given;
  context->s_r = find("sR")->given;
  context->s_w = find("sW")->given;
  for (const StandardOption& o : options)
    usage_error = usage_error || (accepted->*o.accepted == kRequired && !o.given);
  if (usage_error) {
    xol_output_message(usage_file);
    detach_and_exit(context, 1);
  }

  const std::int32_t repositories = xol::segment::repository_view_count(context);
  if (context->rep < 0) context->rep = context->image->header.default_rep;

  if (find("a")->given) {
    // A default repository outside the image has no file sets to choose from.
    const bool known = context->rep >= 0 && context->rep < repositories;
    const std::int32_t arcs = known ? context->repositories[context->rep].record->number_arcs : 0;
    if (context->arc < 0 || context->arc >= arcs) {
      xol::print_catalogue_text(xol_get_message(kFileSetDoesNotExistRepository), arc_number);
      detach_and_exit(context, 1);
    }
  }
  if (context->s_r && context->s_w) {
    print_status_text(kOptionsSRAndSW);
    detach_and_exit(context, 1);
  }
  if (context->s_i && context->s_u) {
    print_status_text(kOptionsSIAndSU);
    detach_and_exit(context, 1);
  }
}
