// A writer killed at random moments loses nothing it was told had worked.
//
// Each round a child process loads the key file's records, then runs random
// inserts, deletes (also of keys not there) and updates, announcing each
// change on a pipe before it makes it and acknowledging it after; the parent
// kills it after 20 to 220 ms.  The file must then hold exactly the
// acknowledged changes, with the announced one in flight whole or absent,
// and pass the checker.  The seed is printed; XOL_SOAK_SEED replays it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

constexpr int kRounds = 32;
constexpr int kKeySpace = 4000;

enum class Op : std::uint32_t { kInsert, kDelete, kUpdate };

struct Message {
  std::uint32_t done;  // 0: announced, 1: acknowledged
  Op op;
  KeyRecord record;
  std::int32_t rc;
};

using Model = std::map<std::pair<std::int32_t, std::int32_t>, KeyRecord>;

std::pair<std::int32_t, std::int32_t> key_of(const KeyRecord& r) { return {r.id, r.start.seconds}; }

void apply_to(Model* model, const Message& m) {
  if (m.rc != 0) return;
  if (m.op == Op::kDelete) {
    model->erase(key_of(m.record));
  } else {
    (*model)[key_of(m.record)] = m.record;
  }
}

bool file_matches(const std::vector<KeyRecord>& records, const Model& model) {
  if (records.size() != model.size()) return false;
  for (const KeyRecord& r : records) {
    auto it = model.find(key_of(r));
    if (it == model.end() || !same_bytes(it->second, r)) return false;
  }
  return true;
}

class BtreeSoakTest : public KeyFileTest {};

// The child: random changes against what it loaded, forever.
int run_writer(const std::string& path, unsigned seed, int pipe_fd) {
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  std::vector<KeyRecord> records;
  XOL_CHILD_CHECK(fd >= 0);
  XOL_CHILD_CHECK(btree::check_key_file(fd, &records).ok);
  Model model;
  for (const KeyRecord& r : records) model[key_of(r)] = r;
  std::mt19937 rng(seed);
  for (std::int32_t tag = 0;; ++tag) {
    const int k = static_cast<int>(rng() % kKeySpace);
    KeyRecord r = make_record(k / 100, k % 100 * 10, k % 100 * 10 + 5, tag);
    const bool present = model.count(key_of(r)) != 0;
    Message m{0, Op::kInsert, r, 0};
    if (present) m.op = rng() % 3 == 0 ? Op::kUpdate : Op::kDelete;
    if (!present && rng() % 8 == 0) m.op = Op::kDelete;  // not there: returns 1
    XOL_CHILD_CHECK_EQ(::write(pipe_fd, &m, sizeof m), ssize_t{sizeof m});
    m.done = 1;
    if (m.op == Op::kInsert) {
      m.rc = xol_btree_insert(fd, &r);
    } else if (m.op == Op::kDelete) {
      m.rc = xol_btree_delete(fd, &r);
    } else {
      KeyRecord old = model[key_of(r)];
      m.record.aux1 = old.aux1;  // update keeps id, aux1 and aux2
      m.record.aux2 = old.aux2;
      m.rc = xol_btree_update(fd, &old, &m.record);
    }
    XOL_CHILD_CHECK(m.rc == 0 || (m.op == Op::kDelete && !present)) << "change rc " << m.rc;
    apply_to(&model, m);
    XOL_CHILD_CHECK_EQ(::write(pipe_fd, &m, sizeof m), ssize_t{sizeof m});
  }
}

TEST_F(BtreeSoakTest, KilledWriterLosesNoAcknowledgedChange) {
  const char* replay = std::getenv("XOL_SOAK_SEED");
  const unsigned seed = replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                               : static_cast<unsigned>(std::random_device{}());
  std::printf("soak test: seed %u (XOL_SOAK_SEED replays it)\n", seed);
  std::mt19937 rng(seed);
  Model model;
  std::size_t changes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const unsigned child_seed = static_cast<unsigned>(rng());
    int pid = start_child([&] {
      ::close(channel[0]);
      return run_writer(path_, child_seed, channel[1]);
    });
    ::close(channel[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ::kill(pid, SIGKILL);
    Message m{}, in_flight{};
    bool pending = false;
    while (::read(channel[0], &m, sizeof m) == sizeof m) {
      if (m.done == 0) {
        in_flight = m;
        pending = true;
      } else {
        apply_to(&model, m);
        pending = false;
        ++changes;
      }
    }
    ::close(channel[0]);
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    std::vector<KeyRecord> records = checked_records();
    if (file_matches(records, model)) continue;
    ASSERT_TRUE(pending) << "the file differs from the acknowledged changes";
    Model with = model;
    if (in_flight.op == Op::kUpdate) {
      KeyRecord& stored = with[key_of(in_flight.record)];
      in_flight.record.aux1 = stored.aux1;
      in_flight.record.aux2 = stored.aux2;
    }
    apply_to(&with, in_flight);
    ASSERT_TRUE(file_matches(records, with)) << "the change in flight is neither whole nor absent";
    model = with;
  }
  std::printf("soak test: %d rounds, %zu acknowledged changes, %zu records\n", kRounds, changes,
              model.size());
}

}  // namespace
}  // namespace xol::test
