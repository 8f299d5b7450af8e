// PartitionUpdater and the FOTA path: the partition's one component delta
// applied in place by the image-update core.
#include <stddef.h>

#include "agent/fatal_hooks.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/file_items.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/image/calc_sig.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/installer/handlers.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"

namespace {

// Positions in the delta header are counted in 32-bit words: word 16, for example, is the four
// bytes from offset 64.
constexpr uint32_t kHeaderWords = 22;
constexpr uint32_t kFlags2Word = 9;
constexpr uint32_t kNumBuffersWord = 6;
constexpr uint32_t kSectorSizeWord = 14;
constexpr uint32_t kRamNeededWord = 16;
constexpr uint32_t kEstimateSlack = 4096;

// Clamps instead of truncating: 0x10000 * 0x10000 becomes 0xFFFFFFFF, where a plain cast would
// give 0.
uint32_t saturate(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The partition's one item: 0 with *out null when it has none.
EngineError the_one_item(PartitionUpdater* u, FileItem** out) {
  *out = nullptr;
  // The range is half open, [first, end), so a single item has end - first equal to 1.
  int32_t first = -1, end = -1;
  if (!file_items_equal_range(&u->context->items, static_cast<int32_t>(u->partition_index()), &first, &end, 0))
    return ENGINE_OK;
  if (end - first > 1) {
    VN_ERROR(ENGINE_ERR_FOTA_DELTA_COUNT, "Found more than one delta for FOTA partition 0x%x\n", u->partition_index());
    return ENGINE_ERR_FOTA_DELTA_COUNT;
  }
  *out = file_items_at(&u->context->items, first);
  return ENGINE_OK;
}

}  // namespace

// Steps back from the entry to the record that contains it. This holds only while entry points at
// the entry member of a PartitionHandlerRecord; a separate copy of the entry would lead to
// unrelated memory.
PartitionHandlerRecord* PartitionUpdater::record() const {
  return reinterpret_cast<PartitionHandlerRecord*>(reinterpret_cast<uint8_t*>(entry) -
                                                   offsetof(PartitionHandlerRecord, entry));
}

uint32_t PartitionUpdater::partition_index() const { return record()->index; }

EngineError PartitionUpdater::init(FsUpdateContext* c, UpdatePartitionEntry* e, UpdateHelper* h) {
  context = c;
  entry = e;
  update_helper = h;
  uint32_t backup = 0, ram = 0;
  // The estimate reads the context's items and finds the partition index through entry, so both
  // fields must be set before this call. The two needs are stored only when it succeeds.
  EngineError err = partition_updater_estimate(this, &backup, &ram);
  if (err != ENGINE_OK) return err;
  backup_needed = backup;
  ram_needed = ram;
  return ENGINE_OK;
}

EngineError PartitionUpdater::scout() { return partition_updater_scout_items(this); }
uint32_t PartitionUpdater::backup_needed_bytes() { return backup_needed; }
EngineError PartitionUpdater::item_begin(FileItem*, uint8_t*) { fatal_unimplemented_method(); }
EngineError PartitionUpdater::item_end(FileItem*) { fatal_unimplemented_method(); }
EngineError PartitionUpdater::preprocess() { fatal_unimplemented_method(); }
EngineError PartitionUpdater::check_feasibility(FsUpdateContext*, uint32_t*) { fatal_unimplemented_method(); }
EngineError PartitionUpdater::update(FileItemVector*) { fatal_unimplemented_method(); }
uint32_t PartitionUpdater::needs_recovery() { return 1; }
EngineError PartitionUpdater::attach_recovery(RecoveryManager*) { return ENGINE_OK; }
// Leaves *sig unwritten. partition_updater_scout_items starts it at 0 and compares it with the
// item's old signature, so an updater with real signatures has to override this.
EngineError PartitionUpdater::verify_item(FileItem*, uint32_t*) { return ENGINE_OK; }

// Scouting takes the same route as update(); only the operation handed to the image core differs.
EngineError FotaPartitionUpdater::scout() { return fota_updater_run(this, INSTALLER_OP_ONLY_SCOUT); }

EngineError FotaPartitionUpdater::item_begin(FileItem*, uint8_t* skip) {
  *skip = 0;
  return ENGINE_OK;
}

EngineError FotaPartitionUpdater::item_end(FileItem*) { return ENGINE_OK; }
EngineError FotaPartitionUpdater::preprocess() { return ENGINE_OK; }

EngineError FotaPartitionUpdater::check_feasibility(FsUpdateContext*, uint32_t*) {
  FileItem* item = nullptr;
  EngineError err = the_one_item(this, &item);
  // Without an item err is ENGINE_OK, so a partition with nothing to update counts as feasible.
  if (err != ENGINE_OK || item == nullptr) return err;
  const uint32_t index = partition_index();
  const uint32_t room = entry->size >= entry->start ? entry->size - entry->start : 0;
  if (item->new_size > room) {
    VN_ERROR(ENGINE_ERR_NO_FLASH_SPACE,
             "Not enough flash space to perform update on FOTA partition 0x%x. Partition size 0x%x, needed 0x%x\n",
             index, room, item->new_size);
    return ENGINE_ERR_NO_FLASH_SPACE;
  }
  const RegionAllocator& r = QDPIGlobalResources::mal;
  // Measures the gap as it is now. Whatever is allocated between this check and the update reduces
  // what the image core gets.
  const uint32_t free_ram = r.curr_finish - r.curr_start;
  if (ram_needed > free_ram) {
    VN_ERROR(ENGINE_ERR_NO_RAM_FOR_UPDATE,
             "Not enough RAM to perform update on FOTA partition 0x%x, Available RAM 0x%x, needed 0x%x\n", index,
             free_ram, ram_needed);
    return ENGINE_ERR_NO_RAM_FOR_UPDATE;
  }
  // The backup space is NumBuff sectors: with a sector size of 0x20000 and 4 buffers it is 0x80000
  // bytes, and a need of exactly that much still passes.
  const uint32_t backup_room = saturate(uint64_t{entry->sector_size} * NumBuff);
  if (backup_needed > backup_room) {
    VN_ERROR(ENGINE_ERR_NO_BACKUP_FOR_UPDATE,
             "Not enough backup to perform the update on FOTA partition or 0x%x, needed 0x%x, available 0x%x\n "
             "This might be caused due to erroneous (too small) sector size\n",
             index, backup_needed, backup_room);
    return ENGINE_ERR_NO_BACKUP_FOR_UPDATE;
  }
  return ENGINE_OK;
}

EngineError FotaPartitionUpdater::update(FileItemVector*) { return fota_updater_run(this, context->op); }

EngineError FotaPartitionUpdater::verify_item(FileItem* item, uint32_t* sig) {
  if (item->action != 3 && item->action != 0) {
    VN_ERROR(ENGINE_ERR_FOTA_ACTION, "Cannot install or remove FOTA partition\n");
    return ENGINE_ERR_FOTA_ACTION;
  }
  return backup_range_sig(item->order_a, item->old_size, entry->sector_size, sig);
}

// Runs the partition's delta through the image core, for the scout and for the update alike. The
// header is read and checked first, so a delta that cannot be read or is refused never reaches the
// core.
EngineError fota_updater_run(PartitionUpdater* u, uint32_t op) {
  FileItem* item = nullptr;
  EngineError err = the_one_item(u, &item);
  if (err != ENGINE_OK) return err;
  if (item == nullptr) {
    // A partition that a relevant component names but whose record the
    // merge did not take would otherwise end as a success with its image
    // untouched.
    if (u->record()->entry.has_delta) {
      VN_ERROR(ENGINE_ERR_COMPONENT_HEADER, "No delta merged for FOTA partition 0x%x\n", u->partition_index());
      return ENGINE_ERR_COMPONENT_HEADER;
    }
    return ENGINE_OK;
  }
  // Only the low two bits select the action here, so higher bits in the field do not stop the
  // update.
  if ((item->action & 3) != RECORD_ACTION_UPDATE) return ENGINE_OK;
  // These are globals that fota_updater_run sets for each item and does not restore, so they keep
  // the values of the last item run.
  PortVariant = PORT_VARIANT_SERVED;
  DeltaBaseOffset = item->delta_offset;
  uint32_t header[kHeaderWords];
  err = partition_updater_read_header(u, item->delta_offset, header);
  if (err != ENGINE_OK) return err;
  if (header[kFlags2Word] & 0x8) return ENGINE_ERR_FOTA_FLAGS2;
  progress_step(&ProgressRecord, item->new_size);
  uint32_t kept = u->context->recovery->backup_in_use();
  // Backup blocks still in use by recovery are taken off the count: with NumBuff 8 and 3 kept, the
  // core gets 5. If as many or more are kept the count is 0 rather than a wrapped difference.
  uint32_t count = kept < NumBuff ? NumBuff - kept : 0;
  const RegionAllocator& r = QDPIGlobalResources::mal;
  return fota_run_image_update(u->entry->start, u->entry->size, r.curr_start, r.curr_finish - r.curr_start, 0, 0,
                               BackupBlockList, count, op);
}

EngineError fota_run_image_update(uint32_t image_start, uint32_t image_size, uint32_t ram_start, uint32_t,
                                  uint32_t internal_start, uint32_t internal_size, const uint32_t* bckbuffer,
                                  uint32_t num_buff, uint32_t op) {
  // The core works in the free gap between the installer's two ends, with
  // no resume point given.
  const uint32_t resume[3] = {0, 0, 0};
  // The size of the RAM is taken from the allocator again and the caller's value is ignored, so
  // ram_start has to be curr_start for the two to describe the same gap. The gap is lent without
  // being allocated: a block taken from this allocator while the core runs would overlap its work
  // area.
  const RegionAllocator& r = QDPIGlobalResources::mal;
  return update_image(PortUserData, image_start, image_size, ram_start, r.curr_finish - r.curr_start,
                      internal_start, internal_size, bckbuffer, num_buff, op, UPDATE_RESUME_BLOCK_SIZE, resume);
}

EngineError partition_updater_read_header(PartitionUpdater*, uint32_t delta_offset, uint32_t* words) {
  // The header is fetched as 88 raw bytes and decoded word by word, which makes the result
  // independent of the host's byte order and of the buffer's alignment.
  uint8_t raw[kHeaderWords * 4];
  EngineError err = delta_fetch(nullptr, raw, delta_offset, sizeof raw);
  if (err != ENGINE_OK) return err;
  for (uint32_t i = 0; i < kHeaderWords; ++i) words[i] = get_le32(raw + 4 * i);
  return ENGINE_OK;
}

// Decides whether an item's delta header counts towards the estimate. An update does; an add does
// unless its attributes say that it has no content; other actions and items flagged to go without
// checks do not.
EngineError file_item_needs_estimate(PartitionUpdater*, const FileItem* item, uint8_t* out_flag) {
  *out_flag = 0;
  if (item->flags & ITEM_FLAG_NO_CHECKS) return ENGINE_OK;
  if (item->action == RECORD_ACTION_ADD) {
    ItemData* attr = eng_ptr<ItemData>(item->new_attr);
    *out_flag = (attr == nullptr || attr->has_no_content() == 0) ? 1 : 0;
  } else if (item->action == RECORD_ACTION_UPDATE) {
    *out_flag = 1;
  }
  return ENGINE_OK;
}

// Works out the backup and RAM needs from the delta headers. Without items both are 0; with items
// the RAM need is at least kEstimateSlack, even if no header had to be read.
EngineError partition_updater_estimate(PartitionUpdater* u, uint32_t* out_backup, uint32_t* out_ram) {
  *out_backup = *out_ram = 0;
  int32_t first = -1, end = -1;
  if (!file_items_equal_range(&u->context->items, static_cast<int32_t>(u->partition_index()), &first, &end, 1))
    return ENGINE_OK;
  uint32_t backup = 0, ram = 0;
  for (int32_t i = first; i < end; ++i) {
    const FileItem* item = file_items_at(&u->context->items, i);
    uint8_t needed = 0;
    EngineError err = file_item_needs_estimate(u, item, &needed);
    if (err != ENGINE_OK) return err;
    if (!needed) continue;
    uint32_t h[kHeaderWords];
    err = partition_updater_read_header(u, item->delta_offset, h);
    if (err != ENGINE_OK) return err;
    // Products of package words saturate, so a hostile header asks for
    // more than any partition has instead of wrapping to a small need.
    uint32_t b = saturate(uint64_t{h[kNumBuffersWord]} * h[kSectorSizeWord]);
    // Keeps the largest need instead of the sum: items that need 0x20000 and 0x60000 bytes give
    // 0x60000.
    if (b > backup) backup = b;
    if (h[kRamNeededWord] > ram) ram = h[kRamNeededWord];
  }
  *out_backup = backup;
  *out_ram = saturate(uint64_t{ram} + kEstimateSlack);
  return ENGINE_OK;
}

// Compares the signature of each existing file with the one its delta expects, before anything is
// updated. A failing optional item is flagged as skipped and the loop goes on, while a required
// one ends the scout with an error.
EngineError partition_updater_scout_items(PartitionUpdater* u) {
  // Only a partition that starts from new is scouted. One being resumed may already hold updated
  // content, which would no longer match the old signatures.
  if (u->record()->resume_state != 0) return ENGINE_OK;
  int32_t first = -1, end = -1;
  if (!file_items_equal_range(&u->context->items, static_cast<int32_t>(u->partition_index()), &first, &end, 1))
    return ENGINE_OK;
  for (int32_t i = first; i < end; ++i) {
    FileItem* item = file_items_at(&u->context->items, i);
    // Progress is counted before the tests below, so items that are passed over still add their
    // size. ITEM_NONE stands for no size and must not be added.
    if (item->new_size != ITEM_NONE) progress_step(&ProgressRecord, item->new_size);
    // An added file has no old content to compare, so it is left out of the signature check.
    if ((item->action & 0x10) || (item->flags & ITEM_FLAG_NO_CHECKS) || (item->action & 3) == RECORD_ACTION_ADD)
      continue;
    const bool optional = item->flags & ITEM_FLAG_OPTIONAL;
    uint8_t skip = 0;
    if (u->item_begin(item, &skip) != ENGINE_OK && optional) {
      item->flags |= ITEM_FLAG_SKIPPED;
      continue;
    }
    if (skip) {
      if (u->item_end(item) != ENGINE_OK && optional) item->flags |= ITEM_FLAG_SKIPPED;
      continue;
    }
    uint32_t sig = 0;
    EngineError err = u->verify_item(item, &sig);
    if (err != ENGINE_OK) {
      if (!optional) return err;
      item->flags |= ITEM_FLAG_SKIPPED;
      continue;
    }
    if (sig == item->old_sig) continue;
    if (optional) {
      item->flags |= ITEM_FLAG_SKIPPED;
      continue;
    }
    // Neither signature is accepted for a required item, but the error tells content that already
    // equals the new version from content that matches neither.
    return sig == item->new_sig ? ENGINE_ERR_FILE_ALREADY_NEW : ENGINE_ERR_FILE_SIG_MISMATCH;
  }
  return ENGINE_OK;
}

// Computes one running signature over a range of the image, read piece by piece into a temporary
// buffer at the low end. A length of 0 reads nothing and gives the signature 0.
EngineError backup_range_sig(uint32_t address, uint32_t length, uint32_t block_size, uint32_t* out_sig) {
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t free = r.curr_finish > r.curr_start ? r.curr_finish - r.curr_start : 0;
  if (free == 0) return ENGINE_ERR_NO_MEMORY;
  // One block is enough for the buffer, and a smaller gap is used whole. The gap is a multiple of
  // 4, so a block size below it still fits after rounding. A block_size of 0 means no block limit.
  uint32_t size = block_size && block_size < free ? block_size : free;
  uint32_t buffer = region_allocate(&r, size);
  if (buffer == 0) return ENGINE_ERR_NO_MEMORY;
  uint32_t sig = 0;
  // 64-bit positions let a range end exactly at 0x100000000; in 32 bits that end would be 0 and
  // the loop would read nothing.
  uint64_t pos = address;
  const uint64_t end = uint64_t{address} + length;
  if (end > 0x100000000ull) return ENGINE_ERR_CORRUPT_DATA;  // sizes come from the package
  while (pos < end) {
    uint64_t n = end - pos;
    if (block_size) {
      // Cuts each read at the next block boundary. From 0x1100 with length 0x2000 and blocks of
      // 0x1000, the reads are 0xF00, 0x1000 and 0x100 bytes, provided the buffer holds a full
      // block.
      uint64_t to_boundary = block_size - pos % block_size;
      if (n > to_boundary) n = to_boundary;
    }
    if (n > size) n = size;
    EngineError err = port_io_read_image(eng_ptr<uint8_t>(buffer), static_cast<uint32_t>(pos), static_cast<uint32_t>(n));
    if (err != ENGINE_OK) return err;
    // The previous result is passed in as the start value, so the order of the pieces matters and
    // the signature covers the whole range.
    sig = calc_sig(sig, eng_ptr<uint8_t>(buffer), static_cast<uint32_t>(n));
    pos += n;
  }
  // buffer was curr_start before the allocation, so going back to it frees exactly this buffer, as
  // nothing else is allocated here in between.
  region_release_start(&r, buffer);
  *out_sig = sig;
  return ENGINE_OK;
}
