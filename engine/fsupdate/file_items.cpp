/*
 * Keeps a run's items in a caller-supplied array of fixed room, and sorts and searches them there
 * without allocating. Callers append items, fill them and then sort or look up; the lookups sort
 * first when the vector's key shows another order. That stored key is the only record of the
 * order, so code that appends items or edits sort fields must force the next sort. A sort moves
 * items, which makes earlier indexes and item pointers stale.
 */
#include "engine/fsupdate/file_items.h"

#include "board/platform/mem_ops.h"

namespace {

// Subtracts modulo 2^32 and reads the result as signed: diff(3, 5) is -2. The sign gives the order
// only while the values lie less than 2^31 apart.
int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

const FileItem* as_item(const void* p) { return static_cast<const FileItem*>(p); }

int32_t by_partition(const FileItem* a, const FileItem* b) {
  return diff(static_cast<uint32_t>(a->partition), static_cast<uint32_t>(b->partition));
}

// Ascending by difference with ITEM_NONE after every other value.
int32_t none_last(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  // diff alone would put ITEM_NONE first: 0xFFFFFFFF - 5 reads as -6.
  if (a == ITEM_NONE) return 1;
  if (b == ITEM_NONE) return -1;
  return diff(a, b);
}

int32_t key1(const void* pa, const void* pb) {
  const FileItem *a = as_item(pa), *b = as_item(pb);
  if (int32_t d = by_partition(a, b)) return d;
  return a->id < b->id ? -1 : (a->id > b->id ? 1 : 0);
}

int32_t key2(const void* pa, const void* pb) {
  const FileItem *a = as_item(pa), *b = as_item(pb);
  if (int32_t d = by_partition(a, b)) return d;
  if (int32_t d = none_last(a->order_a, b->order_a)) return d;
  return diff(a->order_b, b->order_b);
}

// Descending by order_a, so 2, 7, ITEM_NONE sorts as 7, 2, ITEM_NONE. order_b decides, also
// descending, only between two items that both lack order_a.
int32_t key3(const void* pa, const void* pb) {
  const FileItem *a = as_item(pa), *b = as_item(pb);
  if (int32_t d = by_partition(a, b)) return d;
  if (a->order_a == ITEM_NONE && b->order_a == ITEM_NONE) return diff(b->order_b, a->order_b);
  if (a->order_a == ITEM_NONE) return 1;
  if (b->order_a == ITEM_NONE) return -1;
  return diff(b->order_a, a->order_a);
}

int32_t key4(const void* pa, const void* pb) {
  const FileItem *a = as_item(pa), *b = as_item(pb);
  if (int32_t d = by_partition(a, b)) return d;
  return diff(a->order_c, b->order_c);
}

int32_t key5(const void* pa, const void* pb) {
  const FileItem *a = as_item(pa), *b = as_item(pb);
  if (int32_t d = by_partition(a, b)) return d;
  return none_last(a->order_b, b->order_b);
}

// Binary insertion sort: stable, in place, no allocation, the same order on
// every build.
void insertion_sort(FileItem* base, int32_t count, ItemComparator cmp) {
  for (int32_t i = 1; i < count; ++i) {
    FileItem moving = base[i];
    int32_t lo = 0, hi = i;
    while (lo < hi) {
      int32_t mid = lo + (hi - lo) / 2;
      // An equal item sends the search to the right, so the moving item lands after its equals;
      // this is what keeps the sort stable.
      if (cmp(&moving, &base[mid]) < 0) hi = mid;
      else lo = mid + 1;
    }
    if (lo != i) {
      // Source and target can overlap, so this needs a move and not a plain copy. The item at i is
      // overwritten here, which is why it was saved in moving.
      mem_move(&base[lo + 1], &base[lo], static_cast<size_t>(i - lo) * sizeof(FileItem));
      base[lo] = moving;
    }
  }
}

}  // namespace

void file_item_init(FileItem* it) {
  // Clears the flags and the object and path addresses to 0, their value for none; the fields set
  // below need other starting values.
  mem_set(it, 0, sizeof(*it));
  it->action = ITEM_ACTION_NEW;
  it->partition = -1;
  it->id = it->order_a = it->order_b = it->word6 = it->word7 = ITEM_NONE;
  it->old_size = it->new_size = it->old_vsize = it->new_vsize = ITEM_NONE;
  it->old_sig = it->new_sig = it->order_c = it->delta_offset = ITEM_NONE;
  it->update_index = -1;
}

FileItem* file_items_append(FileItemVector* v) {
  if (v->count < 0 || static_cast<uint32_t>(v->count) >= v->room) return nullptr;
  FileItem* it = &v->base[v->count++];
  file_item_init(it);
  return it;
}

FileItem* file_items_at(FileItemVector* v, int32_t i) {
  if (i < 0 || i >= v->count) return nullptr;
  return &v->base[i];
}

EngineError file_items_comparator(uint32_t key, ItemComparator* out) {
  switch (key) {
    case 1: *out = key1; return ENGINE_OK;
    case 2: *out = key2; return ENGINE_OK;
    case 3: *out = key3; return ENGINE_OK;
    case 4: *out = key4; return ENGINE_OK;
    case 5: *out = key5; return ENGINE_OK;
    default: return ENGINE_ERR_SORT_KEY;
  }
}

EngineError file_items_sort(FileItemVector* v, uint32_t key, bool force) {
  if (!force && v->key == key) return ENGINE_OK;
  ItemComparator cmp = nullptr;
  EngineError err = file_items_comparator(key, &cmp);
  // A refused key leaves both the order and v->key as they were.
  if (err != ENGINE_OK) return err;
  insertion_sort(v->base, v->count, cmp);
  v->key = key;
  return ENGINE_OK;
}

uint32_t file_items_equal_range(FileItemVector* v, int32_t partition, int32_t* first, int32_t* end, uint32_t key) {
  file_items_sort(v, key, false);  // key 0 keeps the present order
  *first = *end = -1;
  int32_t lo = 0, hi = v->count, hit = -1;
  const uint32_t want = static_cast<uint32_t>(partition);
  while (hi > lo) {
    int32_t mid = lo + (hi - lo) / 2;
    uint32_t p = static_cast<uint32_t>(v->base[mid].partition);
    if (p < want) lo = mid + 1;
    else if (p > want) hi = mid;
    else {
      hit = mid;
      break;
    }
  }
  if (hit < 0) return 0;
  // The hit can be anywhere in the partition's run. With partitions 0, 1, 1, 1, 2 and 1 wanted,
  // the hit is 2, a steps back to 1, b forward to 3, and the range is [1, 4).
  int32_t a = hit, b = hit;
  while (a > 0 && v->base[a - 1].partition == partition) --a;
  while (b + 1 < v->count && v->base[b + 1].partition == partition) ++b;
  *first = a;
  *end = b + 1;
  return 1;
}

EngineError file_items_find(FileItemVector* v, int32_t partition, uint32_t id, FileItem** out) {
  file_items_sort(v, 1, false);
  FileItem probe;
  file_item_init(&probe);
  probe.partition = partition;
  probe.id = id;
  const void* hit = bsearch_exact(&probe, v->base, static_cast<uint32_t>(v->count < 0 ? 0 : v->count),
                                  sizeof(FileItem), key1);
  *out = const_cast<FileItem*>(static_cast<const FileItem*>(hit));
  return hit ? ENGINE_OK : ENGINE_ERR_ITEM_NOT_FOUND;
}

int32_t file_items_first_of_type(FileItemVector* v, int32_t partition) {
  // Order 3 is left alone, so the first match is then the one with the highest order_a; otherwise
  // order 2 makes it the lowest.
  if (v->key != 3) file_items_sort(v, 2, false);
  for (int32_t i = 0; i < v->count; ++i)
    if (v->base[i].partition == partition && (v->base[i].action & 3) == 1) return i;
  return -1;
}

// Makes the new state start as the old one. Attributes and blob are engine addresses, so both
// sides then name the same objects.
EngineError file_item_prepare_merge(FileItem* it) {
  it->new_size = it->old_size;
  it->new_vsize = it->old_vsize;
  it->new_attr = it->old_attr;
  it->new_blob = it->old_blob;
  return ENGINE_OK;
}

const void* bsearch_exact(const void* key, const void* base, uint32_t count, uint32_t size, ItemComparator cmp) {
  if (count == 0 || size == 0) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(base);
  uint32_t lo = 0, hi = count;
  while (hi > lo) {
    uint32_t mid = lo + (hi - lo) / 2;
    int32_t c = cmp(key, b + mid * size);
    if (c == 0) return b + mid * size;
    if (c > 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

// Finds the greatest element not above the key: over 10, 20, 30 a key of 25 gives 20, 35 gives 30
// and 5 gives null. Among duplicates the match may be any of them.
const void* bsearch_floor(const void* key, const void* base, uint32_t count, uint32_t size, ItemComparator cmp) {
  if (count == 0 || size == 0) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(base);
  uint32_t lo = 0, hi = count;
  while (hi > lo) {
    uint32_t mid = lo + (hi - lo) / 2;
    int32_t c = cmp(key, b + mid * size);
    if (c == 0) return b + mid * size;
    if (mid + 1 < count) {
      int32_t d = cmp(key, b + (mid + 1) * size);
      if (d == 0) return b + (mid + 1) * size;
      if (c > 0 && d < 0) return b + mid * size;
      if (c > 0) {
        lo = mid + 1;
        continue;
      }
    } else if (c > 0) {
      return b + mid * size;
    }
    hi = mid;
  }
  return nullptr;
}
