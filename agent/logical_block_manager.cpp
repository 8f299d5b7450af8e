#include "agent/logical_block_manager.h"

#include "agent/zlib_checksums.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/mem_ops.h"
#include "board/platform/le_bytes.h"

namespace {

constexpr uint32_t PAGES_PER_BLOCK = 64;

// Metadata field offsets (little-endian u32 unless noted).
constexpr uint32_t MD_MAGIC = 0;  // 16 bytes, no NUL
constexpr uint32_t MD_CHECKSUM = 16;
constexpr uint32_t MD_VERSION = 20;
constexpr uint32_t MD_SEQUENCE = 24;
constexpr uint32_t MD_NAME = 28;  // 16 bytes, NUL-padded
constexpr uint32_t MD_START_BLOCK = 44;
constexpr uint32_t MD_MAP = 48;
constexpr uint32_t MD_MAPPED_COUNT = 32816;
constexpr uint32_t MD_BLOCKS_NEEDED = 32820;
constexpr uint32_t MD_TARGET_SIZE = 32824;
constexpr uint32_t MD_SLOT0 = 32828;
constexpr uint32_t MD_PENDING_INDEX = 32836;
constexpr uint32_t MD_PENDING_BLOCK = 32840;
constexpr uint32_t MD_CARRIED_BLOCK = 32844;
constexpr uint32_t MD_PENDING_STATE = 32848;

constexpr char LBM_MAGIC[16] = {'L', 'O', 'G', 'I', 'C', 'A', 'L', 'B', 'L', 'O', 'C', 'K', 'M', 'A', 'N', 'A'};
constexpr uint32_t STATE_PROGRAM = 0;
constexpr uint32_t STATE_RELOCATE = 1;

struct LbmState {
  const RawPartition* backup;  // image_backup
  uint8_t* md;                 // metadata, LBM_METADATA_SIZE bytes
  uint8_t* scratch;            // 4 x B
  uint32_t current_copy;       // LBM_NONE, 0 or 1
  uint32_t copy_block[2];      // image_backup block of each copy
  bool open;
};

LbmState lbm;

uint32_t md_get(uint32_t off) { return get_le32(lbm.md + off); }
void md_put(uint32_t off, uint32_t v) { put_le32(lbm.md + off, v); }
uint32_t map_get(uint32_t i) { return md_get(MD_MAP + 4 * i); }
void map_put(uint32_t i, uint32_t block) { md_put(MD_MAP + 4 * i, block); }
uint32_t slot_block(uint32_t slot) { return md_get(MD_SLOT0 + 4 * slot); }

bool names_equal(const uint8_t* md_name, const char* name) {
  for (uint32_t i = 0; i < 16; i++) {
    const char c = i < 15 ? name[i] : '\0';
    if (static_cast<char>(md_name[i]) != c) return false;
    if (c == '\0') return true;
  }
  return true;
}

bool is_amss_fs(const RawPartition* p) { return str_compare(p->name, "amss_fs") == 0; }

uint32_t partition_end(const RawPartition* p) { return p->first_block + p->block_count; }

bool block_in(const RawPartition* p, uint32_t block) {
  return block >= p->first_block && block < partition_end(p);
}

// Bytes of logical block k that belong to the image: B, except for
// "amss_fs", whose blocks behind the target size are never programmed.
uint32_t logical_length(const RawPartition* p, uint32_t k) {
  const uint32_t b = nand_block_size();
  if (!is_amss_fs(p)) return b;
  const uint64_t target = md_get(MD_TARGET_SIZE);
  const uint64_t end = static_cast<uint64_t>(k + 1) * b;
  if (target >= end) return b;
  const uint64_t start = static_cast<uint64_t>(k) * b;
  return target > start ? static_cast<uint32_t>(target - start) : 0;
}

int32_t lbm_read_block(const RawPartition* p, uint8_t* buffer, uint32_t block, uint32_t offset, uint32_t length) {
  const uint32_t page_size = p->page_data_size;
  if (nand_is_bad_block(p, block)) return 0;
  uint8_t page_buf[2048];
  while (length > 0) {
    const uint32_t page = offset / page_size;
    const uint32_t in_page = offset % page_size;
    if (page >= PAGES_PER_BLOCK || page_size > sizeof page_buf) return 0;
    const uint32_t n = length < page_size - in_page ? length : page_size - in_page;
    const uint32_t abs_page = block * PAGES_PER_BLOCK + page;
    if (in_page == 0) {
      if (nand_read_page(p, buffer, abs_page, n) != NAND_OK) return 0;
    } else {
      if (nand_read_page(p, page_buf, abs_page, page_size) != NAND_OK) return 0;
      mem_copy(buffer, page_buf + in_page, n);
    }
    buffer += n;
    offset += n;
    length -= n;
  }
  return 1;
}

// Erase, then program page by page with read-back. 0; -2 the block is (or
// was just made) bad; -1 a failure that left the block unmarked.
int32_t lbm_program_block(const RawPartition* p, const uint8_t* data, uint32_t block, uint32_t length) {
  const uint32_t b = nand_block_size();
  if (length > b) return -1;
  const int32_t erased = nand_erase_or_retire(p, block);
  if (erased != 0) return erased;
  if (!data) return 0;
  const uint32_t page_size = p->page_data_size;
  for (uint32_t off = 0, page = 0; off < length; off += page_size, page++) {
    const uint32_t n = length - off < page_size ? length - off : page_size;
    if (nand_write_page_verified(p, data + off, block * PAGES_PER_BLOCK + page, n) != NAND_OK)
      return nand_mark_bad_block(p, block) == 0 ? -2 : -1;
  }
  return 0;
}

bool in_list(uint32_t block, const uint32_t* list, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (list[i] == block) return true;
  return false;
}

// Program data into the first usable block of image_backup from `start`
// that is not in the skip list; the block, or LBM_NONE.
uint32_t lbm_write_fresh_block(uint32_t start, const uint32_t* skip, uint32_t skip_count, const uint8_t* data,
                               uint32_t length) {
  const RawPartition* p = lbm.backup;
  for (uint32_t block = start; block < partition_end(p); block++) {
    if (in_list(block, skip, skip_count) || nand_is_bad_block(p, block)) continue;
    if (lbm_program_block(p, data, block, length) == 0) return block;
  }
  return LBM_NONE;
}

void lbm_seal() {
  md_put(MD_CHECKSUM, static_cast<uint32_t>(adler32(1, lbm.md + MD_VERSION, LBM_METADATA_SIZE - MD_VERSION)));
}

// The copies alternate, so the newest valid copy survives a cut during the
// write of the next one.
int32_t lbm_save() {
  md_put(MD_SEQUENCE, md_get(MD_SEQUENCE) + 1);
  lbm_seal();
  const uint32_t current_block = lbm.current_copy == LBM_NONE ? LBM_NONE : lbm.copy_block[lbm.current_copy];
  const uint32_t skip[3] = {slot_block(0), slot_block(1), current_block};
  const uint32_t block = lbm_write_fresh_block(lbm.backup->first_block, skip, 3, lbm.md, LBM_METADATA_SIZE);
  if (block == LBM_NONE) return 0;
  const uint32_t copy = lbm.current_copy == 0 ? 1 : 0;
  lbm.copy_block[copy] = block;
  lbm.current_copy = copy;
  return 1;
}

bool valid_copy(const uint8_t* buf) {
  if (mem_compare(buf + MD_MAGIC, LBM_MAGIC, 16) != 0) return false;
  return get_le32(buf + MD_CHECKSUM) ==
         static_cast<uint32_t>(adler32(1, buf + MD_VERSION, LBM_METADATA_SIZE - MD_VERSION));
}

// Loads the newer of the first two valid copies. *highest gets the highest
// sequence seen (0 when none), so a fresh start can outrank every old copy.
int32_t lbm_load(uint32_t* highest) {
  const RawPartition* p = lbm.backup;
  uint8_t* buf = lbm.scratch;
  uint32_t found = 0;
  uint32_t reads = 0;
  *highest = 0;
  for (uint32_t block = p->first_block; block < partition_end(p) && reads < 6 && found < 2; block++) {
    if (!lbm_read_block(p, buf, block, 0, LBM_METADATA_SIZE)) continue;
    reads++;
    if (!valid_copy(buf)) continue;
    const uint32_t seq = get_le32(buf + MD_SEQUENCE);
    if (seq > *highest) *highest = seq;
    if (found == 0 || seq > md_get(MD_SEQUENCE)) {
      mem_copy(lbm.md, buf, LBM_METADATA_SIZE);
      lbm.current_copy = found;
    }
    lbm.copy_block[found] = block;
    found++;
  }
  return found > 0 ? 1 : 0;
}

int32_t lbm_extend_map(const RawPartition* p, uint32_t index) {
  uint32_t count = md_get(MD_MAPPED_COUNT);
  if (count > index) return 1;
  if (index >= LBM_MAP_ENTRIES) return 0;
  uint32_t block = count == 0 ? p->first_block : map_get(count - 1) + 1;
  if (count == 0 && !block_in(p, block)) return 0;
  for (; block < partition_end(p) && count <= index; block++) {
    if (nand_is_bad_block(p, block)) continue;
    map_put(count++, block);
  }
  md_put(MD_MAPPED_COUNT, count);
  return lbm_save();
}

int32_t lbm_copy_to_block(const RawPartition* p, uint32_t from, uint32_t to, uint32_t length) {
  if (!lbm_read_block(p, lbm.scratch, from, 0, length)) return -1;
  return lbm_program_block(p, lbm.scratch, to, length);
}

bool room_to_drop_last(uint32_t count) {
  return count > 1 && count > md_get(MD_PENDING_INDEX) + 1 && md_get(MD_BLOCKS_NEEDED) <= count - 1;
}

// Moves logical blocks above the pending index one good block up, from the
// top down, saving after each move; a cut resumes at the recorded cursor.
int32_t lbm_shift_mappings(const RawPartition* p) {
  const uint32_t k = md_get(MD_PENDING_INDEX);
  for (;;) {
    const uint32_t c = md_get(MD_PENDING_BLOCK);
    const uint32_t carried = md_get(MD_CARRIED_BLOCK);
    if (c == k) break;
    if (c < k || c >= md_get(MD_MAPPED_COUNT) || !block_in(p, carried)) return 0;
    const int32_t r = lbm_copy_to_block(p, map_get(c), carried, logical_length(p, c));
    if (r == 0) {
      md_put(MD_CARRIED_BLOCK, map_get(c));
      map_put(c, carried);
      md_put(MD_PENDING_BLOCK, c - 1);
    } else if (r == -2) {
      const uint32_t count = md_get(MD_MAPPED_COUNT);
      if (!room_to_drop_last(count)) return 0;
      md_put(MD_CARRIED_BLOCK, map_get(count - 1));
      map_put(count - 1, carried);  // parked: the bad block leaves the map
      md_put(MD_MAPPED_COUNT, count - 1);
      md_put(MD_PENDING_BLOCK, count - 2);
    } else {
      return 0;
    }
    if (!lbm_save()) return 0;
  }
  map_put(k, md_get(MD_CARRIED_BLOCK));
  return 1;
}

int32_t lbm_relocate_bad_block(const RawPartition* p, uint32_t k) {
  if (!lbm_extend_map(p, md_get(MD_BLOCKS_NEEDED))) return 0;
  const uint32_t count = md_get(MD_MAPPED_COUNT);
  if (!(count > 1 && count > k + 1 && md_get(MD_BLOCKS_NEEDED) <= count - 1)) return 0;
  md_put(MD_CARRIED_BLOCK, map_get(count - 1));
  md_put(MD_PENDING_STATE, STATE_RELOCATE);
  md_put(MD_PENDING_INDEX, k);
  md_put(MD_PENDING_BLOCK, count - 2);
  md_put(MD_MAPPED_COUNT, count - 1);
  if (!lbm_save()) return 0;
  return lbm_shift_mappings(p);
}

// Program (or, with data nullptr, erase) logical block k at `block`.
// The pending record is saved before the flash is touched, so a cut
// program is found and erased by the next open.
int32_t lbm_program_logical(const RawPartition* p, uint32_t k, const uint8_t* data, uint32_t block) {
  for (;;) {
    if (!block_in(p, block)) return -1;
    const uint32_t length = logical_length(p, k);
    md_put(MD_PENDING_STATE, STATE_PROGRAM);
    md_put(MD_PENDING_INDEX, k);
    md_put(MD_PENDING_BLOCK, block);
    if (!lbm_save()) return -1;
    const int32_t r = length == 0 ? nand_erase_or_retire(p, block) : lbm_program_block(p, data, block, length);
    if (r == 0) {
      md_put(MD_PENDING_STATE, LBM_NONE);
      return lbm_save() ? 0 : -1;
    }
    if (r != -2) return r;
    if (!lbm_relocate_bad_block(p, k)) return -1;
    const uint32_t moved = map_get(k);
    if (moved <= block) return -1;
    block = moved;
  }
}

void lbm_start_fresh(const PortContext* ctx, uint32_t sequence) {
  mem_set(lbm.md, 0, LBM_METADATA_SIZE);
  mem_copy(lbm.md + MD_MAGIC, LBM_MAGIC, 16);
  md_put(MD_VERSION, 1);
  md_put(MD_SEQUENCE, sequence);
  for (uint32_t i = 0; i < 15 && ctx->partition->name[i]; i++) lbm.md[MD_NAME + i] = ctx->partition->name[i];
  md_put(MD_START_BLOCK, ctx->partition->first_block);
  md_put(MD_MAPPED_COUNT, 0);
  md_put(MD_SLOT0, LBM_NONE);
  md_put(MD_SLOT0 + 4, LBM_NONE);
  md_put(MD_PENDING_STATE, LBM_NONE);
  lbm.current_copy = LBM_NONE;
  lbm.copy_block[0] = lbm.copy_block[1] = LBM_NONE;
}

// The run's values for this step always win over what a saved copy or an
// earlier step left.
void lbm_take_sizes(const PortContext* ctx) {
  md_put(MD_BLOCKS_NEEDED, ctx->blocks_needed);
  md_put(MD_TARGET_SIZE, is_amss_fs(ctx->partition) ? ctx->target_size : 0);
}

// Finish what the loaded copy recorded: a cut program comes back erased, a
// cut relocation is completed and its block erased.
int32_t lbm_finish_pending(const RawPartition* p) {
  const uint32_t state = md_get(MD_PENDING_STATE);
  if (state == LBM_NONE) return 1;
  if (state == STATE_RELOCATE) {
    if (!lbm_shift_mappings(p)) return 0;
  } else if (state != STATE_PROGRAM) {
    return 0;
  }
  const uint32_t k = md_get(MD_PENDING_INDEX);
  if (k >= md_get(MD_MAPPED_COUNT)) return 0;
  if (state == STATE_PROGRAM && map_get(k) != md_get(MD_PENDING_BLOCK)) return 0;
  return lbm_program_logical(p, k, nullptr, map_get(k)) == 0 ? 1 : 0;
}

// Fill the first 4 x B bytes of image_backup with 0xFF and erase the rest:
// every earlier copy and backup is gone.
int32_t lbm_wipe() {
  const uint32_t length = 4 * nand_block_size();
  mem_set(lbm.scratch, 0xFF, length);
  return nand_write_partition(lbm.backup, lbm.scratch, length) == static_cast<int32_t>(length) ? 1 : 0;
}

}  // namespace

void lbm_state_reset() {
  lbm.open = false;
  lbm.backup = nullptr;
  lbm.current_copy = LBM_NONE;
  lbm.copy_block[0] = lbm.copy_block[1] = LBM_NONE;
}

int32_t lbm_open(const PortContext* ctx) {
  if (!ctx || !ctx->partition) return 0;
  const RawPartition* target = ctx->partition;
  if (lbm.open) {
    if (names_equal(lbm.md + MD_NAME, target->name)) {
      if (md_get(MD_START_BLOCK) != target->first_block) return 0;
      if (md_get(MD_BLOCKS_NEEDED) == ctx->blocks_needed &&
          md_get(MD_TARGET_SIZE) == (is_amss_fs(target) ? ctx->target_size : 0))
        return 1;
      lbm_take_sizes(ctx);
      return lbm_save();
    }
    // The next partition of the update family: start over.
    lbm.open = false;
    lbm_start_fresh(ctx, md_get(MD_SEQUENCE));
  } else {
    const uint32_t b = nand_block_size();
    if (b < LBM_METADATA_SIZE) return 0;
    if (!lbm.backup) {
      const RawPartition* backup = raw_partition_find("image_backup");
      if (!backup || backup->block_count < 4) return 0;
      lbm.backup = backup;
    }
    if (!lbm.md) {
      auto* scratch = static_cast<uint8_t*>(bump_alloc(4 * b));
      auto* md = static_cast<uint8_t*>(bump_alloc(LBM_METADATA_SIZE));
      if (!scratch || !md) return 0;
      lbm.scratch = scratch;
      lbm.md = md;
    }
    mem_set(lbm.md, 0, LBM_METADATA_SIZE);
    uint32_t highest = 0;
    if (lbm_load(&highest) && names_equal(lbm.md + MD_NAME, target->name)) {
      if (md_get(MD_START_BLOCK) != target->first_block) return 0;
      lbm_take_sizes(ctx);
      if (!lbm_finish_pending(target)) return 0;
      if (!lbm_save()) return 0;
      lbm.open = true;
      return 1;
    }
    // A fresh start continues above every sequence seen, so no copy that
    // survived a failed wipe can outrank the new state.
    lbm_start_fresh(ctx, highest);
  }
  lbm_take_sizes(ctx);
  if (!lbm_wipe()) return 0;
  if (!lbm_save()) return 0;
  lbm.open = true;
  return 1;
}

int32_t lbm_write_block(const PortContext* ctx, uint32_t k, const uint8_t* data) {
  if (!lbm_open(ctx) || k >= LBM_MAP_ENTRIES || !data) return 0;
  const RawPartition* p = ctx->partition;
  if (md_get(MD_MAPPED_COUNT) <= k && !lbm_extend_map(p, k)) return 0;
  if (md_get(MD_MAPPED_COUNT) <= k) return 0;
  return lbm_program_logical(p, k, data, map_get(k)) == 0 ? 1 : 0;
}

int32_t lbm_write_backup(const PortContext* ctx, uint32_t slot, const uint8_t* data) {
  if (!lbm_open(ctx) || slot > 1 || !data) return 0;
  const uint32_t own = slot_block(slot);
  const uint32_t start = own == LBM_NONE ? lbm.backup->first_block : own;
  const uint32_t skip[3] = {slot_block(slot ^ 1), lbm.copy_block[0], lbm.copy_block[1]};
  const uint32_t block = lbm_write_fresh_block(start, skip, 3, data, nand_block_size());
  if (block == LBM_NONE) return 0;
  md_put(MD_SLOT0 + 4 * slot, block);
  return lbm_save();
}

int32_t lbm_read_backup_at(const PortContext* ctx, uint8_t* buffer, uint32_t slot, uint32_t offset,
                           uint32_t size) {
  const uint32_t b = nand_block_size();
  if (!lbm_open(ctx) || slot > 1 || !buffer || offset > b || size > b - offset) return 0;
  const uint32_t block = slot_block(slot);
  if (block == LBM_NONE) {
    mem_set(buffer, 0xFF, size);
    return 1;
  }
  return lbm_read_block(lbm.backup, buffer, block, offset, size);
}

int32_t lbm_read_backup(const PortContext* ctx, uint8_t* buffer, uint32_t slot, uint32_t size) {
  return lbm_read_backup_at(ctx, buffer, slot, 0, size);
}
