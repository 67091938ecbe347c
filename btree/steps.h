// The recursive steps of the changes, with the path that bounds them.  The
// exported steps of the same names are thin wrappers that start a path at
// the node image they are handed.
#pragma once

#include "btree/node_io.h"

namespace xol::btree {

// Insertion.  `path` ends at the node being worked on.
bool split_child(Operation& op, KeyNode* parent, int slot, KeyNode* child, bool new_root);
bool insert_nonfull(Operation& op, const Path& path, KeyNode* node, const KeyRecord& record);

// Deletion.
bool delete_key(Operation& op, const Path& path, KeyNode* node, const KeyRecord& key);
bool delete_found(Operation& op, const Path& path, KeyNode* node, int slot, const KeyRecord& key);
bool delete_subtree(Operation& op, const Path& path, KeyNode* node, int slot, const KeyRecord& key);
bool find_first_key(Operation& op, const Path& path, const KeyNode* node, KeyRecord* first);
bool find_last_key(Operation& op, const Path& path, const KeyNode* node, KeyRecord* last);

// Update.
bool update_key(Operation& op, const Path& path, KeyNode* node, const KeyRecord& key,
                const KeyRecord& values);

// Root read and root node read of the change top forms.
bool read_root_node(Operation& op, KeyNode* root, Path* path);

}  // namespace xol::btree
