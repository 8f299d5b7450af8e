// FileItem: the 120-byte record of one file or image of a run, and the
// run's FileItemVector, kept sorted by one of five keys. Object and path
// fields are 32-bit engine addresses, so the record has its size on both
// builds.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

constexpr uint32_t ITEM_NONE = 0xFFFFFFFFu;

// Item flags (the record's flag word ORed with the merge's own bits).
constexpr uint32_t ITEM_FLAG_TEMP_DIR = 0x100;
constexpr uint32_t ITEM_FLAG_MOVED = 0x200;
constexpr uint32_t ITEM_FLAG_OPTIONAL = 0x1000;
constexpr uint32_t ITEM_FLAG_SKIPPED = 0x4000;
constexpr uint32_t ITEM_FLAG_ATTR_NO_CONTENT = 0x8000;
constexpr uint32_t ITEM_FLAG_ATTR_CHANGED = 0x20000;
constexpr uint32_t ITEM_FLAG_NO_CHECKS = 0x40000;
constexpr uint32_t ITEM_FLAG_CARRIED = 0x80000;

constexpr uint32_t ITEM_ACTION_NEW = 0x10;  // not yet filled by the merge

struct FileItem {
  int32_t partition;
  uint32_t id;
  uint32_t order_a;
  uint32_t order_b;
  uint32_t word5;
  uint32_t word6;
  uint32_t word7;
  uint32_t old_size;
  uint32_t new_size;
  uint32_t old_vsize;
  uint32_t new_vsize;
  uint32_t old_sig;
  uint32_t new_sig;
  uint32_t action;
  uint32_t word15;
  uint32_t order_c;
  uint32_t delta_offset;
  int32_t update_index;
  uint32_t flags;
  uint32_t old_attr;  // ItemData objects, engine addresses (0: none)
  uint32_t new_attr;
  uint32_t old_blob;
  uint32_t new_blob;
  uint32_t old_path;  // UTF-16 strings, engine addresses (0: none)
  uint32_t new_path;
  uint32_t record_word18;
  uint32_t order_a_copy;
  uint32_t record_word21;
  uint32_t record_word22;
  uint32_t record_word23;
};
static_assert(sizeof(FileItem) == 120, "FileItem is 120 bytes");

struct FileItemVector {
  FileItem* base;
  int32_t count;
  uint32_t key;   // the sort key the items are in; 0: none
  uint32_t room;  // items the base holds
};

using ItemComparator = int32_t (*)(const void* a, const void* b);

// An item in its initial state.
void file_item_init(FileItem* item);
// Appends an initial item; null when the vector is full.
FileItem* file_items_append(FileItemVector* v);
FileItem* file_items_at(FileItemVector* v, int32_t i);
// 0 for keys 1 to 5, ENGINE_ERR_SORT_KEY for any other.
EngineError file_items_comparator(uint32_t key, ItemComparator* out);
// Stable; without force nothing when already in `key`.
EngineError file_items_sort(FileItemVector* v, uint32_t key, bool force);
// The partition's items [first, end): answers 1, or 0 with both -1.
uint32_t file_items_equal_range(FileItemVector* v, int32_t partition, int32_t* first, int32_t* end, uint32_t key);
// 0 and the item, or ENGINE_ERR_ITEM_NOT_FOUND and null.
EngineError file_items_find(FileItemVector* v, int32_t partition, uint32_t id, FileItem** out);
int32_t file_items_first_of_type(FileItemVector* v, int32_t partition);
EngineError file_item_prepare_merge(FileItem* item);

const void* bsearch_exact(const void* key, const void* base, uint32_t count, uint32_t size, ItemComparator cmp);
const void* bsearch_floor(const void* key, const void* base, uint32_t count, uint32_t size, ItemComparator cmp);
