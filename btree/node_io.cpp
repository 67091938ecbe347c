// Root and node reads and writes through an operation, node allocation,
// and the reshape counters.
#include "btree/node_io.h"

#include <atomic>
#include <cstddef>

#include "btree/operation.h"

namespace xol::btree {
namespace {

std::atomic<std::int64_t> reshapes[static_cast<int>(Reshape::kCount)];

}  // namespace

bool read_root(Operation& op, NodeRef* root) {
  NodeRef value;
  if (!op.read(0, &value, sizeof value)) return false;
  if (!plausible_ref(value)) {
    op.fail(Result::kDamaged);
    return false;
  }
  *root = value;
  return true;
}

bool read_node(Operation& op, NodeRef ref, KeyNode* node) {
  const bool ok = plausible_ref(ref) && op.read(node_offset(ref), node, kNodeSize) &&
                  node->self_ref == ref && image_is_sane(node);
  if (!ok) op.fail(Result::kDamaged);
  return ok;
}

const KeyNode* view_node(Operation& op, NodeRef ref, KeyNode* buffer) {
  const KeyNode* node = plausible_ref(ref) ? op.view(node_offset(ref), buffer) : nullptr;
  if (node == nullptr || node->self_ref != ref || !image_is_sane(node)) {
    op.fail(Result::kDamaged);
    return nullptr;
  }
  return node;
}

const KeyNode* view_child(Operation& op, const Path& path, NodeRef ref, KeyNode* buffer) {
  if (!path.can_descend() || path.contains(ref)) {
    op.fail(Result::kDamaged);
    return nullptr;
  }
  return view_node(op, ref, buffer);
}

bool read_child(Operation& op, const Path& path, NodeRef ref, KeyNode* node) {
  if (!path.can_descend() || path.contains(ref)) {
    op.fail(Result::kDamaged);
    return false;
  }
  return read_node(op, ref, node);
}

const KeyNode* view_entered(Operation& op, const Path& path, const KeyNode& parent, int slot,
                            KeyNode* buffer) {
  if (slot < 0 || slot > parent.key_count) {
    op.fail(Result::kDamaged);
    return nullptr;
  }
  return view_child(op, path, parent.children[slot], buffer);
}

bool enter_child(Operation& op, const Path& path, const KeyNode& parent, int slot, KeyNode* child) {
  if (slot < 0 || slot > parent.key_count) {
    op.fail(Result::kDamaged);
    return false;
  }
  return read_child(op, path, parent.children[slot], child);
}

// A change builds on the nodes it writes: keys out of order in one would be
// spread further (a split hands half of them on), so such an image is never
// written and the change fails as on damage.  Nodes a change only passes
// through are not read whole for this: that read, of nodes mostly not in
// the cache, cost about a tenth of an update's time.
bool write_node(Operation& op, const KeyNode* node) {
  if (!image_is_sane(node)) return false;
  if (!keys_ascend(*node)) {
    op.fail(Result::kDamaged);
    return false;
  }
  return op.write(node_offset(node->self_ref), node, kNodeSize);
}

bool write_record(Operation& op, const KeyNode& node, int slot, const KeyRecord& record) {
  if (!image_is_sane(&node) || slot < 0 || slot >= node.key_count) return false;
  const bool fits = (slot == 0 || !key_less(record, node.keys[slot - 1])) &&
                    (slot + 1 == node.key_count || !key_less(node.keys[slot + 1], record));
  if (!fits || !keys_ascend(node)) {
    op.fail(Result::kDamaged);
    return false;
  }
  const std::int64_t at =
      node_offset(node.self_ref) +
      static_cast<std::int64_t>(offsetof(KeyNode, keys) +
                                sizeof(KeyRecord) * static_cast<unsigned>(slot));
  return op.write(at, &record, sizeof record);
}

bool write_root(Operation& op, NodeRef root) {
  if (!plausible_ref(root)) return false;
  return op.write(0, &root, sizeof root);
}

bool allocate_node(Operation& op, NodeRef* ref) { return op.allocate(ref); }

void count_reshape(Reshape kind) {
  reshapes[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

std::int64_t reshape_count(Reshape kind) {
  return reshapes[static_cast<int>(kind)].load(std::memory_order_relaxed);
}

}  // namespace xol::btree

extern "C" int xol_btree_allocate(int fd, NodeRef* ref) {
  if (ref == nullptr) return 1;
  return xol::btree::run_change(
      fd, [&](xol::btree::Operation& op) { return xol::btree::allocate_node(op, ref); });
}
