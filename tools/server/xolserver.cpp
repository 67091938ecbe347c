// xolserver: the history-server host.  It publishes the live history
// configuration and creates the shared objects every other historian process
// attaches to, then runs in the foreground until SIGINT or SIGTERM.
//
// Start-up, each step undone in reverse order when a later one fails:
//   1. load tune.dat and config.dat (the library creates the defaults);
//   2. create the shared configuration segment and fill its image: header,
//      map table (from --maps, else empty), one block per repository;
//   3. create the map-table, event-queue and per-repository mutexes;
//   4. create the lock-metrics segment (collecting from the start with
//      --lock-metrics or XOL_LOCK_METRICS=1) and the lock totals, and
//      declare the server the collector of the lock metrics;
//   5. create the point share, loading XOLPOINTSHARE.dat when it exists;
//   6. create an empty key file for every file set that has none.
// While it serves, it samples the lock metrics every 0.1 s into the totals
// (lock_collector.h).  Stop: save the point share, then close everything in
// reverse order.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "btree/empty_key_file.h"
#include "btree/journal_format.h"
#include "common/status_codes.h"
#include "platform/access.h"
#include "platform/directory.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/instance_cleanup.h"
#include "pointshare/share_image.h"
#include "tools/server/lock_collector.h"
#include "tools/server/service_notify.h"
#include "tools/support/instance_state.h"
#include "tools/support/map_file.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

constexpr ModuleId kModuleSavePointShare = 1007;
constexpr ModuleId kModuleLoadPointShare = 1008;

struct Options {
  std::string maps_file;
  int32_t processes = 64;
  BucketBound buckets[4] = {{0, 100}, {101, 1000}, {1001, 10000}, {10001, INT32_MAX}};
  int32_t sets = -1;
  int32_t entries = -1;
  int32_t default_rep = 0;
  int32_t sweep_seconds = 5;
  bool clean_only = false;    // --clean: clear what ended processes left, then exit
  bool lock_metrics = false;  // --lock-metrics or XOL_LOCK_METRICS=1: collect from the start
};

bool parse_buckets(const std::string& text, BucketBound* buckets) {
  // Four ascending maxima in microseconds: "100,1000,10000,100000".
  int32_t maxima[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t comma = text.find(',', start);
    if ((i < 3) != (comma != std::string::npos)) return false;
    std::string word = text.substr(start, i < 3 ? comma - start : std::string::npos);
    if (!parse_int32(word, &maxima[i]) || maxima[i] <= 0) return false;
    if (i > 0 && maxima[i] <= maxima[i - 1]) return false;
    start = comma + 1;
  }
  for (int i = 0; i < 4; ++i) {
    buckets[i].minimum = i == 0 ? 0 : maxima[i - 1] + 1;
    buckets[i].maximum = maxima[i];
  }
  return true;
}

// The words of the command line with "--name=value" and "-pVALUE" split
// into an option and its value, as getopt_long takes them.
std::vector<std::string> option_words(int argc, char** argv) {
  std::vector<std::string> words{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const std::size_t equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      words.push_back(word.substr(0, equals));
      words.push_back(word.substr(equals + 1));
    } else if (word.size() > 2 && word[0] == '-' && word[1] != '-' &&
               std::string("mpb").find(word[1]) != std::string::npos) {
      words.push_back(word.substr(0, 2));
      words.push_back(word.substr(2));
    } else {
      words.push_back(word);
    }
  }
  return words;
}

Options parse_options(int argc_in, char** argv_in) {
  const std::vector<std::string> split = option_words(argc_in, argv_in);
  std::vector<char*> pointers;
  pointers.reserve(split.size());
  for (const std::string& word : split) pointers.push_back(const_cast<char*>(word.c_str()));
  const int argc = static_cast<int>(pointers.size());
  char** argv = pointers.data();
  Options options;
  auto value = [&](int* i) -> std::string {
    if (*i + 1 >= argc) usage_error(std::string("option ") + argv[*i] + " needs a value");
    return argv[++*i];
  };
  auto number = [&](int* i, int32_t low, int32_t high) {
    std::string option = argv[*i];
    std::string text = value(i);
    int32_t result = 0;
    if (!parse_int32(text, &result) || result < low || result > high) {
      usage_error("option " + option + ": '" + text + "' is not a number from " +
                  std::to_string(low) + " to " + std::to_string(high));
    }
    return result;
  };
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--maps" || word == "-m") {
      options.maps_file = value(&i);
    } else if (word == "--processes" || word == "-p") {
      options.processes = number(&i, 1, 4096);
    } else if (word == "--buckets" || word == "-b") {
      std::string text = value(&i);
      if (!parse_buckets(text, options.buckets)) {
        usage_error("option --buckets: '" + text +
                    "' is not four ascending positive maxima such as 100,1000,10000,100000");
      }
    } else if (word == "--sets") {
      options.sets = number(&i, 1, 1 << 20);
    } else if (word == "--entries") {
      options.entries = number(&i, 1, 1 << 24);
    } else if (word == "--default-rep") {
      options.default_rep = number(&i, 0, INT32_MAX);
    } else if (word == "--sweep") {
      options.sweep_seconds = number(&i, 1, 3600);
    } else if (word == "--clean") {
      options.clean_only = true;
    } else if (word == "--lock-metrics") {
      options.lock_metrics = true;
    } else {
      usage_error("unknown argument '" + word + "'");
    }
  }
  // The service's environment file switches collection on for every start.
  const char* collect = std::getenv("XOL_LOCK_METRICS");
  const std::string setting = collect != nullptr ? collect : "";
  if (setting == "1") {
    options.lock_metrics = true;
  } else if (!setting.empty() && setting != "0") {
    usage_error("XOL_LOCK_METRICS is '" + setting +
                "': 1 collects lock metrics from the start, 0 or unset does not");
  }
  return options;
}

// The objects the server holds, closed in reverse order of creation.
struct Server {
  ConfigData config{};
  bool config_loaded = false;
  void* image = nullptr;
  bool segment = false;
  bool map_mutex = false;
  bool queue_mutex = false;
  int32_t repository_mutexes = 0;
  bool lock_metrics = false;
  std::unique_ptr<LockCollector> collector;
  void* point_share = nullptr;
  bool point_share_open = false;

  void close_all() {
    if (point_share_open) xol_close_point_share(1, &point_share);
    point_share_open = false;
    collector.reset();
    if (lock_metrics) CloseXOLLockMetricsSharedMemory();
    lock_metrics = false;
    if (repository_mutexes > 0) xol_close_repositories_mutex(repository_mutexes);
    repository_mutexes = 0;
    if (queue_mutex) xol_close_event_queue_mutex();
    queue_mutex = false;
    if (map_mutex) xol_close_map_table_mutex();
    map_mutex = false;
    if (segment) xol_close_shared_mem(1, &image);
    segment = false;
    if (config_loaded) xol_free_config_data(&config);
    config_loaded = false;
  }

  [[noreturn]] void fail_with(const std::string& text) {
    close_all();
    fail(kExitFailure, text);
  }
};

const char kPointShareFile[] = "$TALX_REPOSITORY_DAT/XOLPOINTSHARE.dat";

// Reads the counts of an existing point-share file: false when there is none.
bool saved_point_share_counts(PointShareHeader* header, bool* damaged) {
  *damaged = false;
  int fd = vyr_openf(kPointShareFile, 0, 0);
  if (fd < 0) return false;
  int got = vyr_readf(fd, header, sizeof *header);
  vyr_closef(fd);
  const int64_t expected = xol::pointshare::share_size(header->set_count, header->entry_count);
  if (got != static_cast<int>(sizeof *header) || header->set_count < 1 || header->entry_count < 1 ||
      header->segment_size != expected) {
    *damaged = true;
  }
  return true;
}

// Every historian process writes key files: a new one takes the historian
// group (XOL_HISTORIAN_GROUP, as the named objects do) and is read-write for
// it, never writable by other accounts.
bool give_to_historians(int fd) {
  gid_t group;
  return xol::platform::resolve_historian_group(&group) &&
         xol::platform::apply_object_access(fd, group);
}

// An empty key file (btree/empty_key_file.h) where there is none; existing
// files are left as they are.
enum class KeyFileResult { kExisting, kCreated, kFailed };
KeyFileResult ensure_key_file(const std::string& path) {
  // Never through a symlink planted under the key file's name, and a new
  // file is made by this open alone.
  const std::string native = native_path(path);
  int fd = ::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return KeyFileResult::kFailed;
  KeyFileResult result = KeyFileResult::kExisting;
  if (vyr_lockf_write(fd) != 0) {
    vyr_closef(fd);
    return KeyFileResult::kFailed;
  }
  if (vyr_lseek64(fd, 0, 0, 2) == 0) {
    const xol::btree::EmptyKeyFile empty = xol::btree::empty_key_file();
    result = KeyFileResult::kCreated;
    // A journal left beside the name belongs to a file that is gone: it is
    // never applied to this one.
    const std::string journal = native + xol::btree::kJournalSuffix;
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) result = KeyFileResult::kFailed;
    if (result == KeyFileResult::kFailed || !give_to_historians(fd) ||
        vyr_lseek64(fd, 0, 0, 0) != 0 ||
        vyr_writef(fd, &empty, static_cast<int>(sizeof empty)) != static_cast<int>(sizeof empty)) {
      result = KeyFileResult::kFailed;
    }
    // On the storage before anything is written into it, and its name (and
    // the old journal's removal) with the folder: a power loss leaves no
    // name of an empty file nor a journal of the one before.
    if (result == KeyFileResult::kCreated &&
        (xol::platform::file_sync_data(fd) != 0 || xol::platform::sync_folder_of(native) != 0))
      result = KeyFileResult::kFailed;
  }
  vyr_unlockf(fd);
  // A new file's write may only fail at the close (a full network file system).
  if (vyr_closef(fd) != 0 && result == KeyFileResult::kCreated) result = KeyFileResult::kFailed;
  return result;
}

// A data folder that other accounts may write to lets them plant files the
// server reads or replaces: said at start, as the server cannot mend it.
void warn_if_others_may_write() {
  const std::string folder = native_path("$TALX_REPOSITORY_DAT");
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
    warn("the data folder " + folder +
         " is writable by other accounts, who could plant files there; allow only the "
         "historian's account and group to write to it");
  }
}

// The files the server keeps in the data folder: a path longer than 255
// characters is refused where it is built (native_path ends the server
// naming it), so the server does not start without them (it would run
// unable to save).
void check_data_folder_paths() {
  for (const char* file : {"config.dat", "tune.dat", "message.log", "XOLPOINTSHARE.dat"})
    (void)native_path(std::string("$TALX_REPOSITORY_DAT/") + file);
}

// Step 0: the objects that processes of this instance left when they died
// (killed, crashed) are removed before anything is made.  A live holder of
// any of them keeps everything as it is; the step that then meets its object
// says who holds it.  True when the instance was free of live holders.
bool clean_instance(bool report_removed, std::string* holders) {
  const xol::platform::InstanceCleanup cleanup = xol::platform::clean_up_instance();
  switch (cleanup.outcome) {
    case xol::platform::InstanceCleanup::Outcome::cleaned:
      if (report_removed && !cleanup.removed.empty()) {
        info("removed " + std::to_string(cleanup.removed.size()) +
             " objects that ended processes of instance " + cleanup.instance + " left");
      }
      return true;
    case xol::platform::InstanceCleanup::Outcome::in_use:
      *holders = blocking_list(cleanup);
      return false;
    case xol::platform::InstanceCleanup::Outcome::failed:
      *holders = cleanup.error;
      return false;
  }
  return false;
}

// Step 1: tune.dat and config.dat, creating the defaults.
void load_configuration(Server& server, const Options& options) {
  TuneRecord tune{};
  xol_load_tune_data(&tune);
  StatusCode status = xol_load_config_data(&tune, &server.config);
  if (status != 0) fail(kExitFailure, "cannot load config.dat: " + status_text(status));
  server.config_loaded = true;
  if (server.config.number_reps < 1) server.fail_with("config.dat holds no repository");
  if (options.default_rep >= server.config.number_reps) {
    server.fail_with("--default-rep " + std::to_string(options.default_rep) +
                     " names no repository (the configuration holds " +
                     std::to_string(server.config.number_reps) + ")");
  }
  // Every key file's path fits (native_path ends the server naming one that
  // does not), before any object is made.
  for (int32_t r = 0; r < server.config.number_reps; ++r) {
    for (int32_t a = 0; a < server.config.reps[r].record.number_arcs; ++a)
      (void)native_path(key_file_path(server.config.reps[r].file_sets[a]));
  }
}

// Step 2: the shared configuration segment and its image.
ImageLayout publish_image(Server& server, const Options& options,
                          const std::vector<TableMap>& maps) {
  ImageLayout layout;
  std::string error;
  MapTableImage map_size = map_table_size(maps);
  if (!plan_image(server.config, map_size, &layout, &error)) server.fail_with(error);
  StatusCode status = xol_create_shared_mem(1, layout.image_size, &server.image);
  if (status != 0) {
    // The library's text for an existing segment ("... or is already held
    // by this process") reads as if this server held it: name who does.
    std::vector<xol::platform::ObjectHolder> holders;
    if (status == kSharedMemoryAlreadyExistsAlreadyHeld &&
        xol::platform::object_holders("Global\\XOLSharedMemory", &holders) && !holders.empty())
      server.fail_with("instance '" + xol::platform::instance_name() +
                       "' is served already: its configuration segment is held by " +
                       holder_list(holders) +
                       "; use that server, stop it first, or set XOL_INSTANCE to another instance");
    server.fail_with(status_text(status));
  }
  server.segment = true;
  ServerWords words{};
  words.pid = static_cast<int32_t>(::getpid());
  words.lock_processes = options.processes;
  fill_image(server.config, layout, map_size, options.default_rep, words,
             static_cast<uint8_t*>(server.image));
  write_map_table(maps, map_size, static_cast<uint8_t*>(server.image));
  return layout;
}

// Step 3: the map-table, event-queue and per-repository mutexes.
void create_mutexes(Server& server) {
  StatusCode status;
  if ((status = xol_create_map_table_mutex()) != 0) server.fail_with(status_text(status));
  server.map_mutex = true;
  if ((status = xol_create_event_queue_mutex()) != 0) server.fail_with(status_text(status));
  server.queue_mutex = true;
  status = xol_create_repositories_mutex(0, server.config.number_reps);
  if (status != 0) server.fail_with(status_text(status));
  server.repository_mutexes = server.config.number_reps;
}

// Step 4: the lock-metrics segment and the server's totals of it.
void create_lock_metrics(Server& server, const Options& options) {
  LockMetricsHeader metrics{};
  std::snprintf(metrics.name, sizeof metrics.name, "xolserver");
  metrics.version = 1;
  Timestamp now{};
  vyr_get_time(&now);
  metrics.last_update = static_cast<uint32_t>(now.seconds);
  metrics.process_count = options.processes;
  std::memcpy(metrics.buckets, options.buckets, sizeof metrics.buckets);
  metrics.repository_count = server.config.number_reps;
  if (StatusCode status = CreateXOLLockMetricsSharedMemory(&metrics); status != 0) {
    server.fail_with("lock metrics: " + status_text(status));
  }
  server.lock_metrics = true;
  if (options.lock_metrics) {
    if (StatusCode status = EnableDisableXOLLockMetricsData(1); status != 0)
      server.fail_with("switching lock metrics on: " + status_text(status));
  }
  std::vector<std::string> names;
  for (int32_t r = 0; r < server.config.number_reps; ++r) {
    const RepositoryRecord& record = server.config.reps[r].record;
    names.emplace_back(record.name, strnlen(record.name, sizeof record.name));
  }
  server.collector = std::make_unique<LockCollector>(std::move(names), options.processes);
  std::string why;
  if (!server.collector->start(&why)) server.fail_with(why);
}

struct PointShareCounts {
  int32_t sets;
  int32_t entries;
  bool loaded;
};

// Step 5: the point share, with the saved file's contents when there is one.
PointShareCounts open_point_share(Server& server, const Options& options) {
  PointShareHeader saved{};
  bool damaged = false;
  bool have_file = saved_point_share_counts(&saved, &damaged);
  if (have_file && damaged) {
    server.fail_with(
        "XOLPOINTSHARE.dat is damaged; move it away to start with an empty point share");
  }
  int32_t sets = options.sets > 0 ? options.sets : (have_file ? saved.set_count : 4);
  int32_t entries = options.entries > 0 ? options.entries : (have_file ? saved.entry_count : 1024);
  if (have_file && (sets != saved.set_count || entries != saved.entry_count)) {
    server.fail_with("XOLPOINTSHARE.dat holds " + std::to_string(saved.set_count) + " sets and " +
                     std::to_string(saved.entry_count) + " entries, not the " +
                     std::to_string(sets) + " and " + std::to_string(entries) + " asked for");
  }
  StatusCode status = xol_create_point_share(1, sets, entries, &server.point_share);
  if (status != 0) server.fail_with("point share: " + status_text(status));
  server.point_share_open = true;
  if (have_file) {
    xol_lock_event_queue2(kModuleLoadPointShare);
    status = xol_load_point_share_nolock(&server.point_share);
    xol_unlock_event_queue();
    if (status != 0) server.fail_with("XOLPOINTSHARE.dat: " + status_text(status));
  }
  return {sets, entries, have_file};
}

// Step 6: an empty key file for every file set that has none, in its folder
// (made when config.dat names one that is missing); the count made.  A key
// file or folder that cannot be made stops the server before it says ready,
// with the path and the system's reason.
int create_key_files(Server& server) {
  const ConfigData& config = server.config;
  int created = 0;
  for (int32_t r = 0; r < config.number_reps; ++r) {
    const RepositoryEntry& repository = config.reps[r];
    const std::string where =
        " of repository " +
        std::string(repository.record.name, strnlen(repository.record.name, 16)) + " file set ";
    for (int32_t a = 0; a < repository.record.number_arcs; ++a) {
      const std::string path = key_file_path(repository.file_sets[a]);
      const std::string native = native_path(path);
      const std::filesystem::path folder = std::filesystem::path(native).parent_path();
      if (!folder.is_absolute()) {
        server.fail_with("the folder " + folder.string() + where + std::to_string(a + 1) +
                         " is not an absolute path (is TALX_REPOSITORY_PATH relative?)");
      }
      const int error = xol::platform::create_historian_directories(folder.c_str());
      if (error != 0) {
        server.fail_with("cannot create the folder " + folder.string() + where +
                         std::to_string(a + 1) + ": " + std::strerror(error));
      }
      KeyFileResult result = ensure_key_file(path);
      if (result == KeyFileResult::kCreated) ++created;
      if (result == KeyFileResult::kFailed) {
        server.fail_with("cannot create the key file " + native + where + std::to_string(a + 1) +
                         ": " + std::strerror(errno));
      }
    }
  }
  return created;
}

// Serves until a stop signal arrives, sampling the lock metrics into the
// totals every kSampleInterval and freeing the lock-metrics entries of
// processes that ended without closing every `sweep_seconds`; returns the
// signal.  SIGHUP (a terminal gone, or a reload request) stops nothing: the
// server has nothing to reload, and says so.
int serve(Server& server, const sigset_t& signals, int32_t sweep_seconds) {
  int32_t cursor = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_sweep = Clock::now() + std::chrono::seconds(sweep_seconds);
  for (;;) {
    const auto tenth = std::chrono::duration_cast<std::chrono::nanoseconds>(kSampleInterval);
    timespec timeout{0, static_cast<long>(tenth.count())};
    int signal_number = sigtimedwait(&signals, nullptr, &timeout);
    if (signal_number == SIGHUP) {
      info("SIGHUP: nothing to reload; SIGTERM or SIGINT stops the server");
      continue;
    }
    if (signal_number > 0) return signal_number;
    server.collector->sample();
    if (Clock::now() >= next_sweep) {
      CleanUpXOLProcessEntries(&cursor, 1024);
      next_sweep = Clock::now() + std::chrono::seconds(sweep_seconds);
    }
  }
}

// Saves the point share and closes everything; the exit code.
int stop(Server& server) {
  int code = kExitOk;
  Timestamp now{};
  vyr_get_time(&now);
  xol_lock_event_queue2(kModuleSavePointShare);
  StatusCode status = xol_save_point_share_nolock(now, server.point_share);
  xol_unlock_event_queue();
  if (status != 0) {
    warn("saving the point share: " + status_text(status));
    code = kExitFailure;
  }
  server.close_all();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolserver", "xolserver.txt");
  Options options = parse_options(argc, argv);

  // SIGINT and SIGTERM (and SIGHUP) wait until the server is up and are
  // taken in the serving loop, so a stop request at any moment closes
  // everything in order.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  xol_load_messages();
  std::vector<TableMap> maps;
  if (!options.maps_file.empty()) {
    std::string error;
    if (!read_map_file(options.maps_file, &maps, &error)) fail(kExitFailure, error);
  }

  std::string holders;
  const bool clean = clean_instance(!options.clean_only, &holders);
  if (options.clean_only) {
    if (!clean) fail(kExitFailure, "instance objects still in use: " + holders);
    std::printf("xolserver: instance %s holds no object of an ended process\n",
                xol::platform::instance_name().c_str());
    return kExitOk;
  }
  check_data_folder_paths();
  warn_if_others_may_write();
  Server server;
  load_configuration(server, options);
  ImageLayout layout = publish_image(server, options, maps);
  create_mutexes(server);
  create_lock_metrics(server, options);
  PointShareCounts share = open_point_share(server, options);
  int created = create_key_files(server);

  const char* instance = std::getenv("XOL_INSTANCE");
  std::printf(
      "xolserver: ready: instance %s, %s, image %" PRIu32
      " bytes, %s, lock metrics for %s (%s), point share %d sets x %d entries%s, %s created\n",
      instance != nullptr ? instance : "default",
      counted(server.config.number_reps, "repository", "repositories").c_str(), layout.image_size,
      counted(static_cast<long long>(maps.size()), "table map", "table maps").c_str(),
      counted(options.processes, "process", "processes").c_str(),
      options.lock_metrics ? "collecting"
                           : "collection off: --lock-metrics or XOL_LOCK_METRICS=1 "
                             "collects from the start",
      share.sets, share.entries, share.loaded ? " (loaded)" : "",
      counted(created, "key file", "key files").c_str());
  std::fflush(stdout);
  if (!notify_service("READY=1\nSTATUS=serving instance " +
                      std::string(instance != nullptr ? instance : "default") +
                      "\nMAINPID=" + std::to_string(::getpid())))
    warn("cannot tell the service manager that the server is ready (NOTIFY_SOCKET)");

  int signal_number = serve(server, stop_signals, options.sweep_seconds);
  notify_service("STOPPING=1");
  int code = stop(server);
  std::printf("xolserver: stopped (%s)\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  return code;
}
