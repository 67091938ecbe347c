// Long random sequences of changes and searches, every result compared with
// an in-memory model of the same semantics, and the checker at intervals.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

// Records of one point occupy slots of 100 s and never overlap: a record in
// slot s starts at 100 s and ends within the slot.  Only the last slot may
// hold an open record, so a covering record is always unique.  Equal keys
// are whole copies of one record, counted.
constexpr int kPoints = 400;
constexpr int kSlots = 60;

struct Model {
  // (id, start seconds) -> record and number of copies.
  std::map<std::pair<std::int32_t, std::int32_t>, std::pair<KeyRecord, int>> records;

  // Expected outcome of a time search, plus the record it answers with.
  int search(std::int32_t id, std::int32_t t, bool with_end, KeyRecord* out) const {
    auto after = records.upper_bound({id, t});  // first starting after t
    const KeyRecord* before = nullptr;
    if (after != records.begin()) {
      auto prev = std::prev(after);
      if (prev->first.first == id) before = &prev->second.first;
    }
    bool has_after = after != records.end() && after->first.first == id;
    if (before) {
      *out = *before;
      if (before->end.seconds == -1 || t <= before->end.seconds) return SEARCH_FOUND;
      return (with_end && !has_after) ? SEARCH_AFTER_LAST : SEARCH_AFTER;
    }
    if (has_after) {
      *out = after->second.first;
      return SEARCH_BEFORE;
    }
    *out = KeyRecord{id, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
    return SEARCH_NO_RECORD;
  }

  int last(std::int32_t id, KeyRecord* out) const {
    auto it = records.upper_bound({id, INT32_MAX});
    if (it == records.begin() || std::prev(it)->first.first != id) {
      *out = KeyRecord{id, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
      return SEARCH_NO_RECORD;
    }
    *out = std::prev(it)->second.first;
    return SEARCH_FOUND;
  }
};

class BtreeModelTest : public KeyFileTest {};

TEST_F(BtreeModelTest, RandomOperationsMatchTheModel) {
  const unsigned seed = 20261222;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Model model;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::int64_t stored = 0;
  int deepest = 0;
  for (int op = 0; op < 100000; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const std::int32_t id = pick(kPoints) * 3 - 20;  // negative ids too
    const int slot = pick(kSlots);
    const std::int32_t start = slot * 100;
    auto key = std::make_pair(id, start);
    auto found = model.records.find(key);
    const int kind = pick(100);
    // Inserts outweigh deletes early, so the tree grows to three levels and
    // then shrinks again.
    const int insert_share = op < 50000 ? 55 : 5;
    const int delete_share = op < 50000 ? 20 : 60;
    if (kind < insert_share) {
      KeyRecord r;
      if (found != model.records.end()) {
        r = found->second.first;  // an equal key: another whole copy
        if (pick(4) != 0) continue;
      } else {
        r = make_record(id, start, slot == kSlots - 1 && pick(2) ? -1 : start + pick(100),
                        pick(1000));
      }
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
      auto& entry = model.records[key];
      entry.first = r;
      entry.second++;
      ++stored;
    } else if (kind < insert_share + delete_share) {
      KeyRecord k = make_record(id, start, 5, 99);  // end and aux do not matter
      int expected = found == model.records.end() ? 1 : 0;
      ASSERT_EQ(xol_btree_delete(fd_, &k), expected);
      if (expected == 0) {
        --stored;
        if (--found->second.second == 0) model.records.erase(found);
      }
    } else if (kind < insert_share + delete_share + 8) {
      // Updates only where the key is held once, so "the copy met first" is
      // the only copy.
      KeyRecord k = make_record(id, start, 0);
      KeyRecord v =
          make_record(id + 1, start, slot == kSlots - 1 ? -1 : start + pick(100), pick(1000));
      int expected = found == model.records.end() ? 1 : 0;
      if (expected == 0 && found->second.second > 1) continue;
      ASSERT_EQ(xol_btree_update(fd_, &k, &v), expected);
      if (expected == 0) {
        KeyRecord& s = found->second.first;
        s.end = v.end;
        s.aux3 = v.aux3;
        s.aux4 = v.aux4;
      }
    } else {
      const std::int32_t t = pick(kSlots * 100 + 200) - 100;
      Timestamp time{t, 0};
      KeyRecord got, want;
      const int form = pick(3);
      if (form == 2) {
        int expected = model.last(id, &want);
        ASSERT_EQ(xol_btree_last_search(fd_, id, &got), expected);
      } else {
        int expected = model.search(id, t, form == 1, &want);
        int outcome = form == 1 ? xol_btree_search_end(fd_, id, &time, &got)
                                : xol_btree_search(fd_, id, &time, &got);
        ASSERT_EQ(outcome, expected) << "id " << id << " t " << t;
      }
      ASSERT_TRUE(same_bytes(got, want)) << "id " << id << " t " << t;
    }
    if (op % 5000 == 4999) {
      btree::KeyFileReport report = btree::check_key_file(fd_);
      ASSERT_TRUE(report.ok) << report.problem;
      ASSERT_EQ(report.records, stored);
      deepest = std::max(deepest, report.levels);
    }
  }
  std::printf("model test: seed %u, %lld records left, %d levels at most\n", seed,
              static_cast<long long>(stored), deepest);
  EXPECT_EQ(deepest, 3);  // the sequence grows the tree to three levels
  using btree::Reshape;
  for (Reshape kind : {Reshape::kInternalSplit, Reshape::kRootGrowth, Reshape::kBorrowLeft,
                       Reshape::kBorrowRight, Reshape::kMerge, Reshape::kRootShrink})
    EXPECT_GT(btree::reshape_count(kind), 0) << static_cast<int>(kind);
}

}  // namespace
}  // namespace xol::test
