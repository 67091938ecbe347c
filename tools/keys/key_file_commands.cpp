/*
 * Turns the words of a key-file command into a KeyFileTask and runs it. is_key_file_command
 * recognises the command first; run_key_file_command relies on that, then sorts the words into
 * positional ones, valued options and flags, refuses what the command does not take, and fills the
 * task. The option tables here must agree: takes_value decides how words are split, command_takes
 * what a command accepts, and commands_taking what an error for another command says.
 */
#include "tools/keys/key_file_commands.h"

#include "tools/keys/key_dump.h"
#include "tools/keys/key_file_tasks.h"

namespace xoltool {
namespace {

constexpr const char* kCommands[] = {"dump", "verify", "stat", "backup", "restore", "compact"};

// Options that take the next word as their value (or "=VALUE").
bool takes_value(const std::string& option) {
  // Used both to recognise the command and to sort the words, so the two agree on which word is an
  // option's value and which is the command.
  return option == "--file" || option == "--id" || option == "--from" || option == "--to";
}

// The words with the options taken out: the command and its arguments.
struct KeyFileWords {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> valued;  // --file, --id, ...
  std::vector<std::string> flags;                           // --json, --iso, ...
  bool has(const char* flag) const {
    for (const auto& f : flags)
      if (f == flag) return true;
    return false;
  }
};

KeyFileWords sort_words(const std::vector<std::string>& words) {
  KeyFileWords sorted;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0) {
      sorted.positional.push_back(word);
      continue;
    }
    const std::size_t equals = word.find('=');
    // Without an '=' the position is npos and substr returns the whole word, so "--id=5" and
    // "--id" both give "--id".
    const std::string name = word.substr(0, equals);
    if (takes_value(name)) {
      if (equals != std::string::npos) {
        sorted.valued.emplace_back(name, word.substr(equals + 1));
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like: "--file --json" makes "--json" the file
        // name, not a flag.
        sorted.valued.emplace_back(name, words[++i]);
      } else {
        usage_error(name + " takes a value");
      }
    } else {
      // Kept whole, with any "=VALUE": "--pause-ms=50" is read from the flag later, while
      // "--json=1" matches no known flag and is refused.
      sorted.flags.push_back(word);
    }
  }
  return sorted;
}

// Which options each command takes.
bool command_takes(const std::string& command, const std::string& option) {
  if (option == "--file") return command == "dump" || command == "verify" || command == "stat";
  if (option == "--id" || option == "--from" || option == "--to") return command == "dump";
  if (option == "--iso") return command == "dump" || command == "verify";
  if (option == "--json") return command == "verify" || command == "stat";
  if (option == "--compact" || option.rfind("--pause-ms=", 0) == 0) return command == "backup";
  if (option == "--progress") return command == "backup" || command == "compact";
  return false;
}

}  // namespace

const char* commands_taking(const std::string& option) {
  const std::string name = option.substr(0, option.find('='));
  if (name == "--file") return "verify, stat and dump";
  if (name == "--id" || name == "--from" || name == "--to") return "dump";
  if (name == "--json") return "verify and stat";
  if (name == "--compact" || name == "--pause-ms") return "backup";
  return nullptr;
}

bool is_key_file_command(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].rfind("--", 0) == 0) {
      // In "--id 5 dump" the 5 is skipped, so dump is found as the command. "--id=5" carries its
      // value and skips nothing.
      if (takes_value(words[i])) ++i;
      continue;
    }
    for (const char* command : kCommands)
      if (words[i] == command) return true;
    // The first word that is neither an option nor an option's value decides alone; a command name
    // further on is just an argument.
    return false;
  }
  return false;
}

int run_key_file_command(const SplitArgs& args) {
  const KeyFileWords words = sort_words(args.words);
  // Needs at least one positional word, which holds once is_key_file_command has accepted the same
  // words.
  const std::string& command = words.positional[0];
  for (const auto& flag : words.flags) {
    if (flag == "--stay") usage_error(command + " does not stay attached");
    if (command_takes(command, flag)) continue;
    // A flag that belongs to some other command is reported as misplaced, and one nobody takes as
    // unknown. A new flag must be added to command_takes to be accepted at all.
    bool known = flag == "--allow-duplicates" || flag == "--skip-existing";
    for (const char* other : kCommands) known = known || command_takes(other, flag);
    usage_error(known ? flag.substr(0, flag.find('=')) + " does not belong to " + command
                      : "unknown option '" + flag + "'");
  }
  using Kind = KeyFileTask::Kind;
  KeyFileTask task;
  for (const auto& [option, value] : words.valued) {
    if (!command_takes(command, option)) usage_error(option + " does not belong to " + command);
    if (option == "--file") task.file = value;
  }
  // Checked here, so that their errors name xolkey's syntax.
  if (task.file.empty()) {
    check_options(args, standard_options(kOptionOptional, kOptionRequired));
  } else if (args.standard.size() > 1) {
    usage_error("--file names the key file: it takes no -a or -r");
  }
  const std::size_t arguments = words.positional.size() - 1;
  if (command == "restore") {
    if (arguments != 1) usage_error("usage: restore SOURCE");
    task.kind = Kind::kRestore;
    task.source = words.positional[1];
  } else if (command == "backup") {
    if (arguments > 1) usage_error("usage: backup [DEST] [--pause-ms=N | --compact]");
    for (const auto& flag : words.flags) {
      if (flag.rfind("--pause-ms=", 0) != 0) continue;
      int32_t ms = 0;
      // 11 is the length of "--pause-ms=", so "--pause-ms=250" leaves "250". When the flag is
      // repeated, the last value counts.
      if (!parse_int32(flag.substr(11), &ms) || ms < 0 || ms > 60000)
        usage_error("--pause-ms takes 0 to 60000 milliseconds");
      if (words.has("--compact"))
        usage_error("--pause-ms paces a live backup; --compact reads the file at once");
      task.pause_ms = ms;
    }
    task.kind = Kind::kBackup;
    // For a backup, source carries DEST; empty stands for the standard name in the backup folder.
    task.source = arguments == 1 ? words.positional[1] : std::string();
    task.compacted = words.has("--compact");
  } else {
    if (arguments != 0) usage_error(command + " takes no arguments");
    // Verify is what remains after the named cases, so a command added to kCommands without a case
    // here would run as a check.
    task.kind = command == "dump"      ? Kind::kDump
                : command == "compact" ? Kind::kCompact
                : command == "stat"    ? Kind::kStat
                                       : Kind::kCheck;
  }
  // Bounds are applied in the order given, so a repeated --id keeps its last value. Options
  // foreign to the command were refused above, so only dump gets this far with a bound.
  for (const auto& [option, value] : words.valued) {
    std::string error;
    if (option != "--file" && !set_dump_bound(option, value, &task.range, &error))
      usage_error(error);
  }
  task.json = words.has("--json");
  if (words.has("--iso")) use_iso_times(true);
  if (words.has("--progress")) force_progress();
  return run_key_file_task(args, task);
}

}  // namespace xoltool
