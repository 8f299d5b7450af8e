/*
 * Turns the unit store's byte addresses into page and block calls on one raw NAND partition.
 * kv_port_find_partition comes first and fills kv_port_state, which the other calls consult.
 * kv_port_geometry may then move the partition's record, so it has to run before the store takes
 * its base address. Reads fetch whole pages and copy out the wanted bytes, while writes go page by
 * page through program_page, which accepts only blank pages.
 */
#include "board/unitstore/kv_port.h"

#include "board/nand/nand_driver.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/console_log.h"
#include "board/platform/mem_ops.h"
#include "board/platform/le_bytes.h"

KvPortState kv_port_state;

namespace {
// A block is 64 pages of 2048 bytes. Address 0x21805 is thus block 1, absolute page 67 (page 3 of
// the block), byte 5.
constexpr uint32_t kBlockShift = 17;
constexpr uint32_t kPageShift = 11;
constexpr uint32_t kPage = 2048;

RawPartition* kv() { return kv_port_state.kv; }

// Ranges that only touch do not overlap: blocks 10 to 14 and a range starting at 15 are clear of
// each other.
bool overlaps(uint32_t a_first, uint32_t a_count, uint32_t b_first, uint32_t b_count) {
  return uint64_t(a_first) < uint64_t(b_first) + b_count && uint64_t(b_first) < uint64_t(a_first) + a_count;
}

// A relocation of "kv" is trusted only as far as it cannot point the store
// at another partition's blocks or past the chip.
bool location_acceptable(uint32_t first, uint32_t count) {
  // The geometry hands the count on as a uint8_t, so 255 is the largest that survives.
  if (count == 0 || count > 255) return false;
  const uint64_t end = uint64_t(first) + count;
  // With 17 bits taken by the offset in a block, a 32-bit address reaches 32768 blocks.
  if (end > nand_chip_blocks() || end > (1ull << (32 - kBlockShift))) return false;
  const RawPartitionTable* t = raw_partition_table();
  for (uint32_t i = 0; i < t->count; i++) {
    const RawPartition& r = t->records[i];
    // The partition's own record is skipped, so a new place may overlap its old one.
    if (&r == kv()) continue;
    if (overlaps(first, count, r.first_block, r.block_count)) return false;
  }
  return true;
}

// Programs one erased page with `n` bytes at offset `o` (the rest 0xFF).
int32_t program_page(uint32_t page, uint32_t o, const uint8_t* data, uint32_t n) {
  // Any answer but 1 refuses the page, a failed check included. The callers keep o + n within one
  // page, which the copy into buf needs.
  if (nand_page_is_blank(kv(), page) != 1) return 0;
  uint8_t buf[kPage];
  mem_set(buf, 0xFF, sizeof buf);
  mem_copy(buf + o, data, n);
  if (nand_write_page_verified(kv(), buf, page, kPage) != NAND_OK) {
    // The write fails either way; a block the mark does not take keeps its
    // torn page, which the next open holds as unreadable.
    const uint32_t block = page / RAW_PAGES_PER_BLOCK;
    if (nand_mark_bad_block(kv(), block) != NAND_OK) LOG("Unit store block %d not marked bad\n", block);
    return 0;
  }
  return 1;
}
}  // namespace

const RawPartition* kv_port_find_partition() {
  // The const is cast away because kv_port_geometry writes a new place into this record.
  kv_port_state.kv = const_cast<RawPartition*>(raw_partition_find("kv"));
  return kv_port_state.kv;
}

int32_t kv_port_geometry(UnitStoreGeometry* g) {
  if (kv() == nullptr) return 0;
  kv_port_state.boot = raw_partition_find("k7_boot");
  const RawPartition* boot = kv_port_state.boot;
  if (boot == nullptr) return 0;
  uint8_t page[kPage];
  // A failed read or a different first word leaves the partition where it was registered.
  if (nand_read_page(boot, page, boot->first_block * RAW_PAGES_PER_BLOCK + 2, kPage) == NAND_OK &&
      get_le32(page) == UNIT_STORE_LOCATION_MAGIC) {
    const uint32_t first = get_le32(page + 4), count = get_le32(page + 8);
    if (location_acceptable(first, count)) {
      kv()->first_block = first;
      kv()->block_count = count;
    }
  }
  g->base = kv()->first_block << kBlockShift;
  g->block_size = kv()->page_data_size * RAW_PAGES_PER_BLOCK;
  g->block_count = static_cast<uint8_t>(kv()->block_count);
  return 1;
}

int32_t kv_port_read(uint32_t address, void* buffer, uint32_t length) {
  if (kv() == nullptr) return 0;
  const uint32_t o = address & (kPage - 1);
  const uint32_t p = address >> kPageShift;
  // Counts the pages touched: 16 bytes from offset 2040 give (2040 + 16 + 2047) / 2048 = 2.
  const uint32_t n = static_cast<uint32_t>((uint64_t(o) + length + kPage - 1) / kPage);
  auto* buf = static_cast<uint8_t*>(kv_port_alloc_raw(n * kPage));
  if (buf == nullptr) return 0;
  int32_t ok = 1;
  for (uint32_t i = 0; i < n; i++)
    if (nand_read_page(kv(), buf + i * kPage, p + i, kPage) != NAND_OK) ok = 0;
  if (length) mem_copy(buffer, buf + o, length);
  return ok;
}

int32_t kv_port_write(uint32_t address, const void* data, uint32_t length) {
  if (kv() == nullptr || length == 0) return 0;
  // Compares the blocks of the first and last byte; the zero length refused above would make
  // length - 1 wrap.
  if ((address >> kBlockShift) != ((uint64_t(address) + length - 1) >> kBlockShift)) return 0;
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t page = address >> kPageShift;
  uint32_t o = address & (kPage - 1);
  uint32_t left = length;
  // An unaligned start fills the rest of its first page, and the loop below then runs on page
  // boundaries. If a later page fails, the earlier ones stay programmed; kv_write_block therefore
  // erases the spare and tries another block.
  if (o != 0) {
    const uint32_t n = left < kPage - o ? left : kPage - o;
    if (!program_page(page, o, in, n)) return 0;
    in += n;
    left -= n;
    page++;
  }
  while (left > 0) {
    const uint32_t n = left < kPage ? left : kPage;
    if (!program_page(page, 0, in, n)) return 0;
    in += n;
    left -= n;
    page++;
  }
  return 1;
}

int32_t kv_port_erase(uint32_t block_address) {
  if (kv() == nullptr) return 0;
  // Any result but NAND_FAILURE counts as done, so success alone does not make the block usable:
  // kv_write_block also asks is_bad before taking it as a spare.
  return nand_erase_or_retire(kv(), block_address >> kBlockShift) == NAND_FAILURE ? 0 : 1;
}

int32_t kv_port_is_bad(uint32_t block_address) {
  if (kv() == nullptr) return 0;
  return nand_is_bad_block(kv(), block_address >> kBlockShift) == 1 ? 1 : 0;
}

// The raw pair works without the partition; the checked pair below adds the tests for it and for a
// zero size or null pointer.
void* kv_port_alloc_raw(uint32_t size) { return bump_alloc(size); }
void kv_port_free_raw(void* memory) { bump_free(memory); }

void* kv_port_alloc(uint32_t size) {
  if (kv() == nullptr || size == 0) return nullptr;
  return kv_port_alloc_raw(size);
}

void kv_port_free(void* memory) {
  if (kv() == nullptr || memory == nullptr) return;
  kv_port_free_raw(memory);
}
