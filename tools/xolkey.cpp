// xolkey: the key file of one file set (-a N, of the repository -r NAME or
// the default one).  Every operation runs under the repository's archives
// lock, so concurrent tools and the lock metrics see it.
//
//   insert ID START [END [AUX1 AUX2 AUX3 AUX4]]
//   search ID TIME          time search: outcome and record
//   last ID                 the point's newest record
//   update ID START END [AUX3 AUX4]
//   delete ID START
//   load                    CSV records from standard input
//   dump                    every record, in key order, as CSV
//   verify                  check the tree's invariants (xolkeycheck)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/key_records.h"
#include "tools/server_image.h"
#include "tools/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

constexpr ModuleId kModuleInsert = 1043;  // store_event
constexpr ModuleId kModuleSearch = 1049;  // xol_find_arc_rec
constexpr ModuleId kModuleLast = 1046;    // xol_find_last_arc_rec
constexpr ModuleId kModuleUpdate = 1024;  // shift_archive
constexpr ModuleId kModuleDelete = 1040;  // remove_old_cache
constexpr ModuleId kModuleDump = 1058;    // xol_get_arc_data
constexpr std::size_t kBatch = 64;

const char* outcome_name(int outcome) {
  switch (outcome) {
    case SEARCH_NO_RECORD: return "no-record";
    case SEARCH_BEFORE: return "before";
    case SEARCH_FOUND: return "found";
    case SEARCH_AFTER: return "after";
    case SEARCH_AFTER_LAST: return "after-last";
    default: return "read-failed";
  }
}

// The attached tool with its key file open.
struct Session {
  AttachContext context;
  int32_t rep = -1;
  std::string path;
  int fd = -1;

  void close() {
    if (fd >= 0) vyr_closef(fd);
    fd = -1;
    detach(&context);
  }
  [[noreturn]] void fail_with(const std::string& text) {
    close();
    fail(kExitFailure, text);
  }
  void lock(ModuleId module) {
    StatusCode status = xolsys_lock_archives2(rep, module);
    if (status != 0) fail_with("archives lock: " + status_text(status));
  }
  void unlock() { xolsys_unlock_archives(rep); }
};

void open_session(Session* session, const SplitArgs& args, bool write) {
  UtilityOptionSpec spec{2, 1, 0, 0, 0, 0, 0, 0};
  attach(args, &session->context, spec);
  session->rep = session->context.rep;
  const RepositoryView& view = session->context.repositories[session->rep];
  session->path = key_file_path(view.file_sets[session->context.arc]);
  session->fd = vyr_openf(session->path.c_str(), write ? VYR_O_RDWR : 0, 0);
  if (session->fd < 0) {
    session->fail_with("cannot open the key file " + native_path(session->path));
  }
}

void need_words(const std::vector<std::string>& words, std::size_t low, std::size_t high,
                const char* form) {
  if (words.size() - 1 < low || words.size() - 1 > high) {
    usage_error(std::string("usage: ") + form);
  }
}

int32_t word_int(const std::string& text, const char* what) {
  int32_t value = 0;
  if (!parse_int32(text, &value)) usage_error(std::string(what) + " '" + text + "' is not a 32-bit number");
  return value;
}

Timestamp word_time(const std::string& text, const char* what, bool allow_open) {
  Timestamp time{};
  if (!parse_time(text, &time, allow_open) || (!allow_open && time.seconds == -1)) {
    usage_error(std::string(what) + " '" + text + "' is not SECONDS[.FRACTION]" +
                (allow_open ? " or open" : ""));
  }
  return time;
}

int run_insert(const SplitArgs& args) {
  const auto& w = args.words;
  need_words(w, 2, 7, "insert ID START [END [AUX1 AUX2 AUX3 AUX4]]");
  if (w.size() != 3 && w.size() != 4 && w.size() != 8) {
    usage_error("usage: insert ID START [END [AUX1 AUX2 AUX3 AUX4]]");
  }
  KeyRecord record{};
  record.id = word_int(w[1], "point id");
  record.start = word_time(w[2], "start", false);
  record.end = w.size() > 3 ? word_time(w[3], "end", true) : Timestamp{-1, -1};
  if (w.size() == 8) {
    record.aux1 = word_int(w[4], "aux1");
    record.aux2 = word_int(w[5], "aux2");
    record.aux3 = word_int(w[6], "aux3");
    record.aux4 = word_int(w[7], "aux4");
  }
  Session session;
  open_session(&session, args, true);
  session.lock(kModuleInsert);
  int result = xol_btree_insert(session.fd, &record);
  session.unlock();
  if (result != 0) session.fail_with("insert failed: the key file could not be read or written");
  std::printf("inserted %s\n", format_key(record).c_str());
  session.close();
  return kExitOk;
}

int run_search(const SplitArgs& args, bool last) {
  const auto& w = args.words;
  KeyRecord result{};
  int32_t id = 0;
  Timestamp time{};
  if (last) {
    need_words(w, 1, 1, "last ID");
    id = word_int(w[1], "point id");
  } else {
    need_words(w, 2, 2, "search ID TIME");
    id = word_int(w[1], "point id");
    time = word_time(w[2], "time", false);
  }
  Session session;
  open_session(&session, args, false);
  session.lock(last ? kModuleLast : kModuleSearch);
  int outcome = last ? xol_btree_last_search(session.fd, id, &result)
                     : xol_btree_search(session.fd, id, &time, &result);
  session.unlock();
  if (outcome == SEARCH_READ_FAILED) {
    session.fail_with("search failed: the key file could not be read");
  }
  if (outcome == SEARCH_NO_RECORD) {
    std::printf("%s %d\n", outcome_name(outcome), id);
  } else {
    std::printf("%s %s\n", outcome_name(outcome), format_key(result).c_str());
  }
  session.close();
  return kExitOk;
}

int run_update(const SplitArgs& args) {
  const auto& w = args.words;
  if (w.size() != 4 && w.size() != 6) usage_error("usage: update ID START END [AUX3 AUX4]");
  KeyRecord key{};
  key.id = word_int(w[1], "point id");
  key.start = word_time(w[2], "start", false);
  KeyRecord values = key;
  values.end = word_time(w[3], "end", true);
  if (w.size() == 6) {
    values.aux3 = word_int(w[4], "aux3");
    values.aux4 = word_int(w[5], "aux4");
  }
  Session session;
  open_session(&session, args, true);
  session.lock(kModuleUpdate);
  int result = xol_btree_update(session.fd, &key, &values);
  session.unlock();
  if (result != 0) {
    session.fail_with("update failed: no record " + w[1] + " starting at " + w[2] +
                      ", or the key file could not be read or written");
  }
  std::printf("updated %d %s\n", key.id, format_time(key.start).c_str());
  session.close();
  return kExitOk;
}

int run_delete(const SplitArgs& args) {
  const auto& w = args.words;
  need_words(w, 2, 2, "delete ID START");
  KeyRecord key{};
  key.id = word_int(w[1], "point id");
  key.start = word_time(w[2], "start", false);
  Session session;
  open_session(&session, args, true);
  session.lock(kModuleDelete);
  int result = xol_btree_delete(session.fd, &key);
  session.unlock();
  if (result != 0) {
    session.fail_with("delete failed: no record " + w[1] + " starting at " + w[2] +
                      ", or the key file could not be read or written");
  }
  std::printf("deleted %d %s\n", key.id, format_time(key.start).c_str());
  session.close();
  return kExitOk;
}

void draw_progress(std::size_t done, std::size_t total) {
  constexpr int kWidth = 40;
  int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu", bar.c_str(),
               total == 0 ? 100 : static_cast<int>(100 * done / total), done, total);
  std::fflush(stderr);
}

int run_load(const SplitArgs& args) {
  if (args.words.size() != 1) usage_error("usage: load < records.csv");
  // Read and check every line first, so a bad line inserts nothing.
  std::vector<KeyRecord> records;
  std::string line;
  std::size_t line_number = 0;
  while (std::getline(std::cin, line)) {
    ++line_number;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line_number == 1 && (line.compare(first, 2, "id") == 0 || line.compare(first, 2, "ID") == 0)) {
      continue;  // a header line
    }
    KeyRecord record{};
    std::string error;
    if (!parse_key_line(line, &record, &error)) {
      fail(kExitFailure, "standard input line " + std::to_string(line_number) + ": " + error);
    }
    records.push_back(record);
  }
  Session session;
  open_session(&session, args, true);
  catch_interrupts();
  bool progress = ::isatty(2) == 1;
  std::size_t done = 0;
  std::size_t last_drawn = 0;
  while (done < records.size() && !interrupted()) {
    std::size_t end = std::min(records.size(), done + kBatch);
    session.lock(kModuleInsert);
    bool failed = vyr_lockf_write(session.fd) != 0;
    for (; !failed && done < end; ++done) failed = xol_btree_insert_lock(session.fd, &records[done]) != 0;
    vyr_unlockf(session.fd);
    session.unlock();
    if (failed) {
      if (progress) std::fprintf(stderr, "\n");
      session.fail_with("insert failed at record " + std::to_string(done + 1) + " of " +
                        std::to_string(records.size()) + ": the key file could not be written");
    }
    if (progress && (done - last_drawn >= records.size() / 100 || done == records.size())) {
      draw_progress(done, records.size());
      last_drawn = done;
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  if (interrupted()) {
    session.fail_with("interrupted: inserted " + std::to_string(done) + " of " +
                      std::to_string(records.size()) + " records");
  }
  std::printf("inserted %zu records\n", records.size());
  session.close();
  return kExitOk;
}

// Reads the node a reference names; false when the read falls short.
bool read_node(int fd, NodeRef ref, KeyNode* node) {
  int64_t offset = ref >= 0 ? ref : -static_cast<int64_t>(ref) * XOL_BTREE_NODE_SIZE;
  if (vyr_lseek64(fd, static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32), 0) !=
      offset) {
    return false;
  }
  return vyr_readf(fd, node, sizeof *node) == static_cast<int>(sizeof *node);
}

// In-order walk; the depth bound keeps a damaged file from looping.
bool dump_node(int fd, NodeRef ref, int depth, std::size_t* count, std::string* error) {
  if (depth > 32) {
    *error = "the tree is deeper than 32 levels";
    return false;
  }
  KeyNode node;
  if (!read_node(fd, ref, &node)) {
    *error = "node " + std::to_string(ref) + " cannot be read";
    return false;
  }
  if (node.key_count < 0 || node.key_count > XOL_BTREE_MAX_KEYS) {
    *error = "node " + std::to_string(ref) + " holds " + std::to_string(node.key_count) + " keys";
    return false;
  }
  for (int32_t i = 0; i <= node.key_count; ++i) {
    if (!node.is_leaf && !dump_node(fd, node.children[i], depth + 1, count, error)) return false;
    if (i < node.key_count) {
      std::printf("%s\n", format_key(node.keys[i]).c_str());
      ++*count;
    }
  }
  return true;
}

int run_dump(const SplitArgs& args) {
  if (args.words.size() != 1) usage_error("usage: dump");
  Session session;
  open_session(&session, args, false);
  session.lock(kModuleDump);
  std::string error;
  std::size_t count = 0;
  bool ok = vyr_lockf_read(session.fd) == 0;
  if (!ok) error = "the key file cannot be locked";
  NodeRef root = 0;
  if (ok && (vyr_lseek64(session.fd, 0, 0, 0) != 0 ||
             vyr_readf(session.fd, &root, sizeof root) != static_cast<int>(sizeof root))) {
    ok = false;
    error = "the root reference cannot be read";
  }
  if (ok) ok = dump_node(session.fd, root, 0, &count, &error);
  vyr_unlockf(session.fd);
  session.unlock();
  std::fflush(stdout);
  if (!ok) session.fail_with("dump of " + native_path(session.path) + ": " + error);
  session.close();
  return kExitOk;
}

[[noreturn]] void run_verify(const SplitArgs& args) {
  if (args.words.size() != 1) usage_error("usage: verify");
  // The checker is its own program; it attaches and locks by itself.
  std::string checker = "xolkeycheck";
  char self[4096] = {};
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<std::size_t>(length));
    checker = path.substr(0, path.rfind('/') + 1) + "xolkeycheck";
  }
  std::vector<std::string> words = args.standard;
  words[0] = checker;
  std::vector<char*> vector;
  for (auto& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(checker.c_str(), vector.data());
  ::execvp("xolkeycheck", vector.data());
  fail(kExitFailure, "cannot run the key-file checker " + checker);
}

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolkey", "xolkey.txt");
  SplitArgs args = split_args(argc, argv);
  if (args.words.empty()) usage_error("no command given");
  const std::string& command = args.words[0];
  if (command == "insert") return run_insert(args);
  if (command == "search") return run_search(args, false);
  if (command == "last") return run_search(args, true);
  if (command == "update") return run_update(args);
  if (command == "delete") return run_delete(args);
  if (command == "load") return run_load(args);
  if (command == "dump") return run_dump(args);
  if (command == "verify") run_verify(args);
  usage_error("unknown command '" + command + "'");
}
