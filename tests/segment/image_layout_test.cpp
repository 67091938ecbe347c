// Where the attach computation places the areas of an image, and what it
// refuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/segment/image_builder.h"
#include "xolsys.h"

namespace xol::test {
namespace {

// Turns a pointer from the attach result into a byte offset from the start of the image, so that
// the tests can compare areas with plain numbers.
std::ptrdiff_t at(const void* area, const std::vector<std::uint8_t>& image) {
  return static_cast<const std::uint8_t*>(area) - image.data();
}

// With 10 slots the map index takes 120 bytes, so the map data starts at 96 + 120 = 216 and the
// first block at 216 + 1000 = 1216. The counts 3, 100, 256 and 16384 are all nonzero, so a wrong
// factor in one area shifts those behind it.
TEST(ImageLayout, OneRepositoryExample) {
  std::vector<std::uint8_t> image = build_image(10, 1000, {{3, 100, 256, 16384}});
  AttachContext context{};
  ASSERT_EQ(xol_map_to_memory(image.data(), &context), 0);
  EXPECT_EQ(static_cast<void*>(context.image), image.data());
  EXPECT_EQ(at(context.map_header, image), 84);
  EXPECT_EQ(at(context.map_index, image), 96);
  EXPECT_EQ(at(context.map_data, image), 216);
  const RepositoryView& v = context.repositories[0];
  EXPECT_EQ(at(v.record, image), 1216);
  EXPECT_EQ(at(v.area8, image), 1800);
  EXPECT_EQ(at(v.control, image), 1808);
  EXPECT_EQ(at(v.file_sets, image), 1852);
  // Three file sets of 288 bytes make the 864.
  EXPECT_EQ(at(v.area48, image), 1852 + 864);
  EXPECT_EQ(at(v.point_words_1, image), 2764);
  EXPECT_EQ(at(v.point_words_2, image), 3164);
  EXPECT_EQ(at(v.point_entries, image), 3564);
  EXPECT_EQ(at(v.point_cache, image), 11564);
  EXPECT_EQ(at(v.area36, image), 11564 + 25600);
  EXPECT_EQ(at(v.queue, image), 37200);
  EXPECT_EQ(at(v.area16k, image), 37200 + 16384);
  EXPECT_EQ(image.size(), 1216u + 68752u);  // the block spans 68752 bytes

  // The offset goes in as the start of the block and comes back as its end, which is where a
  // following block would start.
  uint32_t offset = 1216;
  RepositoryView again{};
  xol_map_to_repository(image.data(), &again, &offset);
  EXPECT_EQ(offset, 1216u + 68752u);
  EXPECT_EQ(again.queue, v.queue);
  std::free(context.repositories);
}

// Three bytes of map data make the first block start at 99, so the areas must be packed without
// padding for alignment. The middle block has all counts zero and spans just the fixed 17104
// bytes.
TEST(ImageLayout, BlocksFollowEachOtherWithTheirOwnCounts) {
  std::vector<BlockCounts> blocks = {{1, 10, 0, 0}, {0, 0, 0, 0}, {7, 3, 13, 5}};
  std::vector<std::uint8_t> image = build_image(0, 3, blocks);
  AttachContext context{};
  ASSERT_EQ(xol_map_to_memory(image.data(), &context), 0);
  EXPECT_EQ(at(context.map_data, image), 96);
  std::uint64_t start = 99;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const RepositoryView& v = context.repositories[i];
    EXPECT_EQ(at(v.record, image), static_cast<std::ptrdiff_t>(start));
    EXPECT_EQ(v.file_sets, reinterpret_cast<FileSetRecord*>(v.control + 44));
    EXPECT_EQ(v.point_cache + std::ptrdiff_t{blocks[i].cache} * blocks[i].points, v.area36);
    EXPECT_EQ(at(v.area16k, image) + 16384,
              static_cast<std::ptrdiff_t>(start + block_span(blocks[i])));
    start += block_span(blocks[i]);
  }
  std::free(context.repositories);
}

TEST(ImageLayout, NoRepositories) {
  std::vector<std::uint8_t> image = build_image(2, 0, {});
  AttachContext context{};
  ASSERT_EQ(xol_map_to_memory(image.data(), &context), 0);
  // An image with no repositories still yields an array that the caller has to free.
  EXPECT_NE(context.repositories, nullptr);
  std::free(context.repositories);
}

// Headers and records that would place an area outside the image.
TEST(ImageLayout, DamagedImagesAreRefusedWithoutPointers) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::int32_t value;
  };
  // The block starts after the 96-byte header, four slots of 12 bytes and 8 bytes of map data, at
  // 152. The first case adds only the fixed 17104 bytes, which leaves no room for the counts.
  const std::size_t record = 96 + 12 * 4 + 8;
  const Case cases[] = {
      {"image_size smaller than the blocks", 24, 96 + 12 * 4 + 8 + 17104},
      {"image_size below the map table", 24, 90},
      {"one repository too many", 16, 2},
      {"negative repository count", 16, -1},
      {"map slots past the end", 28, 0x7fffffff},
      {"negative map slots", 28, -3},
      {"map data past the end", 32, 0x7ffffff0},
      {"file sets past the end", record + 276, 1000},
      {"negative file sets", record + 276, -1},
      {"points past the end", record + 272, 0x7fffffff},
      {"cache past the end", record + 308, 0x7fffffff},
      {"queue past the end", record + 280, 0x7fffffff},
      {"negative queue", record + 280, -16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each case keeps the damage to one word. A file set count of -1 or a queue
    // of -16384 would make the block shorter and let it end inside the image, so an end check
    // alone would not notice it.
    std::vector<std::uint8_t> image = build_image(4, 8, {{2, 5, 3, 100}});
    put_word(image, c.offset, c.value);
    AttachContext context{};
    EXPECT_EQ(xol_map_to_memory(image.data(), &context), -2510);
    EXPECT_EQ(context.image, nullptr);
    EXPECT_EQ(context.repositories, nullptr);
  }
  AttachContext context{};
  EXPECT_EQ(xol_map_to_memory(nullptr, &context), -2510);
}

}  // namespace
}  // namespace xol::test
