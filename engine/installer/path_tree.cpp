/*
 * Builds and queries a tree of path components whose nodes link to each other by 32-bit engine
 * addresses, with 0 ending a chain. A path is split at slashes and backslashes, and a component is
 * matched among the children of the node reached so far or, on request, appended there. Counting
 * and pruning are visitors run by one recursive walk, which stops at the first error. Memory and
 * sorting come from function pointers in the tree, so these and both selectors must be set
 * beforehand. The queue at the end shares no state with the tree.
 */
#include "engine/installer/path_tree.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/wstr.h"

namespace {

PathNode* node_at(uint32_t a) { return eng_ptr<PathNode>(a); }

// The selector also picks the matching release routine, so it must not change between an
// allocation and its release.
uint32_t tree_alloc(PathTree* t, uint32_t size) {
  return t->alloc_selector ? t->alloc_low(size) : t->alloc_high(size);
}

bool is_separator(uint16_t u) { return u == 0x2F || u == 0x5C; }

int32_t compare(const PathTree* t, const uint16_t* a, const uint16_t* b) {
  return t->compare_selector ? wstr_cmp(a, b) : wstr_casecmp(a, b);
}

// Returns 0 when either allocation fails. The id and the node count advance only after both
// succeed, so a failed call leaves no gap in the ids.
uint32_t new_node(PathTree* t, const uint16_t* name, uint32_t units, uint32_t data) {
  uint32_t a = tree_alloc(t, sizeof(PathNode));
  if (a == 0) return 0;
  uint32_t n = path_tree_copy_name(t, name, units);
  if (n == 0) return 0;
  PathNode* node = node_at(a);
  node->first_child = node->next_sibling = 0;
  node->id = t->next_id++;
  node->state = t->initial_state;
  node->name = n;
  node->data = data;
  t->node_count++;
  return a;
}

// Walks to the last sibling so that children keep their creation order. The child must arrive with
// next_sibling 0, as new_node leaves it.
void append_child(uint32_t parent, uint32_t child) {
  PathNode* p = node_at(parent);
  p->state |= NODE_HAS_CHILDREN;
  if (p->first_child == 0) {
    p->first_child = child;
    return;
  }
  uint32_t c = p->first_child;
  while (node_at(c)->next_sibling) c = node_at(c)->next_sibling;
  node_at(c)->next_sibling = child;
}

struct CountContext {
  uint32_t mask, value;
  int32_t count;
};

EngineError count_visit(PathTree*, uint32_t node, void* ctx) {
  CountContext* c = static_cast<CountContext*>(ctx);
  if ((node_at(node)->state & c->mask) == c->value) ++c->count;
  return ENGINE_OK;
}

}  // namespace

EngineError component_set_state(uint32_t* state, uint32_t action) {
  const uint32_t s = *state;
  uint32_t bits = 0;
  switch (action) {
    case 0:
      bits = 0x6;
      break;
    case 1:
    case 2:
      if (s & NODE_BLOCKED) {
        VN_ERROR(ENGINE_ERR_REMOVED_TWICE, "Component can be removed only once\n");
        return ENGINE_ERR_REMOVED_TWICE;
      }
      // A component already changed becomes 0xE under either action. For example, 0x7 with action
      // 1 gives 0xD, which node_state_class calls added; action 2 on that gives 0xF, which it
      // calls updated.
      bits = (s & NODE_CHANGED) ? 0xE : (action == 1 ? 0xC : 0xA);
      break;
    case 3:
      if (s & (NODE_CHANGED | NODE_BLOCKED)) {
        VN_ERROR(ENGINE_ERR_UPDATED_TWICE, "Component can be updated only once\n");
        return ENGINE_ERR_UPDATED_TWICE;
      }
      bits = 0xE;
      break;
    default:
      bits = 0;
      break;
  }
  *state = (s & ~0xEu) | bits;
  return ENGINE_OK;
}

// Of the patterns component_set_state writes, 0xC gives 1, 0xA gives 2, 0xE gives 3 and 0x6 gives
// 0.
int32_t node_state_class(uint32_t state) {
  const bool in_old = state & NODE_IN_OLD, in_new = state & NODE_IN_NEW;
  if (in_old && !in_new) return 2;
  if (in_new && !in_old) return 1;
  if (in_old && in_new) return (state & NODE_CHANGED) ? 3 : 0;
  return -1;
}

uint32_t path_tree_copy_name(PathTree* t, const uint16_t* units, uint32_t n) {
  uint32_t a = tree_alloc(t, 2 * (n + 1));
  if (a == 0) return 0;
  uint16_t* s = eng_ptr<uint16_t>(a);
  for (uint32_t i = 0; i < n; ++i) s[i] = units[i];
  s[n] = 0;
  return a;
}

// The root's empty name does not get in the way of lookups, because a search begins with the
// children of its start node.
EngineError path_tree_create_root(PathTree* t) {
  const uint16_t empty = 0;
  uint32_t root = new_node(t, &empty, 0, 0);
  if (root == 0) return ENGINE_ERR_NO_MEMORY;
  t->root = root;
  return ENGINE_OK;
}

uint32_t path_tree_find(PathTree* t, uint32_t start, const uint16_t* path) {
  return path_tree_find_or_create(t, start, path, 0, false);
}

// With start 0 there are no children to search, so a created first component becomes the tree's
// root. Nodes made before a later failure stay in the tree.
uint32_t path_tree_find_or_create(PathTree* t, uint32_t start, const uint16_t* path, uint32_t data, bool create) {
  uint16_t component[PATH_COMPONENT_UNITS + 1];
  uint32_t node = start;
  const uint16_t* p = path;
  for (;;) {
    uint32_t n = 0;
    while (p[n] && !is_separator(p[n])) {
      // Exactly 2048 units still pass, since the buffer keeps one more for the terminator.
      if (n >= PATH_COMPONENT_UNITS) return 0;  // longer than the component buffer
      component[n] = p[n];
      ++n;
    }
    component[n] = 0;
    // So a leading separator returns start itself, and "a//b" stops at a.
    if (n == 0) return node;  // end of the path, or an empty component
    // One trailing separator does not hide the last component: in "a/b/" the unit after b's
    // separator is the terminator, so b still gets the data.
    const bool last = p[n] == 0 || p[n + 1] == 0;
    uint32_t child = node ? node_at(node)->first_child : 0;
    while (child && compare(t, eng_ptr<uint16_t>(node_at(child)->name), component) != 0)
      child = node_at(child)->next_sibling;
    if (child == 0) {
      if (!create) return 0;
      child = new_node(t, component, n, last ? data : 0);
      if (child == 0) return 0;
      if (node) append_child(node, child);
      else t->root = child;
    }
    node = child;
    p += n;
    if (*p == 0) return node;
    ++p;  // the separator
  }
}

uint32_t path_tree_child_count(uint32_t node) {
  uint32_t n = 0;
  for (uint32_t c = node_at(node)->first_child; c; c = node_at(c)->next_sibling) ++n;
  return n;
}

// Scratch is taken once, for the outermost node, and given back even when a visitor fails.
// Recursion goes as deep as the tree. The next sibling is read after a child's visit, so a visitor
// must leave that link usable.
EngineError path_tree_walk(PathTree* t, uint32_t node, PathVisitFn pre, PathVisitFn post, void* context,
                           uint32_t scratch_size) {
  uint32_t scratch = 0;
  if (scratch_size) {
    scratch = tree_alloc(t, scratch_size);
    if (scratch == 0) return ENGINE_ERR_NO_MEMORY;
  }
  EngineError err = pre ? pre(t, node, context) : ENGINE_OK;
  for (uint32_t c = node_at(node)->first_child; err == ENGINE_OK && c; c = node_at(c)->next_sibling)
    err = path_tree_walk(t, c, pre, post, context, 0);
  if (err == ENGINE_OK && post) err = post(t, node, context);
  if (scratch) {
    if (t->alloc_selector) t->release_low(scratch);
    else t->release_high(scratch, scratch_size);
  }
  return err;
}

// The start node counts too. Mask 0x6 with value 0x2, for example, counts nodes in the old image
// but not in the new.
int32_t path_tree_count(PathTree* t, uint32_t node, uint32_t mask, uint32_t value) {
  CountContext c{mask, value, 0};
  if (path_tree_walk(t, node, count_visit, nullptr, &c, 0) != ENGINE_OK) return -1;
  return c.count;
}

namespace {

int32_t by_name_cased(const void* a, const void* b) {
  return wstr_cmp(eng_ptr<uint16_t>(node_at(*static_cast<const uint32_t*>(a))->name),
                  eng_ptr<uint16_t>(node_at(*static_cast<const uint32_t*>(b))->name));
}

int32_t by_name_folded(const void* a, const void* b) {
  return wstr_casecmp(eng_ptr<uint16_t>(node_at(*static_cast<const uint32_t*>(a))->name),
                      eng_ptr<uint16_t>(node_at(*static_cast<const uint32_t*>(b))->name));
}

// Runs after the children, so a cleared bit climbs: if a folder's only child loses NODE_IN_NEW,
// the folder loses it next. Leaves keep their state.
EngineError prune_visit(PathTree*, uint32_t node, void*) {
  PathNode* n = node_at(node);
  if (n->first_child == 0) return ENGINE_OK;
  for (uint32_t c = n->first_child; c; c = node_at(c)->next_sibling)
    if (node_at(c)->state & NODE_IN_NEW) return ENGINE_OK;
  n->state &= ~NODE_IN_NEW;
  return ENGINE_OK;
}

}  // namespace

EngineError path_tree_sort_children(PathTree* t, uint32_t node) {
  const uint32_t n = path_tree_child_count(node);
  if (n < 2) return ENGINE_OK;
  uint32_t a = tree_alloc(t, 4 * n);
  if (a == 0) return ENGINE_ERR_NO_MEMORY;
  uint32_t* children = eng_ptr<uint32_t>(a);
  uint32_t i = 0;
  for (uint32_t c = node_at(node)->first_child; c; c = node_at(c)->next_sibling) children[i++] = c;
  t->sort(children, n, 4, t->compare_selector ? by_name_cased : by_name_folded);
  node_at(node)->first_child = children[0];
  for (i = 0; i + 1 < n; ++i) node_at(children[i])->next_sibling = children[i + 1];
  // The node sorted last may have had a sibling before; its old link would close a loop.
  node_at(children[n - 1])->next_sibling = 0;
  if (t->alloc_selector) t->release_low(a);
  else t->release_high(a, 4 * n);
  return ENGINE_OK;
}

EngineError path_tree_prune_new(PathTree* t, uint32_t node) {
  return path_tree_walk(t, node, nullptr, prune_visit, nullptr, 0);
}

// Children are compared in list order, so the same names linked in a different order count as
// unequal. The compare selector has no say here.
bool path_tree_equal(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return a == b;
  if (wstr_cmp(eng_ptr<uint16_t>(node_at(a)->name), eng_ptr<uint16_t>(node_at(b)->name)) != 0) return false;
  uint32_t x = node_at(a)->first_child, y = node_at(b)->first_child;
  for (; x && y; x = node_at(x)->next_sibling, y = node_at(y)->next_sibling)
    if (!path_tree_equal(x, y)) return false;
  return x == 0 && y == 0;
}

EngineError path_queue_push(PathQueue* q, uint32_t value) {
  if (q->tail == q->capacity) {
    if (q->head > 0) {
      // Move the unread entries to the front before growing.
      uint32_t* items = eng_ptr<uint32_t>(q->items);
      mem_move(items, items + q->head, 4 * (q->tail - q->head));
      q->tail -= q->head;
      q->head = 0;
    } else {
      // Keeps the byte size, four times the new capacity, within 32 bits.
      if (q->capacity > 0x3FFFFFFFu - PATH_QUEUE_GROWTH) return ENGINE_ERR_NO_MEMORY;
      uint32_t bigger = q->alloc(4 * (q->capacity + PATH_QUEUE_GROWTH));
      if (bigger == 0) return ENGINE_ERR_NO_MEMORY;
      // On the first push of an empty queue items is 0, so there is nothing to copy.
      if (q->items) mem_copy(eng_ptr<uint32_t>(bigger), eng_ptr<uint32_t>(q->items), 4 * q->tail);
      q->items = bigger;
      q->capacity += PATH_QUEUE_GROWTH;
    }
  }
  eng_ptr<uint32_t>(q->items)[q->tail++] = value;
  if (q->tail - q->head > q->largest) q->largest = q->tail - q->head;
  return ENGINE_OK;
}

bool path_queue_pop(PathQueue* q, uint32_t* out) {
  if (q->head == q->tail) return false;
  *out = eng_ptr<uint32_t>(q->items)[q->head++];
  return true;
}
