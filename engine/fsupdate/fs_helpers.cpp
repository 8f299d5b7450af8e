// Routines of the file-system update that nothing in this system calls.
#include "engine/fsupdate/fs_helpers.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/handlers.h"
#include "engine/installer/installer_alloc.h"
#include "engine/installer/mal.h"
#include "engine/installer/wstr.h"

void path_bytes_to_slashes(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

EngineError wstr_split_block(const uint16_t* block, uint32_t n, const uint16_t*** out_array) {
  // Keeps the byte count passed to the allocator from wrapping 32 bits.
  if (n > 0xFFFFFFFFu / sizeof(const uint16_t*)) return ENGINE_ERR_NO_MEMORY;
  uint32_t a = installer_alloc_high(n * static_cast<uint32_t>(sizeof(const uint16_t*)), alignof(const uint16_t*));
  // With n 0 an address of 0 is no failure, and the array may come out null.
  if (a == 0 && n) return ENGINE_ERR_NO_MEMORY;
  const uint16_t** array = eng_ptr<const uint16_t*>(a);
  const uint16_t* p = block;
  for (uint32_t i = 0; i < n; ++i) {
    // The array points into block and copies no text, so block must outlive it. The + 1 below
    // steps over each string's NUL to the next string.
    array[i] = p;
    p += wstr_len(p) + 1;
  }
  *out_array = array;
  return ENGINE_OK;
}

namespace {
const uint16_t kPar0Name[] = {'p', 'a', 'r', '0', 0};
const uint16_t kRootPath[] = {'/', 0};
}  // namespace

EngineError fsu_fill_single_fs_params(DpReader* reader, UpdateParams* params, UpdatePartitionEntry* entry) {
  uint32_t sector = 0;
  for (uint32_t i = 0; i < reader->relevant_count; ++i) {
    uint32_t offset = 0;
    // Each header is read into reader->component over the one before, so whatever component the
    // caller had there is lost.
    EngineError err = dp_get_component(reader, i, &reader->component, &offset, nullptr, false);
    if (err != ENGINE_OK) return err;
    if (reader->component.words[8] > sector) sector = reader->component.words[8];
  }
  mem_set(entry, 0, sizeof *entry);
  entry->name = entry->name2 = kPar0Name;
  entry->mount_path = kRootPath;
  entry->sector_size = sector;
  entry->block_size = 0x10000;
  entry->size = 0x8000000;
  entry->kind = PARTITION_KIND_FILE_SYSTEM;
  entry->fs_type = 8;
  params->partition_count = 1;
  // params keeps a pointer to the caller's entry, so entry must live as long as params is used.
  params->partitions = entry;
  return ENGINE_OK;
}

EngineError fsu_item_accept_path(const FileItem* item, const uint16_t* path) {
  ItemData* objects[2] = {eng_ptr<ItemData>(item->old_attr), eng_ptr<ItemData>(item->new_attr)};
  // Stops at the first refusal, old attributes before new; an item with neither object accepts any
  // path.
  for (ItemData* o : objects)
    if (o && o->accept_path(path) != ENGINE_OK) return ENGINE_ERR_RECORD_REFUSED;
  return ENGINE_OK;
}

uint32_t fsu_count_delta_partitions(const FsUpdateContext* c) {
  uint32_t n = 0;
  for (int32_t i = 0; i < c->count; ++i) n += c->records[i].entry.has_delta != 0;
  return n;
}
