/*
 * Reports the state of an instance, as text or as one JSON document, from the shared image, the
 * processes holding it and the key files on disk. print_status attaches first, reads who made the
 * image and who else holds it, then goes through the repositories: it copies each record, collects
 * the state of its file sets and derives the backup's progress from both. The helpers return
 * values and print nothing, so both forms of output show the same figures. The sources are read
 * one after another, so figures can shift between two reads while the instance works.
 */
#include "tools/config/server_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/instance_cleanup.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "tools/keys/key_backup.h"
#include "tools/support/journal_state.h"
#include "tools/support/server_image.h"

namespace xoltool {
namespace {

using Json = nlohmann::ordered_json;

// A negative time marks an unknown one, as in the -1 defaults for "since". A year too long for the
// buffer makes strftime return 0 and ends as "unknown" too.
std::string utc_text(std::int64_t seconds) {
  if (seconds < 0) return "unknown";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (::gmtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return "unknown";
  return text;
}

// An unknown time becomes JSON null, so a reader need not recognise the word "unknown" among the
// timestamps.
Json time_json(std::int64_t seconds) {
  return seconds < 0 ? Json(nullptr) : Json(utc_text(seconds));
}

struct Attached {
  std::int32_t pid = 0;
  std::string executable;  // the path, else the command name, else ""
  std::int64_t since = -1;
};

// The processes holding the image, the server and this one left out.
std::vector<Attached> attached_processes(std::int32_t server_pid) {
  std::vector<xol::platform::ObjectHolder> holders;
  std::vector<Attached> list;
  if (!xol::platform::object_holders("Global\\XOLSharedMemory", &holders)) return list;
  const std::int32_t self = xol::platform::current_process_id();
  for (const auto& holder : holders) {
    // server_pid is 0 when no server made the image; that matches no ordinary process, so only
    // this one is left out.
    if (holder.pid == server_pid || holder.pid == self) continue;
    // A process can hold the object more than once; its first entry is kept, so the count below is
    // one of processes.
    if (std::any_of(list.begin(), list.end(),
                    [&](const Attached& a) { return a.pid == holder.pid; }))
      continue;
    Attached a;
    a.pid = holder.pid;
    a.executable = xol::platform::process_executable(holder.pid);
    if (a.executable.empty()) a.executable = holder.command;
    a.since = xol::platform::process_start_time(holder.pid);
    list.push_back(a);
  }
  std::sort(list.begin(), list.end(),
            [](const Attached& a, const Attached& b) { return a.pid < b.pid; });
  return list;
}

struct FileSetState {
  int number = 0;
  std::string stored;  // the folder as config.dat holds it
  std::string folder;  // as the file system sees it
  std::string key_file;
  long long key_bytes = -1;  // -1: no key file
  JournalState journal;
};

FileSetState file_set_state(const RepositoryView& view, int32_t index) {
  const FileSetRecord record = read_file_set(view, index);
  FileSetState s;
  s.number = index + 1;
  s.stored = field_text(record.path, sizeof record.path);
  s.folder = native_path(s.stored);
  s.key_file = native_path(key_file_path(record));
  struct stat st {};
  // Any failure of stat counts as a missing key file. An empty file gives 0 and counts as present,
  // which is why the later tests ask for a value below 0.
  if (::stat(s.key_file.c_str(), &st) == 0) s.key_bytes = st.st_size;
  s.journal = s.key_bytes < 0 ? JournalState{"none", ""} : journal_state(s.key_file);
  return s;
}

// A backup in progress: its file set, the bytes copied and the key file's;
// or the mark a killed backup left, which the next change clears.
struct BackupState {
  bool running = false;
  bool died = false;
  int file_set = 0;
  long long copied = 0;
  long long total = 0;
};

BackupState backup_state(const RepositoryView& view, const RepositoryRecord& record,
                         const std::vector<FileSetState>& sets) {
  BackupState b;
  // backup_fileset counts from 0 and is used as an index into sets below, so a value outside that
  // range is treated as no backup.
  if (record.backup_active != 1 || record.backup_fileset < 0 ||
      record.backup_fileset >= static_cast<int32_t>(sets.size()))
    return b;
  b.file_set = record.backup_fileset + 1;
  // The mark alone does not prove that a backup is at work; when backup_running denies it, the
  // mark is reported as left by one that died.
  b.running = backup_running(view, record.backup_fileset);
  b.died = !b.running;
  // A missing key file has -1 bytes; the total becomes 0 rather than negative.
  b.total = std::max(0LL, sets[static_cast<std::size_t>(record.backup_fileset)].key_bytes);
  // backup_blocks counts from 0, so 0 already stands for one block. The last block may be partial:
  // with a file of 2.5 blocks, a value of 2 gives 3 blocks and is capped at 2.5. The cast comes
  // before the arithmetic to keep it out of 32 bits.
  b.copied = std::min(b.total, (static_cast<long long>(record.backup_blocks) + 1) * kBackupBlock);
  return b;
}

int percent(long long part, long long whole) {
  // An empty total counts as complete, which also avoids dividing by zero. The division truncates:
  // 999 of 1000 gives 99, so 100 appears only when everything is copied.
  return whole <= 0 ? 100 : static_cast<int>(100 * part / whole);
}

}  // namespace

int print_status(const SplitArgs& args, bool json) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRefused);
  AttachContext context;
  const bool named = args.standard.size() > 1;
  attach(args, &context, accepted);
  const ServerWords words = read_server_words(context.image);
  // The pid in the image is used only when the magic matches; otherwise 0 and -1 stand for no
  // server and no start time.
  const bool by_server = words.magic == kServerMagic;
  const std::int32_t server_pid = by_server ? words.pid : 0;
  const std::int64_t since = by_server ? xol::platform::process_start_time(server_pid) : -1;
  const std::vector<Attached> attached = attached_processes(server_pid);
  const int32_t count = context.image->header.number_reps;

  // The JSON form gathers everything here and prints it once at the end, while the text form
  // prints as it goes. Keys come out in the order they are added.
  Json doc{{"instance", instance_name()}};
  if (json) {
    doc["server"] =
        by_server ? Json{{"pid", server_pid}, {"since", time_json(since)}} : Json(nullptr);
    Json processes = Json::array();
    for (const Attached& a : attached)
      processes.push_back(
          {{"pid", a.pid}, {"executable", a.executable}, {"since", time_json(a.since)}});
    doc["attached"] = processes;
  } else {
    std::printf("instance:   %s\n", instance_name().c_str());
    if (by_server) {
      std::printf("server:     pid %d, running since %s\n", server_pid, utc_text(since).c_str());
    } else {
      std::printf("server:     the image was made by another program\n");
    }
    std::printf("attached:   %zu %s\n", attached.size(),
                attached.size() == 1 ? "process" : "processes");
    for (const Attached& a : attached)
      std::printf("   pid %-8d %s, since %s\n", a.pid,
                  a.executable.empty() ? "(not shown to this account)" : a.executable.c_str(),
                  utc_text(a.since).c_str());
  }
  Json reps = Json::array();
  for (int32_t r = 0; r < count; ++r) {
    // Skipping by index keeps the number of a single named repository the same as in the full
    // list.
    if (named && r != context.rep) continue;
    const RepositoryView& view = context.repositories[r];
    // One copy serves the whole round, so the file-set count and the backup fields come from the
    // same read.
    const RepositoryRecord record = read_record(view);
    std::vector<FileSetState> sets;
    // A negative count must not reach the cast, where it would become a huge size and make reserve
    // throw; the loop below then simply does not run.
    sets.reserve(static_cast<std::size_t>(std::max(record.number_arcs, 0)));
    // The position in sets equals the file set's index, which backup_state relies on.
    for (int32_t a = 0; a < record.number_arcs; ++a) sets.push_back(file_set_state(view, a));
    const BackupState backup = backup_state(view, record, sets);
    const std::string name = field_text(record.name, sizeof record.name);
    const std::string stored = field_text(record.path, sizeof record.path);
    if (json) {
      Json file_sets = Json::array();
      for (const FileSetState& s : sets) {
        Json set{{"number", s.number},
                 {"path", s.folder},
                 {"stored_path", s.stored},
                 {"key_file", s.key_file},
                 {"key_file_bytes", s.key_bytes < 0 ? Json(nullptr) : Json(s.key_bytes)},
                 {"journal", s.journal.state}};
        if (!s.journal.reason.empty()) set["journal_reason"] = s.journal.reason;
        file_sets.push_back(set);
      }
      Json rep{{"number", r},
               {"name", name},
               {"path", native_path(stored)},
               {"stored_path", stored},
               {"file_sets", file_sets}};
      // Only a running backup fills this key. A dead one leaves it null and gets its own key, so a
      // reader does not take it for progress.
      rep["backup"] = backup.running ? Json{{"file_set", backup.file_set},
                                            {"copied_bytes", backup.copied},
                                            {"total_bytes", backup.total},
                                            {"percent", percent(backup.copied, backup.total)}}
                                     : Json(nullptr);
      if (backup.died) rep["backup_died"] = Json{{"file_set", backup.file_set}};
      reps.push_back(rep);
      continue;
    }
    std::printf("\nrepository %d: %s\n", r, name.c_str());
    std::printf("   path:     %s\n", shown_path(stored).c_str());
    for (const FileSetState& s : sets) {
      std::printf("   file set %d: %s\n", s.number, shown_path(s.stored).c_str());
      std::printf("      key file: %s, journal %s\n",
                  s.key_bytes < 0 ? "missing" : bytes_text(s.key_bytes).c_str(),
                  journal_text(s.journal).c_str());
    }
    if (backup.running) {
      std::printf("   backup:   file set %d, %s of %s copied (%d%%)\n", backup.file_set,
                  bytes_text(backup.copied).c_str(), bytes_text(backup.total).c_str(),
                  percent(backup.copied, backup.total));
    } else if (backup.died) {
      std::printf(
          "   backup:   none running (a backup of file set %d was stopped; the next "
          "change clears its mark)\n",
          backup.file_set);
    } else {
      std::printf("   backup:   none running\n");
    }
  }
  if (json) {
    doc["repositories"] = reps;
    // Names and paths are raw bytes and may not be valid UTF-8. The default handler would throw on
    // them; this one puts a replacement character in their place.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  std::fflush(stdout);
  // Comes last, because the loop above still reads the repositories through the attached context.
  detach(&context);
  return kExitOk;
}

}  // namespace xoltool
