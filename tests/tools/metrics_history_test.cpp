// The running totals of the history server, fed with process tables as the
// segment shows them: processes that end (their entry free, the counts
// kept), entries taken again, clears, many executable names, the window of
// the longest hold.
#include "tools/metrics/metrics_history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace xoltool {
namespace {

struct Slot {
  std::string name;
  int32_t pid;  // negative: the process ended, its counts kept
  uint64_t holds;
  int32_t longest = 0;
};

// One lock object whose entries hold `holds` holds in bucket 0, each 10 µs.
MetricsSnapshot table(const std::vector<Slot>& slots, int64_t collected) {
  MetricsSnapshot snapshot;
  snapshot.header.collection_mode = 1;
  snapshot.header.collected_time = collected;
  LockObject object{"event queue", "event_queue", "", {}, {}};
  for (const Slot& slot : slots) {
    LockProcessEntry entry{};
    std::strncpy(entry.executable_name, slot.name.c_str(), sizeof entry.executable_name - 1);
    entry.process_id = slot.pid;
    LockCounters counters{};
    counters.buckets[0].hold_count = slot.holds;
    counters.total_hold = static_cast<int64_t>(slot.holds) * 10;
    counters.longest_hold = slot.longest;
    object.processes.push_back(entry);
    object.counters.push_back(counters);
  }
  snapshot.objects.push_back(object);
  return snapshot;
}

uint64_t holds_of(const MetricsHistory& history, const std::string& process) {
  const MetricsView view = history.view("test");
  for (const SeriesCounts& s : view.locks.at(0).series)
    if (s.process == process) return s.holds();
  return 0;
}

TEST(MetricsHistory, CountsOnlyGrowOverEndedProcessesTakenEntriesAndClears) {
  struct Step {
    const char* what;
    std::vector<Slot> slots;
    int64_t collected;
    uint64_t server, xolkey;
  } steps[] = {
      {"two processes", {{"xolserver", 10, 5}, {"xolkey", 20, 3}}, 100, 5, 3},
      {"xolkey ended", {{"xolserver", 10, 5}, {"xolkey", -20, 3}}, 200, 5, 3},
      {"its entry taken by another xolkey", {{"xolserver", 10, 6}, {"xolkey", 21, 1}}, 300, 6, 4},
      {"that one ended unseen alive, then the entry taken again",
       {{"xolserver", 10, 6}, {"xolkey", 22, 2}},
       400,
       6,
       6},
      {"a clear", {{"xolserver", 10, 1}, {"xolkey", 22, 0}}, 50, 7, 6},
      {"counting after the clear", {{"xolserver", 10, 3}, {"xolkey", 22, 4}}, 150, 9, 10},
      {"an entry of an ended process seen first",
       {{"xolserver", 10, 3}, {"xolkey", -22, 4}, {"xolkey", -30, 7}},
       250,
       9,
       17},
      {"both entries free and empty again",
       {{"xolserver", 10, 3}, {"", 0, 0}, {"", 0, 0}},
       350,
       9,
       17},
  };
  MetricsHistory history(60);
  double at = 0;
  for (const Step& step : steps) {
    history.add(table(step.slots, step.collected), at += 0.1);
    EXPECT_EQ(holds_of(history, "xolserver"), step.server) << step.what;
    EXPECT_EQ(holds_of(history, "xolkey"), step.xolkey) << step.what;
    const MetricsView view = history.view("test");
    EXPECT_EQ(view.locks.at(0).total.holds(), step.server + step.xolkey) << step.what;
  }
}

// Waits shorter than the counter's own cost count as negative: a process's
// sum can fall a little, the series' never does.
TEST(MetricsHistory, SumsNeverFallThoughNegativeWaitsLowerThem) {
  MetricsHistory history(60);
  std::vector<int64_t> sums;
  int64_t collected = 0;
  for (const int64_t raw : {40, 37, 35, 52, 50}) {
    MetricsSnapshot snapshot = table({{"xolkey", 20, 5}}, collected += 100);
    snapshot.objects[0].counters[0].total_wait = raw;
    history.add(snapshot, 1);
    sums.push_back(history.view("test").locks.at(0).series.at(0).wait_sum);
  }
  EXPECT_EQ(sums, (std::vector<int64_t>{40, 40, 40, 52, 52}));
}

// One history gives both views; each keeps its own highest sums, so a sum
// falls in neither while a process's negative waits lower it, and the two
// views' totals agree.
TEST(MetricsHistory, BothViewsOfOneHistoryKeepTheirSumsAndAgree) {
  MetricsHistory history(60);
  history.set_collector(10);
  std::vector<int64_t> named, each;
  int64_t collected = 0;
  for (const int64_t raw : {40, 37, 52}) {
    MetricsSnapshot snapshot = table({{"xolserver", 10, 2}, {"xolkey", 20, 5}}, collected += 100);
    snapshot.objects[0].counters[1].total_wait = raw;
    history.add(snapshot, 1);
    const MetricsView by_name = history.view("test");
    const MetricsView per_process = history.view("test", true);
    EXPECT_EQ(by_name.locks.at(0).total.holds(), per_process.locks.at(0).total.holds());
    for (const SeriesCounts& s : by_name.locks.at(0).series) {
      if (s.process == "xolkey") named.push_back(s.wait_sum);
      EXPECT_EQ(s.collector, s.process == "xolserver") << s.process;
    }
    for (const SeriesCounts& s : per_process.locks.at(0).series)
      if (s.pid == 20) each.push_back(s.wait_sum);
  }
  EXPECT_EQ(named, (std::vector<int64_t>{40, 40, 52}));
  EXPECT_EQ(each, (std::vector<int64_t>{40, 40, 52}));
}

TEST(MetricsHistory, NamesBeyondTheBoundShareOneSeriesForGood) {
  MetricsHistory history(60);
  std::vector<Slot> slots;
  slots.reserve(30);
  for (int i = 0; i < 30; ++i) slots.push_back({"tool" + std::to_string(i), 100 + i, 1});
  history.add(table(slots, 100), 1);
  MetricsView view = history.view("test");
  EXPECT_EQ(view.locks.at(0).series.size(), MetricsHistory::kNamedSeries + 1);
  EXPECT_EQ(holds_of(history, "(other)"), 30 - MetricsHistory::kNamedSeries);
  // The named ones keep their series when they end and their entries go to
  // names not seen before.
  for (int i = 0; i < 30; ++i) slots[i] = {"late" + std::to_string(i), 200 + i, 2};
  history.add(table(slots, 200), 2);
  EXPECT_EQ(holds_of(history, "tool0"), 1u);
  EXPECT_EQ(holds_of(history, "(other)"), 30 - MetricsHistory::kNamedSeries + 60);
  EXPECT_EQ(history.view("test").locks.at(0).series.size(), MetricsHistory::kNamedSeries + 1);
}

TEST(MetricsHistory, LongestHoldOfTheWindowComesFromRisesBetweenSamples) {
  MetricsHistory history(60);
  auto recent = [&] { return history.view("test").locks.at(0).total.recent_longest; };
  // The first sample is a baseline: its longest holds may be old.
  history.add(table({{"xolkey", 20, 1, 900}}, 100), 0);
  EXPECT_EQ(recent(), 0);
  history.add(table({{"xolkey", 20, 2, 900}, {"xolkey", 21, 1, 300}}, 200), 1);
  EXPECT_EQ(recent(), 300);  // the new process's
  history.add(table({{"xolkey", 20, 3, 1500}, {"xolkey", -21, 1, 300}}, 300), 30);
  EXPECT_EQ(recent(), 1500);
  EXPECT_EQ(history.view("test").locks.at(0).total.longest_hold, 1500);
  history.add(table({{"xolkey", 20, 3, 1500}, {"xolkey", -21, 1, 300}}, 400), 95);
  EXPECT_EQ(recent(), 0);  // both rose more than 60 s ago
}

}  // namespace
}  // namespace xoltool
