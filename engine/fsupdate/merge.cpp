// The merge: what the partitions hold and what the package's file records
// change, as one FileItem per file or image.
#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/handlers.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"
#include "engine/installer/wstr.h"

namespace {

// Builds the run's item list by laying the package's file records over what each partition reports
// to hold. fsu_merge_files drives it: it sets up the handlers, reserves the item array, lets the
// handlers collect their files, then passes each selected record through fsu_process_item, which
// gets an item from the handler, fills it in fsu_check_item and tests for path clashes. Memory
// comes from one shared region: scratch is taken at the low end and dropped by going back to a
// mark, while the item array and the final path strings stay at the high end. An error ends the
// merge at once, without dropping scratch.
RegionAllocator& imal() { return QDPIGlobalResources::mal; }

EngineError no_ram(uint32_t bytes) {
  VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocate RAM. Requested - 0x%x bytes\n", bytes);
  return ENGINE_ERR_NO_MEMORY;
}

// 2 x units, refused when it does not fit 32 bits.
bool units_bytes(uint32_t units, uint32_t* bytes) {
  // The limit leaves space for the extra unit callers add: 0x7FFFFFFE units give 0xFFFFFFFC bytes,
  // and 2 more still fit. One unit more would make the sum wrap to 0.
  if (units > 0x7FFFFFFEu) return false;
  *bytes = 2 * units;
  return true;
}

uint16_t* item_path(uint32_t address) { return eng_ptr<uint16_t>(address); }

}  // namespace

// Must run before fsu_count_items and the collecting loop, since both call into the handlers. Only
// the record at resume_index gets is_resume_partition set to 1.
EngineError fsu_open_partitions(FsUpdateContext* c) {
  for (int32_t i = 0; i < c->count; ++i) {
    PartitionHandlerRecord& r = c->records[i];
    if (!r.entry.has_delta) continue;
    EngineError err = call_handler_init(&r, c->mode);
    if (err != ENGINE_OK) return err;
    r.handler->is_resume_partition = (i == c->resume_index) ? 1 : 0;
  }
  return ENGINE_OK;
}

// Sizes and reserves the item array. The total is the package's ADD records plus, for each
// partition with a delta, either the files its handler lists or its records in the package: 3
// additions, 10 listed files and 4 package records give room for 17. Only base and room are set
// here, and the total also becomes the progress step count.
EngineError fsu_count_items(FsUpdateContext* c, DpReader* reader, uint32_t* out_total) {
  uint32_t additions = 0;
  EngineError err = dp_count_actions(reader, RECORD_ACTION_ADD, &additions);
  if (err != ENGINE_OK) return err;
  const uint32_t n = static_cast<uint32_t>(c->count);
  const uint32_t mark = imal().curr_start;
  // With no partitions nothing is allocated. The current low end stands in as the address, so that
  // 0 keeps meaning a failed allocation.
  uint32_t listed = n ? region_allocate(&imal(), n * 4) : imal().curr_start;
  uint32_t packaged = listed ? (n ? region_allocate(&imal(), n * 4) : imal().curr_start) : 0;
  if (listed == 0 || packaged == 0) return no_ram(n * 8);
  uint32_t* listed_counts = eng_ptr<uint32_t>(listed);
  uint32_t* package_counts = eng_ptr<uint32_t>(packaged);
  mem_set(listed_counts, 0, n * 4);
  mem_set(package_counts, 0, n * 4);
  bool need_package = false;
  for (uint32_t i = 0; i < n; ++i) {
    PartitionHandlerRecord& r = c->records[i];
    if (!r.entry.has_delta) continue;
    if (r.handler->lists_files()) {
      err = r.handler->count_files(&listed_counts[i]);
      if (err != ENGINE_OK) return err;
    } else {
      need_package = true;
    }
  }
  // The package is scanned once for all partitions, and only if at least one handler cannot list
  // its own files.
  if (need_package) {
    err = dp_count_partition_records(reader, package_counts, n, c->records);
    if (err != ENGINE_OK) return err;
  }
  // Summed in 64 bits so that large 32-bit counts are not cut off before the size check below.
  uint64_t total = additions;
  for (uint32_t i = 0; i < n; ++i) {
    PartitionHandlerRecord& r = c->records[i];
    if (!r.entry.has_delta) continue;
    total += r.handler->lists_files() ? listed_counts[i] : package_counts[i];
  }
  // The count arrays are no longer read, so their space goes back before the item array is taken
  // from the other end.
  region_release_start(&imal(), mark);
  // The counts come from the package: the room must fit 32-bit sizes.
  const uint64_t bytes = total * sizeof(FileItem);
  // The true size does not fit the 32-bit log argument, so the largest value is reported instead.
  if (bytes > 0xFFFFFFFCu) return no_ram(0xFFFFFFFFu);
  uint32_t base = region_allocate_from_end(&imal(), static_cast<uint32_t>(bytes));
  // A total of 0 is valid: an address of 0 is a failure only when bytes were asked for.
  if (base == 0 && bytes != 0) return no_ram(static_cast<uint32_t>(bytes));
  c->items.base = eng_ptr<FileItem>(base);
  c->items.room = static_cast<uint32_t>(total);
  *out_total = static_cast<uint32_t>(total);
  return ENGINE_OK;
}

// Turns the record's packed attributes into objects through the partition's attribute handler. One
// buffer serves both in turn, so it has the larger size: 40 and 64 bytes share 64. If both sizes
// are 0 the outputs stay untouched, so the caller has to preset them.
EngineError fsu_item_attributes(FsUpdateContext* c, const FileRecordHead* head, uint32_t index,
                                uint32_t* out_position, uint32_t* out_old, uint32_t* out_new) {
  const uint32_t a1 = head->words[FR_ATTR1_SIZE], a2 = head->words[FR_ATTR2_SIZE];
  const uint32_t size = a1 > a2 ? a1 : a2;
  if (size == 0) return ENGINE_OK;
  uint32_t buffer = region_allocate(&imal(), size);
  if (buffer == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocate RAM for file attributes. Requested - 0x%x bytes\n", size);
    return ENGINE_ERR_NO_MEMORY;
  }
  ItemDataHandler* h = c->records[index].attributes;
  EngineError err = ENGINE_OK;
  // The new attributes go first and the high end is noted right after them. Releasing back to that
  // position later drops what the old attributes took there and keeps the new object, so the two
  // steps must not be swapped.
  if (a2) {
    file_record_copy_attr2(head, eng_ptr<uint32_t>(buffer));
    if ((err = h->apply(eng_ptr<uint8_t>(buffer), a2, out_new)) != ENGINE_OK) return err;
  }
  *out_position = imal().curr_finish;
  if (a1) {
    file_record_copy_attr1(head, eng_ptr<uint32_t>(buffer));
    if ((err = h->apply(eng_ptr<uint8_t>(buffer), a1, out_old)) != ENGINE_OK) return err;
  }
  region_release_start(&imal(), buffer);
  return ENGINE_OK;
}

// Works like fsu_item_attributes, but a blob of 2 bytes or less is not decoded and its output
// stays as it was. Sizes 2 and 10 give a 10-byte buffer and only the new blob.
EngineError fsu_item_blobs(FsUpdateContext* c, const FileRecordHead* head, uint32_t index, uint32_t* out_old,
                           uint32_t* out_new) {
  const uint32_t x = head->words[FR_BLOB_X_SIZE], y = head->words[FR_BLOB_Y_SIZE];
  const uint32_t size = x > y ? x : y;
  if (size <= 1) return ENGINE_OK;
  uint32_t buffer = region_allocate(&imal(), size);
  if (buffer == 0) return no_ram(size);
  ItemDataHandler* h = c->records[index].blobs;
  EngineError err = ENGINE_OK;
  if (x > 2) {
    file_record_copy_blob_x(head, eng_ptr<uint8_t>(buffer));
    if ((err = h->apply(eng_ptr<uint8_t>(buffer), x, out_old)) != ENGINE_OK) return err;
  }
  if (y > 2) {
    file_record_copy_blob_y(head, eng_ptr<uint8_t>(buffer));
    if ((err = h->apply(eng_ptr<uint8_t>(buffer), y, out_new)) != ENGINE_OK) return err;
  }
  region_release_start(&imal(), buffer);
  return ENGINE_OK;
}

// Makes the full path of a raw record path and leaves it at the high end, where it outlives the
// scratch. An empty raw path gives address 0 and no error; fsu_check_item decides whether that is
// allowed for the action.
EngineError fsu_item_paths(FsUpdateContext* c, const PartitionHandlerRecord* r, uint32_t* out_path,
                           const uint16_t* raw, bool new_path) {
  *out_path = 0;
  if (wstr_empty(raw)) return ENGINE_OK;
  const UpdatePartitionEntry& e = r->entry;
  // The first match has to be at the very start, which makes this a prefix test: with text_a "/a",
  // "/a/f" passes and "/b/a" fails.
  if (e.text_a && e.fs_type != 11 && wstr_str(raw, e.text_a) != raw)
    return new_path ? ENGINE_ERR_NEW_PATH_OUTSIDE : ENGINE_ERR_OLD_PATH_OUTSIDE;
  const uint32_t mark = imal().curr_start;
  uint16_t* joined = nullptr;
  EngineError err = ENGINE_OK;
  // Old paths lie under the partition's own root, which is text_b for a self update. New paths do
  // too, unless kind is 0: then they go into a tree below temp_dir that repeats the mount path.
  if (!new_path) {
    err = path_join2(r->update_mode == UPDATE_MODE_SELF ? e.text_b : e.mount_path, raw, 0x2F, &joined);
  } else if (c->kind != 0) {
    err = path_join2(e.mount_path, raw, 0x2F, &joined);
  } else {
    err = path_join4(c->temp_dir, "/nip/updated", e.mount_path, raw, 0x2F, &joined);
  }
  if (err != ENGINE_OK) return err;
  const uint32_t units = wstr_len(joined) + 1;
  // The joined string sits in low-end scratch, so it is copied across before the mark is restored.
  // A path of 5 units takes 12 bytes with its terminator.
  uint32_t copy = region_allocate_from_end(&imal(), 2 * units);
  if (copy == 0) return no_ram(2 * units);
  wstr_cpy(eng_ptr<uint16_t>(copy), joined);
  region_release_start(&imal(), mark);
  *out_path = copy;
  return ENGINE_OK;
}

// Fills an item from its record after comparing the two. The order matters: old_size, old_vsize
// and action are read as the handler side left them, before the record's values are stored.
EngineError fsu_check_item(FsUpdateContext* c, FileItem* item, const FileRecordHead* head, uint32_t index,
                           uint32_t data_offset, int32_t update_index) {
  const uint32_t* w = head->words;
  const PartitionHandlerRecord& r = c->records[index];
  // Clears whatever flags the item had; the record's own flags are merged in further down.
  item->flags = 0;
  uint32_t position = 0, old_attr = 0;
  EngineError err = fsu_item_attributes(c, head, index, &position, &old_attr, &item->new_attr);
  if (err != ENGINE_OK) return err;
  ItemData* old_obj = eng_ptr<ItemData>(old_attr);
  ItemData* new_obj = eng_ptr<ItemData>(item->new_attr);
  // item->action is still the value from before this record, because the record's action is stored
  // later. Moving that store up would change this test.
  if (new_obj && (old_obj == nullptr || item->action == RECORD_ACTION_UPDATE || old_obj->equals(new_obj) == 0))
    item->flags |= ITEM_FLAG_ATTR_CHANGED;
  if (!(w[FR_FLAGS] & ITEM_FLAG_NO_CHECKS)) {
    if (old_obj && old_obj->has_no_content()) item->flags |= ITEM_FLAG_ATTR_NO_CONTENT;
    // Sizes are compared only for a file that should already exist with content, and not on a
    // recovery run. On a mismatch an optional item is marked as skipped, while any other item
    // stops the merge.
    if (!fsu_is_recovery_run(c) && w[FR_ACTION] != RECORD_ACTION_ADD && old_obj && old_obj->has_no_content() == 0) {
      if (w[FR_OLD_SIZE] != item->old_size) {
        if (w[FR_FLAGS] & ITEM_FLAG_OPTIONAL) {
          item->flags |= ITEM_FLAG_SKIPPED;
        } else {
          VN_ERROR(ENGINE_ERR_FILE_SIZE,
                   "File size indicated in delta does not match device actual size. Device size %x, delta size - "
                   "%x\n",
                   item->old_size, w[FR_OLD_SIZE]);
          return ENGINE_ERR_FILE_SIZE;
        }
      }
      if (w[FR_OLD_VSIZE] != item->old_vsize) {
        if (w[FR_FLAGS] & ITEM_FLAG_OPTIONAL) {
          item->flags |= ITEM_FLAG_SKIPPED;
        } else {
          VN_ERROR(ENGINE_ERR_FILE_VSIZE,
                   "File virtual size indicated in delta does not match device actual virtual size. Device size "
                   "%x, delta size - %x\n",
                   item->old_vsize, w[FR_OLD_VSIZE]);
          return ENGINE_ERR_FILE_VSIZE;
        }
      }
    }
    // The old attribute object is not used past this point. The release has to come before the
    // blobs and paths are made, as it would also drop anything taken from the high end in between.
    if (position) region_release_end(&imal(), position);
  }
  if (w[FR_FLAGS] & ITEM_FLAG_CARRIED) item->flags |= ITEM_FLAG_CARRIED;
  err = fsu_item_blobs(c, head, index, &item->old_blob, &item->new_blob);
  if (err != ENGINE_OK) return err;
  // An added item gets its partition here. Any other item must already belong to the partition the
  // record names.
  if (w[FR_ACTION] == RECORD_ACTION_ADD) {
    item->partition = static_cast<int32_t>(index);
  } else if (item->partition != static_cast<int32_t>(index)) {
    return ENGINE_ERR_ITEM_PARTITION;
  }
  item->new_size = w[FR_NEW_SIZE];
  item->new_vsize = w[FR_NEW_VSIZE];
  item->old_sig = w[FR_OLD_SIG];
  item->new_sig = w[FR_NEW_SIG];
  item->action = w[FR_ACTION];
  item->record_word18 = w[FR_CARRIED_18];
  item->record_word21 = w[FR_CARRIED_21];
  item->record_word22 = w[FR_CARRIED_22];
  item->record_word23 = w[FR_CARRIED_23];
  item->delta_offset = data_offset;
  if (w[FR_ACTION] == RECORD_ACTION_UPDATE) item->update_index = update_index;
  item->order_a_copy = item->order_a;
  // Merged with OR, so the flags set by the checks above survive.
  item->flags |= w[FR_FLAGS];
  if (r.handler->uses_paths() == 0) return ENGINE_OK;

  // Paths of file-system partitions.
  const uint32_t mark = imal().curr_start;
  uint32_t old_bytes = 0, new_bytes = 0;
  if (!units_bytes(w[FR_OLD_PATH_LEN], &old_bytes) || !units_bytes(w[FR_NEW_PATH_LEN], &new_bytes))
    return ENGINE_ERR_CORRUPT_DATA;
  uint32_t old_raw = region_allocate(&imal(), old_bytes + 2);
  uint32_t new_raw = old_raw ? region_allocate(&imal(), new_bytes + 2) : 0;
  if (new_raw == 0) return no_ram(old_bytes + new_bytes);
  uint16_t* op = eng_ptr<uint16_t>(old_raw);
  uint16_t* np = eng_ptr<uint16_t>(new_raw);
  op[0] = np[0] = 0;
  if ((err = file_record_copy_old_path(head, op)) != ENGINE_OK) return err;
  if ((err = file_record_copy_new_path(head, np)) != ENGINE_OK) return err;
  if ((err = fsu_item_paths(c, &r, &item->old_path, op, false)) != ENGINE_OK) return err;
  // Mode decides whether case counts: "A.txt" and "a.txt" are the same path in mode 0 and a move
  // in mode 1.
  const bool same = (c->mode ? wstr_cmp(op, np) : wstr_casecmp(op, np)) == 0;
  if (same && c->kind != 0) {
    // Both fields now share one string, so changing it in place through one changes the other.
    item->new_path = item->old_path;
  } else {
    if ((err = fsu_item_paths(c, &r, &item->new_path, np, true)) != ENGINE_OK) return err;
    // A differing path means a move only if the file exists before and after. A moved file with
    // new attributes is marked as changed even when they equal the old ones.
    const uint32_t type = item->action & 3;
    if (!same && type != RECORD_ACTION_ADD && type != RECORD_ACTION_REMOVE) {
      item->flags |= ITEM_FLAG_MOVED;
      if (item->new_attr) item->flags |= ITEM_FLAG_ATTR_CHANGED;
    }
    if (c->kind == 0) item->flags |= ITEM_FLAG_TEMP_DIR;
  }
  region_release_start(&imal(), mark);
  // Only an addition may lack an old path, and only a removal may lack a new one.
  if ((item->old_path == 0 && item->action != RECORD_ACTION_ADD) ||
      (item->new_path == 0 && item->action != RECORD_ACTION_REMOVE)) {
    VN_ERROR(ENGINE_ERR_EMPTY_PATH, "Unexpected empty path in delta\n");
    return ENGINE_ERR_EMPTY_PATH;
  }
  return ENGINE_OK;
}

// Looks for other items of the same partition at the same path, taking the new path for additions
// and the old one otherwise. One match is allowed if one item frees the path and the other fills
// it: a removal with an addition, or a moved update with an addition, such as "/a" moved to "/b"
// while a new "/a" is added. A second match is an error even if each pair alone would pass.
EngineError fsu_check_duplicate(FsUpdateContext* c, const FileItem* item) {
  auto effective = [](const FileItem* it) {
    return item_path(it->action == RECORD_ACTION_ADD ? it->new_path : it->old_path);
  };
  const uint16_t* mine = effective(item);
  if (mine == nullptr) return ENGINE_OK;
  int matches = 0;
  for (int32_t i = 0; i < c->items.count; ++i) {
    const FileItem* other = &c->items.base[i];
    if (other == item || other->partition != item->partition) continue;
    const uint16_t* theirs = effective(other);
    if (theirs == nullptr || wstr_cmp(mine, theirs) != 0) continue;
    if (++matches > 1) return ENGINE_ERR_DUPLICATE_ITEM_AGAIN;
    const uint32_t a = item->action & 3, b = other->action & 3;
    if ((a == RECORD_ACTION_REMOVE && b == RECORD_ACTION_ADD) || (a == RECORD_ACTION_ADD && b == RECORD_ACTION_REMOVE))
      continue;
    if (a == RECORD_ACTION_UPDATE && b == RECORD_ACTION_ADD && (item->flags & ITEM_FLAG_MOVED)) continue;
    if (b == RECORD_ACTION_UPDATE && a == RECORD_ACTION_ADD && (other->flags & ITEM_FLAG_MOVED)) continue;
    return ENGINE_ERR_DUPLICATE_ITEM;
  }
  return ENGINE_OK;
}

// Takes one package record to a finished item. The handler gets the raw path that identifies the
// file: the new one for an addition, the old one otherwise.
EngineError fsu_process_item(FsUpdateContext* c, const FileRecordHead* head, uint32_t data_offset, uint32_t index,
                             int32_t update_index) {
  const uint32_t* w = head->words;
  uint32_t old_bytes = 0, new_bytes = 0;
  if (!units_bytes(w[FR_OLD_PATH_LEN], &old_bytes) || !units_bytes(w[FR_NEW_PATH_LEN], &new_bytes))
    return ENGINE_ERR_CORRUPT_DATA;
  const uint32_t mark = imal().curr_start;
  // One unit more than the record holds, so an empty path reads as "".
  uint32_t old_buf = region_allocate(&imal(), old_bytes + 2);
  uint32_t new_buf = old_buf ? region_allocate(&imal(), new_bytes + 2) : 0;
  if (new_buf == 0) return no_ram(old_buf ? new_bytes : old_bytes);
  uint16_t* old_path = eng_ptr<uint16_t>(old_buf);
  uint16_t* new_path = eng_ptr<uint16_t>(new_buf);
  old_path[0] = new_path[0] = 0;
  EngineError err = file_record_copy_old_path(head, old_path);
  if (err == ENGINE_OK) err = file_record_copy_new_path(head, new_path);
  if (err != ENGINE_OK) return err;
  PartitionHandlerRecord& r = c->records[index];
  FileItem* item = nullptr;
  uint32_t id = 0;
  err = call_handler_add_item(&r, &c->items, w[FR_ACTION] == RECORD_ACTION_ADD ? new_path : old_path, head, &id,
                              &item, fsu_is_recovery_run(c) ? 1 : 0);
  if (err != ENGINE_OK) return err;
  // The handler may return only an id, in which case the item is looked up by partition and id.
  if (item == nullptr) {
    err = file_items_find(&c->items, static_cast<int32_t>(index), id, &item);
    if (err != ENGINE_OK) return err;
  }
  err = fsu_check_item(c, item, head, index, data_offset, update_index);
  if (err != ENGINE_OK) return err;
  // Has to follow fsu_check_item, which sets the action, paths and flags this test reads.
  if (r.handler->uses_paths() && (err = fsu_check_duplicate(c, item)) != ENGINE_OK) return err;
  region_release_start(&imal(), mark);
  return ENGINE_OK;
}

// Adds to total_work without resetting it. Items whose new size is ITEM_NONE are left out.
EngineError fsu_sum_work(FsUpdateContext* c) {
  for (int32_t i = 0; i < c->items.count; ++i)
    if (c->items.base[i].new_size != ITEM_NONE) c->total_work += c->items.base[i].new_size;
  return ENGINE_OK;
}

EngineError fsu_merge_files(FsUpdateContext* c) {
  DpReader reader{};
  EngineError err = dp_open(&reader, c->id_list, c->id_count, c->kind);
  if (err != ENGINE_OK) return err;
  if ((err = fsu_open_partitions(c)) != ENGINE_OK) return err;
  uint32_t total = 0;
  if ((err = fsu_count_items(c, &reader, &total)) != ENGINE_OK) return err;
  // Partitions before the resume point are not collected, though fsu_count_items made room for
  // them too.
  for (int32_t i = c->resume_index; i < c->count; ++i) {
    PartitionHandlerRecord& r = c->records[i];
    if (r.entry.has_delta && (err = r.handler->collect_files(&c->items)) != ENGINE_OK) return err;
  }
  // The merge fills the first 25 units of progress when only scouting and the first 5 otherwise,
  // with one step for each record read below.
  err = progress_set_range(&ProgressRecord, 0, c->op == INSTALLER_OP_ONLY_SCOUT ? 25 : 5, total);
  if (err != ENGINE_OK) return err;
  for (int32_t i = 0; i < c->items.count; ++i) file_item_prepare_merge(&c->items.base[i]);
  file_items_sort(&c->items, 1, true);

  FileRecordHead head{};
  uint32_t data_offset = 0;
  // Starts at -1 so that the first UPDATE record gets index 0. It counts before the filters, so
  // skipped records use up numbers: after an unselected UPDATE, the next one gets 1.
  int32_t updates = -1;
  err = dp_first_component(&reader, &head, &data_offset);
  while (err == ENGINE_OK) {
    progress_step(&ProgressRecord, 1);
    if (head.words[FR_ACTION] == RECORD_ACTION_UPDATE) ++updates;
    // Only the low 16 bits are matched against the filter: 0x00020005 is tested as 5.
    if (fsu_partition_selected(c, head.words[FR_PARTITION_NUMBER] & 0xFFFF)) {
      uint32_t index = 0;
      if ((err = partition_index_by_name(&head, c->records, static_cast<uint32_t>(c->count), &index)) != ENGINE_OK)
        return err;
      // Records for partitions before the resume point are passed over: with resume_index 2, index
      // 1 is dropped and 2 is processed.
      if (static_cast<int32_t>(index) >= c->resume_index) {
        err = fsu_process_item(c, &head, data_offset, index, updates);
        if (err != ENGINE_OK) return err;
      }
    }
    err = dp_next_component(&reader, &head, &data_offset);
  }
  // Running out of records is the one normal way to leave the loop; any other code is a read
  // failure.
  if (err != ENGINE_ERR_END_OF_ITEMS) return err;
  // Runs once all records are merged and before the work is summed, so new sizes changed here
  // still count.
  for (int32_t i = c->resume_index; i < c->count; ++i) {
    PartitionHandlerRecord& r = c->records[i];
    if (r.entry.has_delta && (err = call_handler_slot11(&r, &c->items)) != ENGINE_OK) return err;
  }
  if ((err = fsu_sum_work(c)) != ENGINE_OK) return err;
  // Sorted again because processing the records can add items after the first sort.
  file_items_sort(&c->items, 1, true);
  return ENGINE_OK;
}
