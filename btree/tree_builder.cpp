#include "btree/tree_builder.h"

#include <cerrno>
#include <cstring>

#include "btree/node_io.h"
#include "platform/file_io.h"

namespace xol::btree {
namespace {

// A level writes a full node once this many entries wait: the node's own and
// the 64 the next node needs to reach the minimum (a leaf's 127 keys, the
// record passed up and 64 more; an internal node's 128 children and 64 more).
constexpr std::size_t kHeldBack = kMaxKeys + 1 + (kMinKeys + 1);
constexpr std::size_t kMaxChildren = kMaxKeys + 1;
// Nodes gathered before one write.
constexpr std::size_t kWriteBytes = 64 * static_cast<std::size_t>(kNodeSize);

}  // namespace

TreeBuilder::TreeBuilder(int fd, std::function<void(std::int64_t)> progress)
    : fd_(fd), progress_(std::move(progress)), levels_(1) {
  levels_[0].keys.reserve(kHeldBack);
  pending_.reserve(kWriteBytes);
}

bool TreeBuilder::fail() {
  failed_ = true;
  return false;
}

// The next node's reference, as the allocation hands them out.
NodeRef TreeBuilder::place() {
  if (end_ <= INT32_MAX) {
    const auto ref = static_cast<NodeRef>(end_);
    end_ += kNodeSize;
    return ref;
  }
  const std::int64_t number = (end_ + kNodeAlign - 1) / kNodeAlign;
  end_ = (number + 1) * kNodeAlign;
  return static_cast<NodeRef>(-number);
}

bool TreeBuilder::flush() {
  if (pending_.empty()) return true;
  const unsigned char* data = pending_.data();
  std::size_t left = pending_.size();
  std::int64_t at = pending_at_;
  while (left > 0) {
    const long n = platform::file_pwrite(fd_, data, left, at);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail();
    }
    data += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  pending_.clear();
  return true;
}

bool TreeBuilder::emit(KeyNode* node) {
  constexpr std::int64_t kLastNumber = -static_cast<std::int64_t>(INT32_MIN);
  if (end_ > INT32_MAX && (end_ + kNodeAlign - 1) / kNodeAlign > kLastNumber) {
    errno = EFBIG;  // past the last node number a NodeRef can name
    return fail();
  }
  node->self_ref = place();
  const std::int64_t offset = node_offset(node->self_ref);
  if (!pending_.empty() &&
      (offset != pending_at_ + static_cast<std::int64_t>(pending_.size()) ||
       pending_.size() + kNodeSize > kWriteBytes) &&
      !flush())
    return false;
  if (pending_.empty()) pending_at_ = offset;
  const auto* bytes = reinterpret_cast<const unsigned char*>(node);
  pending_.insert(pending_.end(), bytes, bytes + kNodeSize);
  placed_ += node->key_count;
  if (progress_) progress_(placed_);
  return true;
}

bool TreeBuilder::write_leaf(std::size_t count, NodeRef* ref) {
  KeyNode node{};
  node.is_leaf = 1;
  node.key_count = static_cast<std::int32_t>(count);
  if (count > 0) std::memcpy(node.keys, levels_[0].keys.data(), count * sizeof(KeyRecord));
  levels_[0].wrote = true;
  if (!emit(&node)) return false;
  *ref = node.self_ref;
  return true;
}

bool TreeBuilder::write_internal(std::size_t level, std::size_t children, NodeRef* ref) {
  Level& lv = levels_[level];
  KeyNode node{};
  node.key_count = static_cast<std::int32_t>(children - 1);
  std::memcpy(node.keys, lv.keys.data(), (children - 1) * sizeof(KeyRecord));
  std::memcpy(node.children, lv.children.data(), children * sizeof(NodeRef));
  lv.wrote = true;
  if (!emit(&node)) return false;
  *ref = node.self_ref;
  return true;
}

// A full leaf from the front of the held-back records, the record after it
// passed up.
bool TreeBuilder::push_leaf_front() {
  NodeRef ref = 0;
  if (!write_leaf(kMaxKeys, &ref)) return false;
  std::vector<KeyRecord>& keys = levels_[0].keys;
  const KeyRecord separator = keys[kMaxKeys];
  keys.erase(keys.begin(), keys.begin() + kMaxKeys + 1);
  return push_up(1, ref, &separator);
}

bool TreeBuilder::push_up(std::size_t level, NodeRef child, const KeyRecord* separator) {
  if (level >= static_cast<std::size_t>(kMaxLevels)) {
    errno = EFBIG;
    return fail();
  }
  if (levels_.size() <= level) {
    levels_.emplace_back();
    levels_.back().keys.reserve(kHeldBack);
    levels_.back().children.reserve(kHeldBack);
  }
  Level& lv = levels_[level];
  lv.children.push_back(child);
  if (separator != nullptr) lv.keys.push_back(*separator);
  return lv.children.size() < kHeldBack || push_internal_front(level);
}

// A full internal node from the front of the level's children, the key after
// its last child passed up.
bool TreeBuilder::push_internal_front(std::size_t level) {
  NodeRef ref = 0;
  if (!write_internal(level, kMaxChildren, &ref)) return false;
  Level& lv = levels_[level];
  const KeyRecord separator = lv.keys[kMaxKeys];
  lv.keys.erase(lv.keys.begin(), lv.keys.begin() + kMaxChildren);
  lv.children.erase(lv.children.begin(), lv.children.begin() + kMaxChildren);
  return push_up(level + 1, ref, &separator);
}

bool TreeBuilder::add(const KeyRecord& record) {
  if (failed_) return false;
  if (records_ > 0 && key_less(record, last_)) {
    errno = EINVAL;
    return fail();
  }
  last_ = record;
  ++records_;
  levels_[0].keys.push_back(record);
  return levels_[0].keys.size() < kHeldBack || push_leaf_front();
}

// Writes what the level holds: one node, or two sharing it when it is more
// than one node holds.  A level that wrote nothing before and fits in one
// node holds the root.
bool TreeBuilder::finish_level(std::size_t level, bool* root_done) {
  Level& lv = levels_[level];
  const bool leaves = level == 0;
  const std::size_t entries = leaves ? lv.keys.size() : lv.children.size();
  const std::size_t one_node = leaves ? static_cast<std::size_t>(kMaxKeys) : kMaxChildren;
  NodeRef ref = 0;
  if (entries <= one_node) {
    const bool root = !lv.wrote;
    if (!(leaves ? write_leaf(entries, &ref) : write_internal(level, entries, &ref))) return false;
    if (root) {
      root_ = ref;
      *root_done = true;
      return true;
    }
    return push_up(level + 1, ref, nullptr);
  }
  // Two nodes: a leaf's records less the one passed up shared evenly, or an
  // internal level's children halved, each half keeping the minimum.
  const std::size_t first = leaves ? (entries - 1) / 2 : entries / 2;
  const KeyRecord separator = lv.keys[leaves ? first : first - 1];
  if (!(leaves ? write_leaf(first, &ref) : write_internal(level, first, &ref))) return false;
  if (!push_up(level + 1, ref, &separator)) return false;
  Level& rest = levels_[level];  // push_up may have grown levels_
  const auto taken = static_cast<std::ptrdiff_t>(first);
  rest.keys.erase(rest.keys.begin(), rest.keys.begin() + taken + (leaves ? 1 : 0));
  if (!leaves) rest.children.erase(rest.children.begin(), rest.children.begin() + taken);
  if (!(leaves ? write_leaf(entries - first - 1, &ref)
               : write_internal(level, entries - first, &ref)))
    return false;
  return push_up(level + 1, ref, nullptr);
}

bool TreeBuilder::finish() {
  if (failed_) return false;
  bool root_done = false;
  for (std::size_t level = 0; !root_done; ++level)
    if (!finish_level(level, &root_done)) return false;
  if (!flush()) return false;
  if (platform::file_pwrite(fd_, &root_, sizeof root_, 0) != sizeof root_) {
    if (errno == 0) errno = EIO;
    return fail();
  }
  return true;
}

}  // namespace xol::btree
