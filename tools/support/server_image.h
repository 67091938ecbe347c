// The shared configuration image as the history server lays it out.
//
// Header (84 bytes).  The library reads the words at 16..32; the others are
// the server's:
//   off  field           meaning
//     0  magic           0x534C4F58 ("XOLS") once the image is filled
//     4  pid             process id of the server
//     8  lock_processes  process count of the lock-metrics segment
//    12  layout          1
//    16  number_reps     repository blocks
//    20  default_rep     repository a utility uses when none is named
//    24  image_size      bytes of the segment
//    28  map_slots       12-byte map index slots
//    32  map_data_size   bytes of the map data area
//    36  pid_namespace   the server's PID namespace (its /proc inode number)
//    40  ipc_namespace   the server's IPC namespace
//    44..83              zero
// Then the map table (header at 84, slots at 96, data area after them) and
// one block per repository: record (584), area8 (8), control (44), file sets
// (288 each), area48 (48), two words and an 80-byte entry per point, the
// point cache, area36 (36), the queue, area16k (16384).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/support/map_file.h"
#include "xolsys.h"

namespace xoltool {

constexpr int32_t kServerMagic = 0x534C4F58;

struct ServerWords {
  int32_t magic = kServerMagic;
  int32_t pid = 0;
  int32_t lock_processes = 0;
  int32_t layout = 1;
};
static_assert(sizeof(ServerWords) == 16);

// The namespaces the server recorded (words 36 and 40); 0 in an image of a
// server that recorded none.
struct ServerNamespaces {
  uint32_t pid = 0;
  uint32_t ipc = 0;
};
ServerNamespaces read_server_namespaces(const void* image);

struct ImageLayout {
  uint32_t image_size = 0;
  std::vector<uint32_t> block_offsets;  // one per repository
};

// Bytes of one repository block: 17104 + 288 A + (88 + C) P + Q.
int64_t repository_block_size(const RepositoryRecord& record);

// Places the blocks; false with one line in *error when a repository's sizes
// are negative or the image would not fit 32 bits.
bool plan_image(const ConfigData& config, const MapTableImage& maps, ImageLayout* layout,
                std::string* error);

// Writes the header and every repository's record and file sets into a
// zero-filled segment of layout.image_size bytes.
void fill_image(const ConfigData& config, const ImageLayout& layout, const MapTableImage& maps,
                int32_t default_rep, const ServerWords& words, uint8_t* image);

// The server's words of an image (magic 0 when another program made it).
ServerWords read_server_words(const void* image);

// Copies of a repository's record and file sets out of the image.  Blocks
// are laid out without alignment, so the records are copied, never read in
// place.
RepositoryRecord read_record(const RepositoryView& view);
FileSetRecord read_file_set(const RepositoryView& view, int32_t index);

// A fixed-size text field as a string (stops at the first NUL).
std::string field_text(const char* field, std::size_t size);

}  // namespace xoltool
