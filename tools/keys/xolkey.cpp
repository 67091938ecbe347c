// xolkey: the key file of one file set (-a N, of the repository -r NAME or
// the default one).  Every operation runs under the repository's archives
// lock, so concurrent tools and the lock metrics see it.
//
//   insert ID START [END [AUX1 AUX2 AUX3 AUX4]]
//   search ID TIME          time search: outcome and record
//   search - TIME           the same for every id on standard input
//   last ID                 the point's newest record
//   update ID START END [AUX3 AUX4]
//   delete ID START
//   load [FILE] [--rebuild] CSV records from FILE or standard input
//   batch                   operations (insert, search, ...) from standard input
//   dump, verify, stat, backup, restore, compact
//                           the key file as a whole: the key-file commands
//                           xolkeycheck runs too (key_file_commands.h)
//
// An insert refuses a key (point id and start) the file holds already,
// checked under the same hold of the write lock as the insert
// (key_operations.h).  Input is read as it comes, a line at a time, so a
// load of any length runs in the same memory (key_operation_stream.h); a
// load into a key file that holds no record (or with --rebuild) writes the
// file anew from the bottom up instead (key_load.h).  While a backup of the
// file set runs, every change here also reaches the copy (the library's copy
// hook).
#include <string>

#include "tools/keys/key_file_commands.h"
#include "tools/keys/key_operations.h"
#include "tools/keys/key_record_commands.h"
#include "tools/support/tool_support.h"

using namespace xoltool;

int main(int argc, char** argv) {
  init(argc, argv, "xolkey", "xolkey.txt");
  SplitArgs args = split_args(argc, argv);
  if (is_key_file_command(args.words)) return run_key_file_command(args);
  Switches switches;
  bool iso = false;
  bool progress = false;
  for (auto it = args.words.begin(); it != args.words.end();) {
    bool* flag = *it == "--stay"               ? &switches.stay
                 : *it == "--allow-duplicates" ? &switches.allow_duplicates
                 : *it == "--skip-existing"    ? &switches.skip_existing
                 : *it == "--rebuild"          ? &switches.rebuild
                 : *it == "--iso"              ? &iso
                 : *it == "--progress"         ? &progress
                                               : nullptr;
    if (flag != nullptr) {
      *flag = true;
      it = args.words.erase(it);
    } else if (it->rfind("--", 0) == 0) {
      if (const char* owners = commands_taking(*it))
        usage_error(it->substr(0, it->find('=')) + " belongs to " + owners);
      usage_error("unknown option '" + *it + "'");
    } else {
      ++it;
    }
  }
  use_iso_times(iso);
  if (args.words.empty()) usage_error("no command given");
  const std::string command = args.words[0];
  if (switches.skip_existing && command != "load") usage_error("--skip-existing belongs to load");
  if (progress && command != "load") usage_error("--progress belongs to load, backup and compact");
  if (progress) force_progress();
  if (switches.rebuild && command != "load") usage_error("--rebuild belongs to load");
  if (switches.skip_existing && switches.allow_duplicates)
    usage_error("--skip-existing and --allow-duplicates exclude each other");
  if (command == "load") return run_load(args, switches);
  if (command == "batch") return run_batch(args, switches);
  if (command == "search" && args.words.size() == 3 && args.words[1] == "-")
    return run_search_many(args, switches);
  return run_one(args, switches);
}
