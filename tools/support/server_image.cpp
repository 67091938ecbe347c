/*
 * Plans the layout of the shared configuration image, fills it in, and copies single parts back
 * out. plan_image must succeed first: its offsets tell fill_image where each repository's block
 * goes, and its total is the size the segment must have. fill_image leaves the map table's bytes
 * and the rest of each block as they are. The readers take bytes as they find them and do not
 * check the magic.
 */
#include "tools/support/server_image.h"

#include <cstring>

#include "platform/process.h"
#include "segment/image_format.h"

namespace xoltool {

int64_t repository_block_size(const RepositoryRecord& record) {
  return static_cast<int64_t>(xol::segment::repository_block_bytes(
      record.number_arcs, record.number_points, record.cache_size, record.queue_size));
}

bool plan_image(const ConfigData& config, const MapTableImage& maps, ImageLayout* layout,
                std::string* error) {
  // With slots from byte 96, 2 slots and 100 data bytes put the first block at 96 + 24 + 100 =
  // 220. The sum is kept in 64 bits so that passing the 32-bit limit shows.
  int64_t offset =
      static_cast<int64_t>(xol::segment::kMapIndexOffset +
                           xol::segment::kMapIndexEntryBytes * static_cast<uint32_t>(maps.slots)) +
      maps.data_size;
  layout->block_offsets.clear();
  for (int32_t r = 0; r < config.number_reps; ++r) {
    const RepositoryRecord& record = config.reps[r].record;
    // A negative count could shrink a block and make the next one overlap it.
    if (record.number_arcs < 0 || record.number_points < 0 || record.cache_size < 0 ||
        record.queue_size < 0) {
      *error = "repository " + field_text(record.name, sizeof record.name) +
               " has a negative file-set count, point count, cache size or queue size";
      return false;
    }
    layout->block_offsets.push_back(static_cast<uint32_t>(offset));
    offset += repository_block_size(record);
    // Tested after each block, so the next block's offset fits its 32-bit cast. After a failure
    // the layout is only partly filled and must not be used.
    if (offset > UINT32_MAX) {
      *error = "the shared image would exceed 4 GiB; lower the repositories' point counts";
      return false;
    }
  }
  layout->image_size = static_cast<uint32_t>(offset);
  return true;
}

// `layout` must come from plan_image for this same `config`, as the block offsets are indexed
// without a check.
void fill_image(const ConfigData& config, const ImageLayout& layout, const MapTableImage& maps,
                int32_t default_rep, const ServerWords& words, uint8_t* image) {
  SharedConfigHeader header{};
  std::memcpy(header.server_words, &words, sizeof words);
  header.number_reps = config.number_reps;
  header.default_rep = default_rep;
  header.image_size = layout.image_size;
  header.map_slots = maps.slots;
  header.map_data_size = maps.data_size;
  // Utilities in other namespaces are refused (tools/support/attach.cpp): the
  // process table's liveness checks cannot see across PID namespaces.
  const xol::platform::NamespaceIds ns = xol::platform::current_namespaces();
  // Numbers above 2147483647 are stored as negative words, 4026531836 as -268435460;
  // read_server_namespaces casts them back to the same value.
  header.server_tail[0] = static_cast<int32_t>(ns.pid);
  header.server_tail[1] = static_cast<int32_t>(ns.ipc);
  std::memcpy(image, &header, sizeof header);
  for (int32_t r = 0; r < config.number_reps; ++r) {
    const RepositoryEntry& repository = config.reps[r];
    uint8_t* block = image + layout.block_offsets[r];
    std::memcpy(block, &repository.record, sizeof repository.record);
    uint8_t* file_sets = block + xol::segment::kBlockFileSetsOffset;
    if (repository.record.number_arcs > 0) {
      std::memcpy(file_sets, repository.file_sets,
                  sizeof(FileSetRecord) * static_cast<std::size_t>(repository.record.number_arcs));
    }
  }
}

ServerWords read_server_words(const void* image) {
  ServerWords words;
  std::memcpy(&words, image, sizeof words);
  return words;
}

ServerNamespaces read_server_namespaces(const void* image) {
  SharedConfigHeader header;
  std::memcpy(&header, image, sizeof header);
  return ServerNamespaces{static_cast<uint32_t>(header.server_tail[0]),
                          static_cast<uint32_t>(header.server_tail[1])};
}

RepositoryRecord read_record(const RepositoryView& view) {
  RepositoryRecord record;
  std::memcpy(&record, static_cast<const void*>(view.record), sizeof record);
  return record;
}

// The offset is counted in bytes, so index 2 starts 576 bytes in. The index is not checked: it
// must be from 0 to number_arcs - 1.
FileSetRecord read_file_set(const RepositoryView& view, int32_t index) {
  FileSetRecord file_set;
  std::memcpy(&file_set, reinterpret_cast<const uint8_t*>(view.file_sets) + sizeof file_set * index,
              sizeof file_set);
  return file_set;
}

// A field filled to its last byte has no NUL, so `size` must be the field's full size to stop the
// scan there.
std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace xoltool
