// A power loss at any moment of a workload of key-file changes, replayed from
// the writes and syncs the workload made (tests/support/power_loss.h).  The
// workload starts on a key file without a journal (the first change makes
// it), grows the tree through leaf splits to two levels, updates records in
// place, and deletes until borrows and merges shrink it back to one leaf.
// Each crash state is opened with the library as the first process after the
// power loss would open it: the checker, asked to complete a change a dead
// process left, must find a sound tree holding exactly the records of the
// workload after some number of whole changes, none of them older than a
// change acknowledged before the crash, no record that no change wrote; and
// the next change must succeed on it.
//
// XOL_KEY_FILE_SYNC is read once per process: each test sets it before the
// first change of its process, so each runs in a process of its own (as
// ctest runs them; scripts/power-loss runs one filter per process).
// XOL_POWER_LOSS_STATES sets how many crash states a test checks (a short
// sample by default), XOL_POWER_LOSS_SEED the seed, XOL_POWER_LOSS_FIRST the
// number of the first state, so that one reported state can be made again.
#include "tests/support/power_loss.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "btree/settings.h"
#include "platform/last_reason.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

constexpr int kRecords = 300;  // inserted; two levels of about five leaves
constexpr int kKept = 20;      // left after the deletions: one leaf again

// Record i: point 1 + i % 5, a minute apart within the point; the aux
// words tell the record and its version apart.
KeyRecord record(int i, int version = 0) {
  KeyRecord r = make_record(1 + i % 5, i / 5 * 60, i / 5 * 60 + 30, i * 16 + version);
  r.aux3 = version;
  return r;
}

struct Change {
  enum Kind { kInsert, kUpdate, kDelete } kind;
  KeyRecord record;
};

// Inserts in a scattered order, updates of every fifteenth record, and
// deletions in another order of all but kKept.
std::vector<Change> workload() {
  std::vector<Change> changes;
  changes.reserve(kRecords + (kRecords + 14) / 15 + (kRecords - kKept));
  for (int n = 0; n < kRecords; ++n)
    changes.push_back({Change::kInsert, record(n * 37 % kRecords)});
  for (int n = 0; n < kRecords; n += 15) changes.push_back({Change::kUpdate, record(n, 1)});
  for (int n = 0; n < kRecords - kKept; ++n)
    changes.push_back({Change::kDelete, record(n * 113 % kRecords)});
  return changes;
}

struct KeyOrder {
  bool operator()(const KeyRecord& a, const KeyRecord& b) const { return btree::key_less(a, b); }
};
using Records = std::vector<KeyRecord>;

// The records after each number of whole changes, and every record any of
// them held.
struct Model {
  std::vector<Records> after;  // after[j]: the records after the first j changes, in key order
  std::unordered_multimap<std::string, int> by_bytes;  // all records of after[j] as bytes -> j
  std::set<std::string> written;                       // every record ever in the tree

  explicit Model(const std::vector<Change>& changes) {
    std::map<KeyRecord, KeyRecord, KeyOrder> tree;
    auto note = [&] {
      Records now;
      for (const auto& [key, r] : tree) now.push_back(r);
      by_bytes.emplace(bytes_of(now), static_cast<int>(after.size()));
      for (const KeyRecord& r : now) written.insert(bytes_of({r}));
      after.push_back(std::move(now));
    };
    note();
    for (const Change& c : changes) {
      if (c.kind == Change::kDelete) {
        tree.erase(c.record);
      } else if (c.kind == Change::kInsert) {
        tree[c.record] = c.record;
      } else {
        KeyRecord& stored = tree.at(c.record);
        stored.start = c.record.start;
        stored.end = c.record.end;
        stored.aux3 = c.record.aux3;
        stored.aux4 = c.record.aux4;
      }
      note();
    }
  }

  static std::string bytes_of(const Records& records) {
    return std::string(reinterpret_cast<const char*>(records.data()),
                       records.size() * sizeof(KeyRecord));
  }
};

// What a crash state showed after recovery.
enum class Verdict {
  kSound,      // a sound tree after a whole number of allowed changes
  kRefused,    // the key file or its journal refused (no change possible)
  kDamaged,    // the checker found a broken invariant
  kUnwritten,  // a record that no change ever wrote
  kLost,       // an acknowledged change (or a record all allowed states hold) missing
  kPartial,    // part of a change
  kStuck,      // sound, but the next change fails
  kCount
};
const char* const kVerdictNames[] = {"sound",
                                     "refused",
                                     "damaged",
                                     "record never written",
                                     "acknowledged change lost",
                                     "part of a change",
                                     "next change fails"};

struct Outcome {
  Verdict verdict = Verdict::kSound;
  std::string detail;
};

// Judges the records a recovered tree holds: those after j whole changes,
// required <= j <= possible, are sound.
Outcome judge(const Records& records, const Model& model, int required, int possible) {
  for (const KeyRecord& r : records)
    if (!model.written.count(Model::bytes_of({r})))
      return {Verdict::kUnwritten, "id " + std::to_string(r.id) + " start " +
                                       std::to_string(r.start.seconds) + " among " +
                                       std::to_string(records.size()) + " records"};
  int older = -1;
  auto range = model.by_bytes.equal_range(Model::bytes_of(records));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second >= required && it->second <= possible) return {};
    if (it->second < required) older = it->second;
  }
  if (older >= 0)
    return {Verdict::kLost, "the records after change " + std::to_string(older) + " of the " +
                                std::to_string(required) + " acknowledged"};
  // Lost: a record that every allowed state holds is missing; otherwise the
  // records are part of a change.
  std::set<std::string> have;
  for (const KeyRecord& r : records) have.insert(Model::bytes_of({r}));
  for (const KeyRecord& r : model.after[static_cast<std::size_t>(required)]) {
    bool held_by_all = !have.count(Model::bytes_of({r}));
    for (int j = required + 1; j <= possible && held_by_all; ++j) {
      const Records& s = model.after[static_cast<std::size_t>(j)];
      held_by_all =
          std::any_of(s.begin(), s.end(), [&](const KeyRecord& x) { return same_bytes(x, r); });
    }
    if (held_by_all)
      return {Verdict::kLost, "id " + std::to_string(r.id) + " start " +
                                  std::to_string(r.start.seconds) + " missing"};
  }
  return {Verdict::kPartial, std::to_string(records.size()) + " records, changes " +
                                 std::to_string(required) + ".." + std::to_string(possible) +
                                 " allowed"};
}

// Opens the key file as the first process after the power loss would: the
// tree read through the journal (as searches read it) and the tree after
// the journal's change is completed must be the same and sound, and the
// next change must go through.
Outcome recover_and_check(const std::string& path, const Model& model, int required, int possible) {
  const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  if (fd < 0) return {Verdict::kRefused, "the key file cannot be opened"};
  Records seen, records;
  const btree::KeyFileReport read = btree::check_key_file(fd, &seen);
  const btree::KeyFileReport report = btree::check_key_file(fd, &records, /*recover=*/true);
  Outcome out;
  if (!report.journal.empty()) {
    out = {Verdict::kRefused, report.journal};
  } else if (!report.ok) {
    out = {Verdict::kDamaged, report.problem};
  } else {
    out = judge(records, model, required, possible);
    if (out.verdict == Verdict::kSound &&
        (!read.ok || Model::bytes_of(seen) != Model::bytes_of(records)))
      out = {Verdict::kPartial,
             "read through the journal: " + (read.ok ? std::to_string(seen.size()) + " records"
                                                     : read.problem + read.journal)};
  }
  if (out.verdict == Verdict::kSound) {
    const KeyRecord probe = make_record(99, 0, 1, 7);
    Records after;
    if (xol_btree_insert(fd, &probe) != 0)
      out = {Verdict::kStuck, platform::take_last_reason()};
    else if (!btree::check_key_file(fd, &after).ok || after.size() != records.size() + 1)
      out = {Verdict::kStuck, "the tree after the next change is not sound"};
  }
  vyr_closef(fd);
  // The reasons name files by their path: the folder's part goes.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  for (std::size_t at; (at = out.detail.find(folder)) != std::string::npos;)
    out.detail.erase(at, folder.size());
  return out;
}

long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

class PowerLossTest : public ::testing::Test {
 protected:
  PowerLossTest() : path_(dir_.file("keys.dat")), changes_(workload()), model_(changes_) {}

  // Runs the workload on a new, empty key file (written to the storage
  // before the recording starts) with or without XOL_KEY_FILE_SYNC, noting
  // where each change begins and where it returned.
  void record_workload(bool sync) {
    sync_env_ = std::make_unique<ScopedEnv>("XOL_KEY_FILE_SYNC", sync ? "1" : nullptr);
    ASSERT_EQ(btree::sync_writes(), sync)
        << "XOL_KEY_FILE_SYNC was read by an earlier test of this process: run this test in a "
           "process of its own (--gtest_filter)";
    int fd = create_empty_key_file(path_);
    ASSERT_EQ(::fsync(fd), 0);
    vyr_closef(fd);
    const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::fsync(folder), 0);
    ::close(folder);

    using btree::Reshape;
    const Reshape kinds[] = {Reshape::kLeafSplit,   Reshape::kRootGrowth, Reshape::kBorrowLeft,
                             Reshape::kBorrowRight, Reshape::kMerge,      Reshape::kRootShrink};
    std::int64_t before[6];
    for (int k = 0; k < 6; ++k) before[k] = btree::reshape_count(kinds[k]);

    recording_ = std::make_unique<PowerLossRecording>(dir_.path());
    fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    for (const Change& c : changes_) {
      begun_.push_back(recording_->position());
      int rc = c.kind == Change::kInsert   ? xol_btree_insert(fd, &c.record)
               : c.kind == Change::kDelete ? xol_btree_delete(fd, &c.record)
                                           : xol_btree_update(fd, &c.record, &c.record);
      ASSERT_EQ(rc, 0) << "change " << begun_.size() - 1;
      returned_.push_back(recording_->position());
    }
    vyr_closef(fd);
    recording_->stop();
    for (int k = 0; k < 6; ++k)
      EXPECT_GT(btree::reshape_count(kinds[k]), before[k]) << "reshape " << k << " not taken";
    std::printf(
        "power loss: %zu changes made %d events: %d writes, %d syncs, %d folder syncs, "
        "%d name changes\n",
        changes_.size(), recording_->events(), recording_->writes(), recording_->syncs(),
        recording_->folder_syncs(), recording_->name_changes());
  }

  // Changes begun before the crash, and those that had returned by then.
  int begun_before(int crash) const {
    return static_cast<int>(std::lower_bound(begun_.begin(), begun_.end(), crash) - begun_.begin());
  }
  int returned_by(int crash) const {
    return static_cast<int>(std::upper_bound(returned_.begin(), returned_.end(), crash) -
                            returned_.begin());
  }

  struct Tally {
    long states = 0;
    long by_verdict[static_cast<int>(Verdict::kCount)] = {};
    std::vector<std::string> examples;    // the first few failures, with how to make them again
    std::map<std::string, long> reasons;  // of refusals, by the library's reason
    long failures() const { return states - by_verdict[0]; }
    std::string summary() const {
      std::string s = std::to_string(states) + " crash states";
      for (int v = 0; v < static_cast<int>(Verdict::kCount); ++v)
        if (by_verdict[v] > 0) s += ", " + std::to_string(by_verdict[v]) + " " + kVerdictNames[v];
      for (const auto& [reason, count] : reasons)
        s += "\n    " + std::to_string(count) + " x " + reason;
      return s;
    }
    void add(const Outcome& o, const CrashState& state, long number, std::uint64_t seed) {
      ++states;
      ++by_verdict[static_cast<int>(o.verdict)];
      if (o.verdict == Verdict::kRefused || o.verdict == Verdict::kStuck)
        ++reasons[o.detail.substr(0, o.detail.find_first_of(';'))];
      if (o.verdict != Verdict::kSound && examples.size() < 8)
        examples.push_back(
            std::string(kVerdictNames[static_cast<int>(o.verdict)]) + ": " + o.detail + " [" +
            state.describe() + "; XOL_POWER_LOSS_SEED=" + std::to_string(seed) +
            " XOL_POWER_LOSS_FIRST=" + std::to_string(number) + " XOL_POWER_LOSS_STATES=1]");
    }
  };

  // The seed of crash state `number`: each state can be made on its own.
  static std::uint64_t state_seed(std::uint64_t seed, long number) {
    return seed * 0x100000001B3ull + static_cast<std::uint64_t>(number);
  }

  TempDir dir_;
  std::string path_;
  std::vector<Change> changes_;
  Model model_;
  std::unique_ptr<ScopedEnv> sync_env_;
  std::unique_ptr<PowerLossRecording> recording_;
  std::vector<int> begun_, returned_;
  const std::uint64_t seed_ = static_cast<std::uint64_t>(setting("XOL_POWER_LOSS_SEED", 29));
  const long first_ = setting("XOL_POWER_LOSS_FIRST", 0);
};

// With XOL_KEY_FILE_SYNC=1 a change that returned survives a power loss at
// any later moment, and one in flight is whole or absent.  Names count as on
// the storage once any later sync has completed, as on the journaling file
// systems a historian runs on (ext4 and XFS commit every earlier name change
// with a file's sync); the crash points start after the journal's birth was
// so committed (the journal's birth itself is the next test's).
TEST_F(PowerLossTest, SyncModeLosesNoAcknowledgedChange) {
  ASSERT_NO_FATAL_FAILURE(record_workload(true));
  const long states = setting("XOL_POWER_LOSS_STATES", 1000);
  const int born = returned_[0];  // the first change made the journal and synced it
  Tally tally;
  for (long n = first_; n < first_ + states; ++n) {
    Random random(state_seed(seed_, n));
    const int span = recording_->events() - born + 1;
    const int crash = born + static_cast<int>(random.below(static_cast<std::uint64_t>(span)));
    const CrashState state =
        recording_->write_crash_state(crash, 0, NameModel::kAnySync, random, "keys.dat");
    tally.add(recover_and_check(path_, model_, returned_by(crash), begun_before(crash)), state, n,
              seed_);
  }
  std::printf("power loss, sync mode: %s\n", tally.summary().c_str());
  for (const std::string& e : tally.examples) ADD_FAILURE() << e;
  EXPECT_EQ(tally.failures(), 0);
}

// The journal's birth under a power loss.  Names are on the storage once
// their folder has been synced (what the system promises), or, as the
// journaling file systems do, also once any later sync has completed.  The
// first change makes the journal; crash points fall within the first two
// changes half of the time and anywhere in the workload otherwise.
TEST_F(PowerLossTest, SyncModeSurvivesTheJournalsBirth) {
  ASSERT_NO_FATAL_FAILURE(record_workload(true));
  const long states = setting("XOL_POWER_LOSS_STATES", 1000);
  struct NameCase {
    NameModel names;
    const char* what;
    Tally birth, later;
  } models[] = {{NameModel::kFolderSync, "names durable with a folder sync", {}, {}},
                {NameModel::kAnySync, "names durable with any sync", {}, {}}};
  for (long n = first_; n < first_ + states; ++n) {
    for (NameCase& m : models) {
      Random random(state_seed(seed_, n));
      const int end = random.one_in(2) ? returned_[1] : recording_->events();
      const int crash = 1 + static_cast<int>(random.below(static_cast<std::uint64_t>(end)));
      const CrashState state = recording_->write_crash_state(crash, 0, m.names, random, "keys.dat");
      (crash <= returned_[0] ? m.birth : m.later)
          .add(recover_and_check(path_, model_, returned_by(crash), begun_before(crash)), state, n,
               seed_);
    }
  }
  for (NameCase& m : models) {
    std::printf("power loss, sync mode, %s:\n  crash within the first change: %s\n  after it: %s\n",
                m.what, m.birth.summary().c_str(), m.later.summary().c_str());
    for (const Tally* t : {&m.birth, &m.later})
      for (const std::string& e : t->examples) ADD_FAILURE() << m.what << ": " << e;
    EXPECT_EQ(m.birth.failures() + m.later.failures(), 0) << m.what;
  }
}

// What the default mode risks: everything before the last change reached
// the storage (the page cache was written back), and the power goes while
// the last change's writes are on their way, or just after it returned.
// The figures are printed for the README; the test shows that the harness
// sees what a change without syncs risks.
TEST_F(PowerLossTest, DefaultModeRiskWithinTheLastChange) {
  ASSERT_NO_FATAL_FAILURE(record_workload(false));
  const long states = setting("XOL_POWER_LOSS_STATES", 1000);
  Tally within, after_return;
  long damaged = 0;
  for (long n = first_; n < first_ + states; ++n) {
    Random random(state_seed(seed_, n));
    const int k = static_cast<int>(random.below(changes_.size()));
    const int base = begun_[static_cast<std::size_t>(k)];
    const int crash =
        base + 1 + static_cast<int>(random.below(static_cast<std::uint64_t>(returned_[k] - base)));
    const CrashState state =
        recording_->write_crash_state(crash, base, NameModel::kFolderSync, random, "keys.dat");
    // Change k must be there once it returned; before, whole or absent.
    const Outcome o = recover_and_check(path_, model_, crash == returned_[k] ? k + 1 : k, k + 1);
    (crash == returned_[k] ? after_return : within).add(o, state, n, seed_);
    damaged += o.verdict != Verdict::kSound && o.verdict != Verdict::kLost;
  }
  const long all = within.states + after_return.states;
  const long lost = after_return.by_verdict[static_cast<int>(Verdict::kLost)] +
                    within.by_verdict[static_cast<int>(Verdict::kLost)];
  auto percent = [](long part, long whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  std::printf(
      "power loss, default mode:\n  crash within the last change: %s\n  just after it returned: "
      "%s\n  of %ld states: the tree damaged in %.1f%%, an acknowledged change lost in %.1f%% "
      "(%.1f%% of the %ld crashes after the change returned), either in %.1f%%\n",
      within.summary().c_str(), after_return.summary().c_str(), all, percent(damaged, all),
      percent(lost, all), percent(lost, after_return.states), after_return.states,
      percent(damaged + lost, all));
  EXPECT_GT(within.failures() + after_return.failures(), 0)
      << "changes without syncs survived every power loss: the harness sees nothing";
}

}  // namespace
}  // namespace xol::test
