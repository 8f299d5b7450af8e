// A tree of UTF-16 path components with per-node state, for the partition
// handlers of file-system partitions. Nodes live in the installer's RAM
// (engine addresses), taken through the tree's own allocator routines.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// Node state bits.
constexpr uint32_t NODE_HAS_CHILDREN = 0x1;
constexpr uint32_t NODE_IN_OLD = 0x2;
constexpr uint32_t NODE_IN_NEW = 0x4;
constexpr uint32_t NODE_CHANGED = 0x8;
constexpr uint32_t NODE_BLOCKED = 0x10;

constexpr uint32_t PATH_COMPONENT_UNITS = 2048;

struct PathNode {
  uint32_t first_child;   // engine addresses; 0: none
  uint32_t next_sibling;
  uint32_t id;
  uint32_t state;
  uint32_t name;          // NUL-terminated UTF-16 component
  uint32_t data;
};
static_assert(sizeof(PathNode) == 24, "PathNode is 24 bytes");

using PathSortFn = void (*)(void* base, uint32_t count, uint32_t size, int32_t (*cmp)(const void*, const void*));

struct PathTree {
  uint32_t (*alloc_low)(uint32_t size);
  uint32_t (*alloc_high)(uint32_t size);
  uint32_t (*release_low)(uint32_t position);
  void (*release_high)(uint32_t block, uint32_t size);
  PathSortFn sort;
  uint32_t root;
  uint32_t spare;
  uint8_t alloc_selector;    // non-zero: low end
  uint8_t compare_selector;  // non-zero: case-sensitive
  uint32_t next_id;
  uint32_t initial_state;
  uint32_t node_count;
};

// Replaces state bits 1 to 3 by the action's; 0x8001001B or 0x8001001C
// (logged) for an action the state forbids.
EngineError component_set_state(uint32_t* state, uint32_t action);
// 2 removed, 1 added, 3 updated, 0 unchanged, -1 neither old nor new.
int32_t node_state_class(uint32_t state);

EngineError path_tree_create_root(PathTree* t);
// The node of `path` below `start`, or 0. With create, missing nodes are
// made (the last one with `data`); 0 when RAM runs out. An empty component
// ends the walk at the node reached; a component of PATH_COMPONENT_UNITS
// units or more is refused (0).
uint32_t path_tree_find(PathTree* t, uint32_t start, const uint16_t* path);
uint32_t path_tree_find_or_create(PathTree* t, uint32_t start, const uint16_t* path, uint32_t data, bool create);
uint32_t path_tree_child_count(uint32_t node);
// Depth first: pre, the children while each answers 0, then post.
using PathVisitFn = EngineError (*)(PathTree* t, uint32_t node, void* context);
EngineError path_tree_walk(PathTree* t, uint32_t node, PathVisitFn pre, PathVisitFn post, void* context,
                           uint32_t scratch_size);
// Nodes of the subtree whose state & mask equals value; -1 when the walk fails.
int32_t path_tree_count(PathTree* t, uint32_t node, uint32_t mask, uint32_t value);
// A NUL-terminated copy of n units from the tree's allocator, 0 when none.
uint32_t path_tree_copy_name(PathTree* t, const uint16_t* units, uint32_t n);

// Sorts a node's children by name with the tree's sort routine.
EngineError path_tree_sort_children(PathTree* t, uint32_t node);
// Post order: a node with children none of which is in the new image
// leaves the new image too.
EngineError path_tree_prune_new(PathTree* t, uint32_t node);
// Equal names (case-sensitive) and equal child lists, recursively.
bool path_tree_equal(uint32_t a, uint32_t b);

// A first-in first-out queue of 32-bit values beside the tree.
constexpr uint32_t PATH_QUEUE_GROWTH = 10000;
struct PathQueue {
  uint32_t (*alloc)(uint32_t size);
  uint32_t items;     // engine address
  uint32_t capacity;
  uint32_t head, tail;
  uint32_t largest;   // most entries ever held
};
EngineError path_queue_push(PathQueue* q, uint32_t value);
bool path_queue_pop(PathQueue* q, uint32_t* out);
