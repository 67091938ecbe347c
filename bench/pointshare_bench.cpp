// Working-list add+remove pairs on shares of 1 000 and 1 000 000 entries.
// Both operations are constant time: the cost per pair must not grow with
// the share.  Compare each size against the 1 000-entry run of the same
// benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pointshare/share_image.h"

namespace {

namespace ps = xol::pointshare;

constexpr std::int32_t kSets = 8;
const std::int32_t kWords[7] = {1, 2, 3, 4, 5, 6, 7};

struct Share {
  explicit Share(std::int32_t entries)
      : storage(static_cast<std::size_t>(ps::share_size(kSets, entries)) / 4) {
    ps::initialise_share(storage.data(), kSets, entries, Timestamp{0, 0});
    ps::ShareImage::bind(storage.data(), 4 * static_cast<std::int64_t>(storage.size()), &share);
  }
  std::vector<std::int32_t> storage;
  ps::ShareImage share;
};

// Half the share on working lists spread over the sets and types; the pair
// adds one entry at a list's tail and removes it again.
void BM_AddRemoveSameEntry(benchmark::State& state) {
  const auto entries = static_cast<std::int32_t>(state.range(0));
  Share s(entries);
  std::int32_t e;
  for (std::int32_t i = 0; i < entries / 2; ++i) {
    ps::add_to_working_list(s.share, i % kSets, kWords, 1 + i % 4, &e);
  }
  std::int32_t round = 0;
  for (auto _ : state) {
    std::int32_t set = round % kSets;
    ps::add_to_working_list(s.share, set, kWords, 1 + round % 4, &e);
    ps::remove_from_working_list(s.share, set, e);
    ++round;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRemoveSameEntry)->Arg(1000)->Arg(1000000);

// The pair removes an entry picked at random from anywhere in the share and
// adds one: the work per pair is the same, but at 1 000 000 entries (40 MB)
// the touched entries are no longer in the cache.
void BM_AddRemoveScattered(benchmark::State& state) {
  const auto entries = static_cast<std::int32_t>(state.range(0));
  Share s(entries);
  std::vector<std::int32_t> used, set_of;
  std::int32_t e;
  for (std::int32_t i = 0; i < entries / 2; ++i) {
    ps::add_to_working_list(s.share, i % kSets, kWords, 1 + i % 4, &e);
    used.push_back(e);
    set_of.push_back(i % kSets);
  }
  std::uint32_t random = 12345;
  for (auto _ : state) {
    random = random * 1664525u + 1013904223u;
    std::size_t k = random % used.size();
    ps::remove_from_working_list(s.share, set_of[k], used[k]);
    std::int32_t set = static_cast<std::int32_t>(random >> 28) % kSets;
    ps::add_to_working_list(s.share, set, kWords, static_cast<std::int32_t>(1 + (random >> 24) % 4),
                            &e);
    used[k] = e;
    set_of[k] = set;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRemoveScattered)->Arg(1000)->Arg(1000000);

// For scale: a full check of a share's free list, which is linear.
void BM_CheckFreeList(benchmark::State& state) {
  Share s(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ps::check_free_list(s.share));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckFreeList)->Arg(1000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
