// Where the areas of the shared configuration image lie in a process's view:
// the header, the data-map table, then one block per repository whose area
// sizes come from the block's own repository record.
//
// The image is written by another process, so its header and records are not
// trusted: before any pointer is handed out, every area must lie inside the
// image (image_size bytes) and inside the view this process mapped.  An image
// that places an area past either end is refused with kImageLayoutDamaged and
// the context is left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/status_codes.h"
#include "segment/image_format.h"
#include "segment/repository_views.h"
#include "segment/shared_segment.h"
#include "xolsys.h"

namespace xol::segment {
namespace {

// The image's header or one of its repository records places an area past
// the end of the image or of the view.
constexpr StatusCode kImageLayoutDamaged = kSharedConfigurationImageDoesNotFit;

static_assert(offsetof(RepositoryRecord, number_points) == 272);
static_assert(offsetof(RepositoryRecord, number_arcs) == 276);
static_assert(offsetof(RepositoryRecord, queue_size) == 280);
static_assert(offsetof(RepositoryRecord, cache_size) == 308);

std::int32_t read_word(const std::uint8_t* at) {
  std::int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct BlockCounts {
  std::int32_t arcs, points, cache, queue;
};

BlockCounts read_counts(const std::uint8_t* record) {
  return {read_word(record + offsetof(RepositoryRecord, number_arcs)),
          read_word(record + offsetof(RepositoryRecord, number_points)),
          read_word(record + offsetof(RepositoryRecord, cache_size)),
          read_word(record + offsetof(RepositoryRecord, queue_size))};
}

std::uint64_t block_span(const BlockCounts& c) {
  return repository_block_bytes(c.arcs, c.points, c.cache, c.queue);
}

// True when every area the image describes lies within `limit` bytes.
bool layout_fits(const std::uint8_t* image, std::uint64_t limit) {
  if (limit < kMapIndexOffset) return false;
  std::int32_t reps = read_word(image + offsetof(SharedConfigHeader, number_reps));
  std::int32_t slots = read_word(image + offsetof(SharedConfigHeader, map_slots));
  std::int32_t data = read_word(image + offsetof(SharedConfigHeader, map_data_size));
  if (reps < 0 || slots < 0 || data < 0) return false;
  std::uint64_t offset = kMapIndexOffset + kMapIndexEntryBytes * static_cast<std::uint64_t>(slots) +
                         static_cast<std::uint64_t>(data);
  for (std::int32_t r = 0; r < reps; ++r) {
    if (offset + kBlockRecordBytes > limit) return false;
    BlockCounts counts = read_counts(image + offset);
    if (counts.arcs < 0 || counts.points < 0 || counts.cache < 0 || counts.queue < 0) {
      return false;
    }
    offset += block_span(counts);
    if (offset > limit) return false;
  }
  return offset <= limit;
}

// The array handed out last by xol_map_to_memory (one attach per process).
const RepositoryView* g_views = nullptr;
std::int32_t g_view_count = 0;

}  // namespace

void remember_repository_views(const RepositoryView* views, std::int32_t count) {
  g_views = views;
  g_view_count = count;
}

void forget_repository_views(const RepositoryView* views) {
  if (views == nullptr || views != g_views) return;
  g_views = nullptr;
  g_view_count = 0;
}

std::int32_t repository_view_count(const AttachContext* context) {
  if (context == nullptr || context->repositories == nullptr) return 0;
  if (context->repositories == g_views) return g_view_count;
  if (context->image == nullptr) return 0;
  const std::int32_t live = context->image->header.number_reps;
  return live > 0 ? live : 0;
}

}  // namespace xol::segment

using namespace xol::segment;

extern "C" {

XOL_API void xol_map_to_repository(void* view, RepositoryView* repository, uint32_t* offset) {
  auto* at = static_cast<std::uint8_t*>(view) + *offset;
  BlockCounts c = read_counts(at);
  auto next = [&at](std::uint64_t size) {
    std::uint8_t* area = at;
    at += size;
    return area;
  };
  auto count = [](std::int32_t value) { return static_cast<std::uint64_t>(value); };
  repository->record = reinterpret_cast<RepositoryRecord*>(next(kBlockRecordBytes));
  repository->area8 = next(kBlockArea8Bytes);
  repository->control = next(kBlockControlBytes);
  repository->file_sets =
      reinterpret_cast<FileSetRecord*>(next(kBlockFileSetBytes * count(c.arcs)));
  repository->area48 = next(kBlockArea48Bytes);
  repository->point_words_1 =
      reinterpret_cast<int32_t*>(next(kBlockPointWordsBytes / 2 * count(c.points)));
  repository->point_words_2 =
      reinterpret_cast<int32_t*>(next(kBlockPointWordsBytes / 2 * count(c.points)));
  repository->point_entries = next(kBlockPointEntryBytes * count(c.points));
  repository->point_cache = next(count(c.cache) * count(c.points));
  repository->area36 = next(kBlockArea36Bytes);
  repository->queue = next(count(c.queue));
  repository->area16k = next(kBlockLastAreaBytes);
  *offset = static_cast<uint32_t>(at - static_cast<std::uint8_t*>(view));
}

XOL_API StatusCode xol_map_to_memory(void* view, AttachContext* context) {
  auto* image = static_cast<std::uint8_t*>(view);
  std::uint64_t limit = 0;
  if (image != nullptr) {
    std::uint32_t image_size;
    std::memcpy(&image_size, image + offsetof(SharedConfigHeader, image_size), sizeof image_size);
    limit = image_size;
    std::uint32_t mapped = mapped_segment_view_size(view);
    if (mapped != 0 && mapped < limit) limit = mapped;
  }
  if (image == nullptr || context == nullptr || !layout_fits(image, limit)) {
    return kImageLayoutDamaged;
  }
  std::int32_t reps = read_word(image + offsetof(SharedConfigHeader, number_reps));
  std::int32_t slots = read_word(image + offsetof(SharedConfigHeader, map_slots));
  std::int32_t data = read_word(image + offsetof(SharedConfigHeader, map_data_size));
  // Released with std::free by the detach.
  auto* views = static_cast<RepositoryView*>(
      std::calloc(reps > 0 ? static_cast<std::size_t>(reps) : 1, sizeof(RepositoryView)));
  if (views == nullptr) return 11;
  context->image = static_cast<SharedConfigImage*>(view);
  context->repositories = views;
  context->map_header = reinterpret_cast<MapTableHeader*>(image + kImageHeaderBytes);
  context->map_index = reinterpret_cast<MapIndexEntry*>(image + kMapIndexOffset);
  context->map_data =
      image + kMapIndexOffset + kMapIndexEntryBytes * static_cast<std::uint32_t>(slots);
  std::uint32_t offset = static_cast<std::uint32_t>(
      kMapIndexOffset + kMapIndexEntryBytes * static_cast<std::uint32_t>(slots) + data);
  for (std::int32_t r = 0; r < reps; ++r) xol_map_to_repository(view, &views[r], &offset);
  remember_repository_views(views, reps);
  return 0;
}

}  // extern "C"
