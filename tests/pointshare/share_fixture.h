// A point share in a plain buffer, for the list logic, which works on any
// bound block of bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pointshare/share_image.h"

namespace xol::test {

class BufferShare {
 public:
  BufferShare(int32_t sets, int32_t entries) : words_(pointshare::share_size(sets, entries) / 4) {
    pointshare::initialise_share(words_.data(), sets, entries, Timestamp{1000, 2});
    rebind();
  }
  void rebind() {
    EXPECT_EQ(pointshare::ShareImage::bind(words_.data(), 4 * words_.size(), &share_), 0);
  }
  const pointshare::ShareImage& share() const { return share_; }
  PointShareHeader& header() { return share_.header(); }
  PointShareEntry& entry(int32_t i) { return share_.entry(i); }
  int32_t& head(int32_t set, int32_t type) { return share_.head(set, type); }
  int32_t& tail(int32_t set, int32_t type) { return share_.tail(set, type); }
  std::vector<int32_t> words() const { return words_; }
  void* base() { return words_.data(); }
  std::size_t bytes() const { return 4 * words_.size(); }

  StatusCode add(int32_t set, int32_t type, int32_t* index, int32_t first_word = 0) {
    const int32_t data[7] = {first_word, 2, 3, 4, 5, 6, 7};
    return pointshare::add_to_working_list(share_, set, data, type, index);
  }
  StatusCode remove(int32_t set, int32_t index) {
    return pointshare::remove_from_working_list(share_, set, index);
  }
  // Links an existing chain into a working list by hand: entries `order`
  // with next/prev as given (a damaged list is built by overwriting after).
  void link_list(int32_t set, int32_t type, std::vector<int32_t> order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      PointShareEntry& e = entry(order[i]);
      e.list_type = type;
      e.prev = i == 0 ? -1 : order[i - 1];
      e.next = i + 1 == order.size() ? -1 : order[i + 1];
    }
    head(set, type) = order.front();
    tail(set, type) = order.back();
  }

 private:
  std::vector<int32_t> words_;
  pointshare::ShareImage share_;
};

}  // namespace xol::test
