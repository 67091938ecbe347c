// xolpoints: the point share of the running server.
//
//   status [--json]          header, free entries, list lengths per set
//   check                    the free-list and working-list checks
//   save                     write XOLPOINTSHARE.dat
//   load                     replace the share by XOLPOINTSHARE.dat
//   add SET TYPE [D1..D7]    put an entry on a working list (prints its index)
//   remove SET ENTRY         take an entry off its working list
//
// Every operation holds the event-queue lock, which serialises the users of
// the point share.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

// Passed to xol_lock_event_queue2 as the module taking the lock, one number for each command.
constexpr ModuleId kModuleAdd = 1003;     // xol_add_pointshare
constexpr ModuleId kModuleRemove = 1004;  // xol_delete_pointshare
constexpr ModuleId kModuleSave = 1007;    // xol_save_point_share
constexpr ModuleId kModuleLoad = 1008;    // xol_load_point_share
constexpr ModuleId kModuleStatus = 1025;  // GetXOLPointShareHeader
constexpr ModuleId kModuleCheck = 1031;   // CheckAllWorkingListsWrapper

// The attachment, the mapped share and the lock of one run. There is no destructor to release
// them, so each way out after attach() returns goes through close(), directly or by fail_with().
struct Share {
  AttachContext context;
  void* view = nullptr;
  bool locked = false;

  // locked is set only after success, so a refused lock isn't unlocked by the close() inside
  // fail_with().
  void lock(ModuleId module) {
    StatusCode status = xol_lock_event_queue2(module);
    if (status != 0) fail_with("event-queue lock: " + status_text(status));
    locked = true;
  }
  // Releases in the reverse order of main: lock, view, attachment. Clearing locked and view makes
  // a second call skip those two steps.
  void close() {
    if (locked) xol_unlock_event_queue();
    locked = false;
    if (view != nullptr) xol_close_point_share(1, &view);
    view = nullptr;
    detach(&context);
  }
  // Closes before fail(), which doesn't return; otherwise the process could end with the
  // event-queue lock still held.
  [[noreturn]] void fail_with(const std::string& text) {
    close();
    fail(kExitFailure, text);
  }
  const PointShareHeader& header() const { return *static_cast<const PointShareHeader*>(view); }
};

// Follows `next` links from `head`, at most `limit` steps.
int32_t chain_length(const Share& share, int32_t head, int32_t limit) {
  // The share is laid out as the header, then set_count working-list sets, then the entries, so
  // where the entries start depends on the set count.
  const auto* base = static_cast<const uint8_t*>(share.view);
  const auto* entries = reinterpret_cast<const PointShareEntry*>(
      base + sizeof(PointShareHeader) + sizeof(WorkingListSet) * share.header().set_count);
  // An index outside 0 to entry_count - 1 ends the chain. Links that loop stop at limit + 1: with
  // 100 entries as limit, a result of 101 means an entry was met twice.
  int32_t length = 0;
  for (int32_t at = head; at >= 0 && at < share.header().entry_count && length <= limit;
       at = entries[at].next) {
    ++length;
  }
  return length;
}

// Prints the header and walks the free list and the four lists of every set, so the caller must
// hold the lock for the numbers to agree with one another.
int status(Share& share, bool json) {
  const PointShareHeader& header = share.header();
  const auto* sets = reinterpret_cast<const WorkingListSet*>(
      static_cast<const uint8_t*>(share.view) + sizeof(PointShareHeader));
  if (json) {
    // Pairs that begin with a string make this a JSON object, and ordered_json prints the keys in
    // the order given here.
    nlohmann::ordered_json doc{
        {"size_bytes", header.segment_size},
        {"format", header.format},
        {"time_stamp", header.time_stamp.seconds},
        {"sets", header.set_count},
        {"entries", header.entry_count},
        {"changed", header.changed_flag},
        {"free_entries", chain_length(share, header.free_head, header.entry_count)}};
    // Starts as an array so that a share without sets prints [] and not null; two sets give, for
    // example, [[2,0,1,0],[0,0,0,3]].
    nlohmann::ordered_json lists = nlohmann::json::array();
    for (int32_t s = 0; s < header.set_count; ++s) {
      const WorkingListSet& set = sets[s];
      lists.push_back({chain_length(share, set.head_1, header.entry_count),
                       chain_length(share, set.head_2, header.entry_count),
                       chain_length(share, set.head_3, header.entry_count),
                       chain_length(share, set.head_4, header.entry_count)});
    }
    doc["working_list_lengths"] = lists;  // per set: types 1 to 4
    std::printf("%s\n", doc.dump(2).c_str());
    return kExitOk;
  }
  std::printf("POINT SHARE:\n");
  std::printf("   size:          %d bytes\n", header.segment_size);
  std::printf("   format:        %d\n", header.format);
  std::printf("   time stamp:    %s\n", vyr_date_to_str(&header.time_stamp.seconds));
  std::printf("   sets:          %d\n", header.set_count);
  std::printf("   entries:       %d\n", header.entry_count);
  std::printf("   changed flag:  %d\n", header.changed_flag);
  std::printf("   free entries:  %d\n", chain_length(share, header.free_head, header.entry_count));
  for (int32_t s = 0; s < header.set_count; ++s) {
    const WorkingListSet& set = sets[s];
    std::printf("   set %d lists:   type 1 %d, type 2 %d, type 3 %d, type 4 %d\n", s,
                chain_length(share, set.head_1, header.entry_count),
                chain_length(share, set.head_2, header.entry_count),
                chain_length(share, set.head_3, header.entry_count),
                chain_length(share, set.head_4, header.entry_count));
  }
  return kExitOk;
}

// Runs on after a failed check, so one call reports the free list and every set; with 3 sets that
// makes 4 checks, and failures counts the bad ones.
int check(Share& share) {
  int failures = 0;
  StatusCode result = CheckFreeList(share.view);
  std::printf("free list: %s\n", result == 0 ? "ok" : status_text(result).c_str());
  failures += result != 0;
  for (int32_t s = 0; s < share.header().set_count; ++s) {
    result = CheckAllWorkingLists(share.view, s);
    std::printf("set %d working lists: %s\n", s, result == 0 ? "ok" : status_text(result).c_str());
    failures += result != 0;
  }
  if (failures > 0) {
    // Puts the result lines out before the warning that sums them up.
    std::fflush(stdout);
    warn("the point share fails " + std::to_string(failures) + " check(s)");
    return kExitFailure;
  }
  return kExitOk;
}

// Runs before main attaches, so a bad number ends the tool with nothing to release.
int32_t word_int(const std::string& text, const char* what) {
  int32_t value = 0;
  if (!parse_int32(text, &value)) {
    usage_error(std::string(what) + " '" + text + "' is not a 32-bit number");
  }
  return value;
}

}  // namespace

// The JSON library's checks are the only throws in reach, for documents this
// tool never builds.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  init(argc, argv, "xolpoints", "xolpoints.txt");
  SplitArgs args = split_args(argc, argv);
  std::vector<std::string> words;
  bool json = false;
  for (const std::string& w : args.words) {
    if (w == "--json") {
      json = true;
    } else {
      words.push_back(w);
    }
  }
  if (words.empty()) words.push_back("status");
  // Tested after the default is filled in, so --json alone means status --json.
  if (json && words[0] != "status") usage_error("--json belongs to status");
  const std::string command = words[0];
  // Holds the words after the command. For add: 0 is the set, 1 the type, 2 to 8 the data words D1
  // to D7. For remove: 0 is the set, 1 the entry.
  int32_t numbers[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (command == "add") {
    if (words.size() != 3 && words.size() != 10) usage_error("usage: add SET TYPE [D1 .. D7]");
    for (std::size_t i = 1; i < words.size(); ++i) numbers[i - 1] = word_int(words[i], "number");
    if (words.size() == 3) numbers[8] = -1;  // data word 7 of an unused entry
  } else if (command == "remove") {
    if (words.size() != 3) usage_error("usage: remove SET ENTRY");
    numbers[0] = word_int(words[1], "set");
    numbers[1] = word_int(words[2], "entry");
  } else if (command == "status" || command == "check" || command == "save" || command == "load") {
    if (words.size() != 1) usage_error("unexpected argument '" + words[1] + "'");
  } else {
    usage_error("unknown command '" + command + "'");
  }

  Share share;
  const UtilityOptionSpec accepted = standard_options(kOptionRefused, kOptionRefused);
  attach(args, &share.context, accepted);
  StatusCode result = xol_open_point_share(1, &share.view);
  if (result != 0) share.fail_with("point share: " + status_text(result));

  // check is the one command that can finish normally with another code; other failures leave
  // through fail_with().
  int code = kExitOk;
  if (command == "status") {
    share.lock(kModuleStatus);
    code = status(share, json);
  } else if (command == "check") {
    share.lock(kModuleCheck);
    code = check(share);
  } else if (command == "save") {
    share.lock(kModuleSave);
    Timestamp now{};
    vyr_get_time(&now);
    result = xol_save_point_share_nolock(now, share.view);
    if (result != 0) share.fail_with("save: " + status_text(result));
    std::printf("point share saved\n");
  } else if (command == "load") {
    share.lock(kModuleLoad);
    // Gets the address of the view, so it can replace the pointer; close() then closes whatever it
    // left there.
    result = xol_load_point_share_nolock(&share.view);
    if (result != 0) share.fail_with("load: " + status_text(result));
    std::printf("point share loaded\n");
  } else if (command == "add") {
    share.lock(kModuleAdd);
    int32_t entry = -1;
    if (words.size() == 3) {
      result = xol_add_to_working_list_nolock(share.view, numbers[0], 0, 0, 0, 0, 0, 0, -1,
                                              numbers[1], &entry);
    } else {
      // The type follows the data words in this call though it comes second on the command line:
      // add 0 2 11 12 .. passes 0, 11, 12 .. and then 2.
      result = xol_add_to_working_list_nolock(share.view, numbers[0], numbers[2], numbers[3],
                                              numbers[4], numbers[5], numbers[6], numbers[7],
                                              numbers[8], numbers[1], &entry);
    }
    if (result != 0) share.fail_with("add: " + status_text(result));
    std::printf("added entry %d\n", entry);
  } else {
    share.lock(kModuleRemove);
    result = xol_remove_from_working_list_nolock(share.view, numbers[0], numbers[1]);
    // Caught ahead of the general test below so that the message can name the entry and its set.
    if (result == kPointShareListTypeNot1To4) {
      // The entry's own type is no working list's: it is on the free list.
      share.fail_with("remove: entry " + std::to_string(numbers[1]) + " of set " +
                      std::to_string(numbers[0]) +
                      " is on no working list (it is free): " + status_text(result));
    }
    if (result != 0) share.fail_with("remove: " + status_text(result));
    std::printf("removed entry %d\n", numbers[1]);
  }
  std::fflush(stdout);
  share.close();
  return code;
}
