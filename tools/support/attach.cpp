/*
 * Attaches a command-line utility to the shared image of its instance's history server, and lets
 * go of it again. The options are first checked against what the utility accepts, so a usage error
 * is reported before shared memory is opened. The image is then opened and tested for matching
 * namespaces and a live server, and the repository and file set are looked up in it. Each refusal
 * after a successful open detaches before it reports.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "tools/support/attach_refusal.h"
#include "tools/support/instance_state.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

std::string repository_name(const RepositoryRecord& record) {
  return std::string(record.name, strnlen(record.name, sizeof record.name));
}

}  // namespace

// An XOL_INSTANCE that is unset and one that is empty both give "default".
std::string instance_name() {
  const char* instance = std::getenv("XOL_INSTANCE");
  return instance != nullptr && *instance != '\0' ? instance : "default";
}

StandardOptions check_options(const SplitArgs& args, const UtilityOptionSpec& accepted) {
  StandardOptions given;
  // An entry's place here is also its index in `seen`. Its word is refused, required or, with
  // another value, optional; the last column only serves the message for a missing option.
  const struct {
    char letter;
    int32_t word;
    const char* value;
  } plain[] = {{'r', accepted.opt_r, "REPOSITORY"},
               {'a', accepted.opt_a, "FILESET"},
               {'d', accepted.opt_d, "FOLDER"},
               {'w', accepted.opt_w, "SECONDS"}};
  // These entries, the flags set below and s_given share the order I, U, R, W; reordering one
  // alone would check or set the wrong flag.
  const int32_t s_words[4] = {accepted.opt_s_i, accepted.opt_s_u, accepted.opt_s_r,
                              accepted.opt_s_w};
  bool seen[4] = {};
  for (std::size_t i = 1; i < args.standard.size(); ++i) {
    const std::string& word = args.standard[i];
    const char letter = word[1];
    const char* known = std::strchr("adrsw", letter);
    // strchr also finds the terminating NUL, so a lone "-" gives a NUL letter and a non-null
    // `known`; the size test is what rejects it.
    if (known == nullptr || word.size() < 2) usage_error("unknown option '" + word + "'");
    std::string value = word.substr(2);
    // A value may be joined or stand alone: "-a3" gives "3" at once, while "-a" "3" takes the next
    // word and moves i past it, so that word is not read as an option.
    if (value.empty()) {
      if (i + 1 >= args.standard.size()) {
        usage_error(std::string("option -") + letter + " needs a value");
      }
      value = args.standard[++i];
    }
    if (letter == 's') {
      const char* position =
          std::strchr("IURW", std::toupper(static_cast<unsigned char>(value[0])));
      if (value.size() != 1 || position == nullptr ||
          s_words[position - "IURW"] == kOptionRefused) {
        usage_error("option -s " + value + " does not apply to " + tool_name());
      }
      int32_t* flags[4] = {&given.s_i, &given.s_u, &given.s_r, &given.s_w};
      *flags[position - "IURW"] = 1;
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      if (plain[k].letter != letter) continue;
      if (plain[k].word == kOptionRefused) {
        usage_error(std::string("option -") + letter + " does not apply to " + tool_name());
      }
      // Noted apart from the value, so that a required option counts as given even with a value
      // such as 0.
      seen[k] = true;
    }
    switch (letter) {
      case 'r':
        given.repository = value;
        break;
      case 'a':
        if (!parse_int32(value, &given.file_set) || given.file_set < 1) {
          usage_error("option -a: '" + value + "' is not a file-set number (1 or more)");
        }
        break;
      case 'd':
        // The name must be shorter than the context's field, because attach copies it together
        // with its NUL and does not test the length again.
        if (value.size() >= sizeof AttachContext{}.directory) {
          usage_error("option -d: the folder name is longer than 255 characters");
        }
        given.directory = value;
        break;
      case 'w':
        if (!parse_int32(value, &given.w_value)) {
          usage_error("option -w: '" + value + "' is not a number");
        }
        break;
      default:
        break;
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (plain[k].word == kOptionRequired && !seen[k]) {
      usage_error(std::string("option -") + plain[k].letter + " " + plain[k].value +
                  " is required");
    }
  }
  const int32_t s_given[4] = {given.s_i, given.s_u, given.s_r, given.s_w};
  for (int k = 0; k < 4; ++k) {
    if (s_words[k] == kOptionRequired && s_given[k] == 0) {
      usage_error(std::string("option -s ") + "IURW"[k] + " is required");
    }
  }
  // -s can be repeated and its flags add up, so excluded pairs are judged once all words are read:
  // "-s R -s U" can pass, "-s R -s W" cannot.
  if (given.s_r && given.s_w) usage_error("options -s R and -s W exclude each other");
  if (given.s_i && given.s_u) usage_error("options -s I and -s U exclude each other");
  return given;
}

void attach(const SplitArgs& args, AttachContext* context, const UtilityOptionSpec& accepted) {
  const StandardOptions given = check_options(args, accepted);
  *context = AttachContext{};
  if (StatusCode status = xol_internal_open(context); status != 0) {
    fail(kExitFailure, "instance '" + instance_name() + "': " + attach_refusal(status));
  }
  // A utility in another PID namespace would be recorded under a pid the
  // liveness checks read as another process (and swept as dead), and would
  // take the running server for one that has ended.
  const ServerNamespaces server_ns = read_server_namespaces(context->image);
  const xol::platform::NamespaceIds own_ns = xol::platform::current_namespaces();
  // A 0 on either side skips that comparison, so an image that records no namespaces is not
  // refused here. PID is tested first and is the one named when both differ.
  const char* other = server_ns.pid != 0 && own_ns.pid != 0 && server_ns.pid != own_ns.pid ? "PID"
                      : server_ns.ipc != 0 && own_ns.ipc != 0 && server_ns.ipc != own_ns.ipc
                          ? "IPC"
                          : nullptr;
  if (other != nullptr) {
    detach(context);
    fail(kExitFailure, std::string("this process runs in another ") + other +
                           " namespace than the history server of instance '" + instance_name() +
                           "': run the server and its utilities in the same PID and IPC "
                           "namespaces");
  }
  // The segment outlives a server killed while utilities were attached: a
  // utility does not work on the image of a server that has gone.
  int32_t server_pid = 0;
  std::string others;
  if (server_has_ended(context->image, &server_pid, &others)) {
    detach(context);
    fail(kExitFailure, "the history server (pid " + std::to_string(server_pid) + ") of instance '" +
                           instance_name() + "' has ended; its configuration image is stale" +
                           (others.empty() ? ": start a new server (xolserver)"
                                           : " and still held by " + others +
                                                 ": stop them, then start a new server"));
  }
  const int32_t repositories = context->image->header.number_reps;
  context->rep = context->image->header.default_rep;
  if (!given.repository.empty()) {
    context->rep = xol_find_repository(given.repository.c_str(), context);
    if (context->rep < 0) {
      detach(context);
      fail(kExitNoRepository, "repository '" + given.repository + "' does not exist on instance '" +
                                  instance_name() + "'");
    }
  }
  context->arc = -1;
  if (given.file_set > 0) {
    // A default repository outside the image has no file sets to choose from.
    const bool known = context->rep >= 0 && context->rep < repositories;
    // A repository outside the image counts as having 0 file sets, so any -a is refused below
    // without a record being read.
    const RepositoryRecord* record = known ? context->repositories[context->rep].record : nullptr;
    const int32_t arcs = record != nullptr ? record->number_arcs : 0;
    if (given.file_set > arcs) {
      // Built before detach, because the record lies in the image that detach lets go.
      std::string where =
          record != nullptr ? "repository " + repository_name(*record) : "the default repository";
      detach(context);
      fail(kExitFailure, "file set " + std::to_string(given.file_set) +
                             " does not exist: " + where + " has " + std::to_string(arcs) +
                             " file set" + (arcs == 1 ? "" : "s"));
    }
    // -a counts from 1 and arc from 0: "-a 3" becomes 2 and needs at least 3 file sets. Without
    // -a, arc keeps the -1 set above.
    context->arc = given.file_set - 1;
  }
  std::memcpy(context->directory, given.directory.c_str(), given.directory.size() + 1);
  context->w_value = given.w_value;
  context->s_i = given.s_i;
  context->s_u = given.s_u;
  context->s_r = given.s_r;
  context->s_w = given.s_w;
}

// Clearing the pointer makes a second call do nothing. Pointers into the image, such as a
// repository's record, must not be used afterwards.
void detach(AttachContext* context) {
  if (context->image != nullptr) xol_internal_close(context->image, context);
  context->image = nullptr;
}

}  // namespace xoltool
