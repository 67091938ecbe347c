// Power loss replayed from what reached the file system.  A recording logs,
// through the platform layer's record hook (platform/io_record.h), every
// write, wait for the storage and name change that the library makes in one
// folder, with the bytes that a writable shared mapping holds each time the
// library calls the system (a mapping's dirty pages may be written back at
// any moment, so each of those versions may be what the storage holds).
// Each recorded file is kept as the versions of its 4096-byte pages.
//
// A crash state is the folder as a power loss after the first `crash`
// events could have left it: every file at what its last completed sync
// made durable, with each page at that version or any later one, each file's
// size one it had since, some files with one page torn (each 512-byte
// sector of it old or new); and the name changes the folder's last sync
// made durable, with any of the later ones, in order.  Nothing here reads
// the bytes: the harness knows no file format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xol::test {

// A small deterministic generator (splitmix64): the same seed gives the same
// states with every compiler and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // 0 .. n-1; n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

constexpr std::int64_t kPageSize = 4096;
constexpr std::int64_t kSectorSize = 512;

// How one crash state was made, for the report of a state that fails.
struct CrashState {
  int crash = 0;          // events that happened before the power went
  int base = 0;           // events taken as written back whole, synced or not
  int pages_later = 0;    // pages at a version later than their durable one
  int pages_pending = 0;  // pages that had a later version to take
  int torn = 0;           // pages holding sectors of two versions (one a file)
  int names_pending = 0;  // name changes after the folder's last sync
  int names_kept = 0;     // of those, the ones that happened
  std::string describe() const;
};

// What counts as the folder's durable names.
enum class NameModel {
  kFolderSync,  // only a sync of the folder itself (what the system promises)
  kAnySync,     // also any file's sync, as a journaling file system commits
                // every earlier name change with it
};

class PowerLossRecording {
 public:
  // Starts recording the calls on the files of `folder`, whose files as they
  // are now (names, sizes, bytes) are taken as on the storage.  One
  // recording at a time per process.
  explicit PowerLossRecording(const std::string& folder);
  ~PowerLossRecording();
  PowerLossRecording(const PowerLossRecording&) = delete;
  PowerLossRecording& operator=(const PowerLossRecording&) = delete;

  // Ends the recording: the hook is removed, the mappings' last bytes taken.
  void stop();
  // Events so far, after taking what the mappings hold now: the workload
  // notes it before and after each change.
  int position();
  int events() const { return static_cast<int>(events_.size()); }
  // Counts of recorded events by what they were, for the test's report.
  int writes() const { return writes_; }
  int syncs() const { return syncs_; }
  int folder_syncs() const { return folder_syncs_; }
  int name_changes() const { return name_changes_; }

  // Rewrites the folder as the crash state that `random` picks for a crash
  // after the first `crash` events, with everything before event `base`
  // written back.  The key file named `keep` (which no name change may
  // touch) keeps its inode, so what refers to it (device, inode, birth) stays
  // true; every other file is made anew.  Temporaries named after this
  // process are given the name of one that no longer runs, as every process
  // of before the power loss is gone.  The caller has closed every
  // descriptor of the folder's files.
  CrashState write_crash_state(int crash, int base, NameModel names, Random& random,
                               const std::string& keep) const;

  // Called by the hook.
  void on_event(int call, int fd, const void* data, std::int64_t offset, std::size_t count,
                const char* path, const char* target);

 private:
  struct Version {
    int event;         // the event that made it (-1: there from the start)
    std::size_t data;  // index into pages_
  };
  struct File {
    std::string image;  // the bytes as of now
    std::map<std::int64_t, std::vector<Version>> pages;
    std::vector<std::pair<int, std::int64_t>> sizes;  // (event, size), in order
    std::vector<int> syncs;                           // events that synced it
  };
  struct Mapping {
    const unsigned char* address;
    std::size_t size;
    int file;
  };
  enum class Kind { kPage, kSize, kSync, kFolderSync, kName };
  struct Event {
    Kind kind;
    int file = -1;       // kPage, kSize, kSync; kName: the file named, -1 none
    std::string name;    // kName: the name set or removed
    std::string second;  // kName of a rename: the name that goes
  };

  int file_of_fd(int fd) const;
  int file_of_path(const char* path, bool create);
  bool in_folder(const char* path, std::string* name) const;
  void capture_mappings();
  void write_bytes(int file, std::int64_t offset, const void* data, std::size_t count);
  void set_size(int file, std::int64_t size);
  void add_name(const std::string& name, int file, const std::string& removed = {});

  std::string folder_;
  std::uint64_t folder_device_ = 0, folder_inode_ = 0;
  bool recording_ = false;
  std::vector<File> files_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> by_inode_;
  std::map<std::string, int> start_names_;
  std::vector<Mapping> mappings_;
  std::vector<Event> events_;
  std::vector<std::string> pages_;
  int writes_ = 0, syncs_ = 0, folder_syncs_ = 0, name_changes_ = 0;
};

}  // namespace xol::test
