// Root and node reads and writes, node allocation, and the reshape counters.
#include "btree/node_io.h"

#include <atomic>

#include "btree/key_access.h"
#include "platform/file_io.h"

namespace xol::btree {
namespace {

// Reads go through the operation of this thread on fd (its staged writes,
// or a committed change of a dead process); without one, to the file.
bool read_at(int fd, std::int64_t offset, void* out, int count) {
  if (KeyAccess* access = KeyAccess::current(fd)) return access->read(offset, out, count);
  return platform::file_pread(fd, out, static_cast<std::size_t>(count), offset) == count;
}

// Writes are staged in the change of this thread on fd; there is no other
// way to write a key file.
bool write_at(int fd, std::int64_t offset, const void* data, int count) {
  KeyAccess* access = KeyAccess::current(fd);
  return access != nullptr && access->write(offset, data, count);
}

std::atomic<std::int64_t> reshapes[static_cast<int>(Reshape::kCount)];

}  // namespace

bool image_is_sane(const KeyNode* node) {
  return plausible_ref(node->self_ref) && node->key_count >= 0 && node->key_count <= kMaxKeys;
}

bool read_root(int fd, NodeRef* root) {
  NodeRef value;
  if (!read_at(fd, 0, &value, sizeof value)) return false;
  if (!plausible_ref(value)) {
    report_failure(fd, Result::kDamaged);
    return false;
  }
  *root = value;
  return true;
}

namespace {

// A key as one number that orders as key_less does: id, seconds and
// microseconds with their sign bits turned, from the highest bits down.
unsigned __int128 key_order(const KeyRecord& k) {
  auto turned = [](std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000u; };
  return static_cast<unsigned __int128>(turned(k.id)) << 64 |
         static_cast<std::uint64_t>(turned(k.start.seconds)) << 32 | turned(k.start.microseconds);
}

}  // namespace

// Every image a change writes is checked whole, so the test runs without a
// branch per key or field: one comparison of two numbers a key.
bool keys_ascend(const KeyNode& node) {
  if (node.key_count < 2) return true;
  bool descends = false;
  unsigned __int128 before = key_order(node.keys[0]);
  for (int i = 1; i < node.key_count; ++i) {
    const unsigned __int128 k = key_order(node.keys[i]);
    descends |= k < before;
    before = k;
  }
  return !descends;
}

bool read_node(int fd, NodeRef ref, KeyNode* node) {
  const bool ok = plausible_ref(ref) && read_at(fd, node_offset(ref), node, kNodeSize) &&
                  node->self_ref == ref && image_is_sane(node);
  if (!ok) report_failure(fd, Result::kDamaged);
  return ok;
}

const KeyNode* view_node(int fd, NodeRef ref, KeyNode* buffer) {
  KeyAccess* access = KeyAccess::current(fd);
  const KeyNode* node = nullptr;
  if (plausible_ref(ref)) {
    if (access != nullptr) {
      node = access->view(node_offset(ref), buffer);
    } else if (read_at(fd, node_offset(ref), buffer, kNodeSize)) {
      node = buffer;
    }
  }
  if (node == nullptr || node->self_ref != ref || !image_is_sane(node)) {
    report_failure(fd, Result::kDamaged);
    return nullptr;
  }
  return node;
}

const KeyNode* view_child(int fd, const Path& path, NodeRef ref, KeyNode* buffer) {
  if (!path.can_descend() || path.contains(ref)) {
    report_failure(fd, Result::kDamaged);
    return nullptr;
  }
  return view_node(fd, ref, buffer);
}

bool read_child(int fd, const Path& path, NodeRef ref, KeyNode* node) {
  if (!path.can_descend() || path.contains(ref)) {
    report_failure(fd, Result::kDamaged);
    return false;
  }
  return read_node(fd, ref, node);
}

const KeyNode* view_entered(int fd, const Path& path, const KeyNode& parent, int slot,
                           KeyNode* buffer) {
  if (slot < 0 || slot > parent.key_count) {
    report_failure(fd, Result::kDamaged);
    return nullptr;
  }
  return view_child(fd, path, parent.children[slot], buffer);
}

bool enter_child(int fd, const Path& path, const KeyNode& parent, int slot, KeyNode* child) {
  if (slot < 0 || slot > parent.key_count) {
    report_failure(fd, Result::kDamaged);
    return false;
  }
  return read_child(fd, path, parent.children[slot], child);
}

// A change builds on the nodes it writes: keys out of order in one would be
// spread further (a split hands half of them on), so such an image is never
// written and the change fails as on damage.  Nodes a change only passes
// through are not read whole for this: that read, of nodes mostly not in
// the cache, cost about a tenth of an update's time.
bool write_node(int fd, const KeyNode* node) {
  if (!image_is_sane(node)) return false;
  if (!keys_ascend(*node)) {
    report_failure(fd, Result::kDamaged);
    return false;
  }
  return write_at(fd, node_offset(node->self_ref), node, kNodeSize);
}

bool write_root(int fd, NodeRef root) {
  if (!plausible_ref(root)) return false;
  return write_at(fd, 0, &root, sizeof root);
}

bool allocate_node(int fd, NodeRef* ref) {
  KeyAccess* access = KeyAccess::current(fd);
  return access != nullptr && access->allocate(ref);
}

void count_reshape(Reshape kind) {
  reshapes[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

std::int64_t reshape_count(Reshape kind) {
  return reshapes[static_cast<int>(kind)].load(std::memory_order_relaxed);
}

}  // namespace xol::btree

extern "C" int xol_btree_allocate(int fd, NodeRef* ref) {
  if (ref == nullptr) return 1;
  return xol::btree::run_change(fd, [&] { return xol::btree::allocate_node(fd, ref); });
}
