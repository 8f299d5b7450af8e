// PartitionHandler and the FOTA partition handler.
#include "agent/fatal_hooks.h"
#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/file_items.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/handlers.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

namespace {

// The path tree calls these adapters through function pointers that take no allocator, so each one
// names the installer's allocator itself. Tree nodes therefore share one gap with the other users
// of QDPIGlobalResources::mal.
uint32_t tree_alloc_low(uint32_t size) { return region_allocate(&QDPIGlobalResources::mal, size); }
uint32_t tree_alloc_high(uint32_t size) { return region_allocate_from_end(&QDPIGlobalResources::mal, size); }
uint32_t tree_release_low(uint32_t position) { return region_release_start(&QDPIGlobalResources::mal, position); }
// The position to go back to is the block's end: a 10-byte block at 0x1FF4 ends at 0x1FF4 + 12 =
// 0x2000, which was curr_finish before it was taken. Releasing an older high block also frees the
// ones taken after it.
void tree_release_high(uint32_t block, uint32_t size) {
  region_release_end(&QDPIGlobalResources::mal, block + ((size + 3u) & ~3u));
}

// A plain insertion sort over elements of any size, swapping byte by byte.
void tree_sort(void* base, uint32_t count, uint32_t size, int32_t (*cmp)(const void*, const void*)) {
  uint8_t* b = static_cast<uint8_t*>(base);
  for (uint32_t i = 1; i < count; ++i) {
    // Element i moves down past larger neighbours until it fits. Swapping only on a strictly
    // positive compare keeps equal elements in their order. With 3, 1, 2 the first pass gives 1,
    // 3, 2 and the second 1, 2, 3.
    for (uint32_t j = i; j > 0 && cmp(b + (j - 1) * size, b + j * size) > 0; --j) {
      for (uint32_t k = 0; k < size; ++k) {
        uint8_t t = b[(j - 1) * size + k];
        b[(j - 1) * size + k] = b[j * size + k];
        b[j * size + k] = t;
      }
    }
  }
}

// Asking for the count comes first because that call also loads the table on first use; the table
// pointers are read only after it has succeeded.
EngineError table_get(PartitionHandler* h, bool b, uint32_t table, uint32_t index, uint32_t* out) {
  uint32_t count = 0;
  EngineError err = b ? h->table_b_count(&count) : h->table_a_count(&count);
  if (err != ENGINE_OK) return err;
  // Entries are [0, count): the count itself is one past the last.
  if (index >= count || table > 1) {
    VN_ERROR(ENGINE_ERR_INDEX_BOUND, "(Internal) 0x%x > 0x%x", index, count);
    return ENGINE_ERR_INDEX_BOUND;
  }
  uint32_t* t = b ? h->table_b[table] : h->table_a[table];
  if (t == nullptr) return ENGINE_ERR_INDEX_BOUND;
  *out = t[index];
  return ENGINE_OK;
}

}  // namespace

// Keeps pointers to the record and to the entry inside it, so the record must stay in place while
// the handler is in use. No table is loaded here: the cleared valid flags make the first count
// call do it.
EngineError PartitionHandler::init(PartitionHandlerRecord* rec, uint32_t sector_size, uint32_t index,
                                   int32_t device, uint32_t start, uint32_t size, uint32_t word6, uint8_t mode) {
  record = rec;
  entry = &rec->entry;
  entry_sector_size = sector_size;
  partition_index = static_cast<int32_t>(index);
  device_index = device;
  entry_start = start;
  entry_size = size;
  entry_word6 = word6;
  tree.alloc_low = tree_alloc_low;
  tree.alloc_high = tree_alloc_high;
  tree.release_low = tree_release_low;
  tree.release_high = tree_release_high;
  tree.sort = tree_sort;
  tree.alloc_selector = 0;
  tree.compare_selector = mode;
  tree.initial_state = NODE_IN_OLD | NODE_IN_NEW;
  table_a_valid = 0;
  table_b_valid = 0;
  return ENGINE_OK;
}

// Applies one file record to the path tree. A known path takes any action, while an unknown one
// can only be added. *out_item stays null unless the action is an add, since the other actions
// change only the node's state.
EngineError PartitionHandler::add_item(FileItemVector* items, const uint16_t* path, const FileRecordHead* head,
                                       uint32_t* out_id, FileItem** out_item, uint8_t) {
  *out_item = nullptr;
  if (tree.root == 0) {
    EngineError err = path_tree_create_root(&tree);
    if (err != ENGINE_OK) return err;
  }
  const uint32_t action = head->words[FR_ACTION];
  uint32_t node = path_tree_find(&tree, tree.root, path);
  if (node == 0) {
    // Removing a path that is not in the tree has its own error code and answers ITEM_NONE, so the
    // caller can tell it from a bad action.
    if (action == RECORD_ACTION_REMOVE) {
      *out_id = ITEM_NONE;
      return ENGINE_ERR_PATH_REMOVED_ABSENT;
    }
    if (action != RECORD_ACTION_ADD) return ENGINE_ERR_PATH_ACTION;
    node = path_tree_find_or_create(&tree, tree.root, path, 0, true);
    if (node == 0) return ENGINE_ERR_NO_PATH_NODE;
  }
  PathNode* n = eng_ptr<PathNode>(node);
  if (action == RECORD_ACTION_ADD) {
    FileItem* item = file_items_append(items);
    // The append has no room for another item, which counts as bad package data rather than as
    // lack of memory.
    if (item == nullptr) return ENGINE_ERR_CORRUPT_DATA;
    item->partition = partition_index;
    item->id = n->id;
    *out_item = item;
  }
  *out_id = n->id;
  // The class has to be read before component_set_state overwrites the state, as the check below
  // judges the state the path had before this record. When it fails, the new state and an appended
  // item stay in place.
  int32_t cls = node_state_class(n->state);
  component_set_state(&n->state, action);
  if (cls != 0) return ENGINE_ERR_PATH_STATE;
  return item_added(node, head);
}

// Hook that add_item calls last, once the node's state is set. Its answer becomes the result of
// add_item, so an override can still refuse the record.
EngineError PartitionHandler::item_added(uint32_t, const FileRecordHead*) { return ENGINE_OK; }
// Defaults that end in fatal_unimplemented_method mark the steps a concrete handler has to supply;
// FotaPartitionHandler defines each of them.
EngineError PartitionHandler::count_files(uint32_t*) { fatal_unimplemented_method(); }
EngineError PartitionHandler::collect_files(FileItemVector*) { fatal_unimplemented_method(); }
EngineError PartitionHandler::dir_update(FileItemVector*, uint32_t, RecoveryManager*) {
  fatal_unimplemented_method();
}
EngineError PartitionHandler::finish_resumed(uint32_t) { return ENGINE_OK; }
EngineError PartitionHandler::slot7() { fatal_unimplemented_method(); }
uint32_t PartitionHandler::lists_files() { return 1; }
uint32_t PartitionHandler::uses_paths() { return 0; }
uint32_t PartitionHandler::slot10() { return 1; }
EngineError PartitionHandler::merge_done(FileItemVector*) { return ENGINE_OK; }
EngineError PartitionHandler::load_table_a() { fatal_unimplemented_method(); }
EngineError PartitionHandler::load_table_b() { fatal_unimplemented_method(); }

// Loads the table on the first call and answers from the stored count afterwards. The flag is set
// only after a successful load, so a failed load is tried again on the next call.
EngineError PartitionHandler::table_a_count(uint32_t* out) {
  if (!table_a_valid) {
    EngineError err = load_table_a();
    if (err != ENGINE_OK) return err;
    table_a_valid = 1;
  }
  *out = table_a_count_value;
  return ENGINE_OK;
}

EngineError PartitionHandler::table_b_count(uint32_t* out) {
  if (!table_b_valid) {
    EngineError err = load_table_b();
    if (err != ENGINE_OK) return err;
    table_b_valid = 1;
  }
  *out = table_b_count_value;
  return ENGINE_OK;
}

EngineError PartitionHandler::table_a_get(uint32_t table, uint32_t index, uint32_t* out) {
  return table_get(this, false, table, index, out);
}

EngineError PartitionHandler::table_b_get(uint32_t table, uint32_t index, uint32_t* out) {
  return table_get(this, true, table, index, out);
}

EngineError FotaPartitionHandler::init(PartitionHandlerRecord* rec, uint32_t sector_size, uint32_t index,
                                       int32_t device, uint32_t start, uint32_t size, uint32_t word6, uint8_t mode) {
  EngineError err = PartitionHandler::init(rec, sector_size, index, device, start, size, word6, mode);
  if (err == ENGINE_OK) one_delta_taken = 0;
  return err;
}

// Takes the partition's single delta without using the path tree. The checks run before the
// append, so a refused record adds no item.
EngineError FotaPartitionHandler::add_item(FileItemVector* items, const uint16_t*, const FileRecordHead* head,
                                           uint32_t*, FileItem** out_item, uint8_t) {
  if (one_delta_taken) {
    VN_ERROR(ENGINE_ERR_FOTA_DELTA_COUNT, "FOTA partition can have at most one delta for an update\n");
    return ENGINE_ERR_FOTA_DELTA_COUNT;
  }
  const uint32_t action = head->words[FR_ACTION];
  if (action != RECORD_ACTION_UPDATE && action != 0) {
    VN_ERROR(ENGINE_ERR_FOTA_ACTION, "Only update delta is allowed for FOTA partition\n");
    return ENGINE_ERR_FOTA_ACTION;
  }
  FileItem* item = file_items_append(items);
  if (item == nullptr) return ENGINE_ERR_CORRUPT_DATA;  // more records than the package counted
  item->partition = partition_index;
  // There is no path node to take an id from, so the id is fixed at 0.
  item->id = 0;
  item->old_size = head->words[FR_OLD_SIZE];
  // order_a carries the start of the partition's image; FotaPartitionUpdater::verify_item later
  // reads old_size bytes from there for the signature.
  item->order_a = entry->start;
  *out_item = item;
  // Set only after the item is filled in, so a record refused above does not use up the one place.
  one_delta_taken = 1;
  return ENGINE_OK;
}

// This partition has no files to list and no tables to load, so these steps succeed without doing
// anything. What the arguments point to is left untouched, so a caller has to initialise it
// beforehand.
EngineError FotaPartitionHandler::count_files(uint32_t*) { return ENGINE_OK; }
EngineError FotaPartitionHandler::collect_files(FileItemVector*) { return ENGINE_OK; }
EngineError FotaPartitionHandler::dir_update(FileItemVector*, uint32_t, RecoveryManager*) { return ENGINE_OK; }
EngineError FotaPartitionHandler::slot7() { return ENGINE_OK; }
uint32_t FotaPartitionHandler::lists_files() { return 0; }
uint32_t FotaPartitionHandler::uses_paths() { return 0; }
EngineError FotaPartitionHandler::load_table_a() { return ENGINE_OK; }
EngineError FotaPartitionHandler::load_table_b() { return ENGINE_OK; }
