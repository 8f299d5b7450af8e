// Page and block operations on raw partitions: bounds, retries and marks.
#include "board/nand/nand_chip_table.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/platform/mem_ops.h"

namespace {

// In 64-bit arithmetic, so a block number far outside never wraps onto the
// partition.
bool block_inside(const RawPartition* p, uint32_t block) {
  return block >= p->first_block && uint64_t(block) < uint64_t(p->first_block) + p->block_count;
}

// Pages are numbered from the start of the chip, not of the partition, and the 64-bit products
// keep a large first_block or block_count from wrapping round.
bool page_inside(const RawPartition* p, uint32_t page) {
  const uint64_t first = uint64_t(p->first_block) * RAW_PAGES_PER_BLOCK;
  return page >= first && page < first + uint64_t(p->block_count) * RAW_PAGES_PER_BLOCK;
}

// page_data_size must fit the bytes one page moves in the partition's
// layout (and so every page buffer).
bool data_size_fits(const RawPartition* p) {
  const uint32_t moved = nand_layout_page_bytes(p->ecc_layout);
  return p->page_data_size <= moved && p->page_data_size <= NAND_MAX_PAGE_SIZE;
}

NandDmaArea* area() { return nand_dma_area(); }

// Blocks retired in this run whose bad-block mark did not take: they test
// bad until the next nand_init, so nothing in this run uses them again.
constexpr uint32_t RETIRED_MAX = 32;
uint32_t g_retired[RETIRED_MAX];
uint32_t g_retired_count;

bool retired_in_run(uint32_t block) {
  for (uint32_t i = 0; i < g_retired_count; i++)
    if (g_retired[i] == block) return true;
  return false;
}

// A block already listed succeeds without taking a second slot; false means that the list is full
// and the block could not be remembered.
bool retire_in_run(uint32_t block) {
  if (retired_in_run(block)) return true;
  if (g_retired_count == RETIRED_MAX) return false;
  g_retired[g_retired_count++] = block;
  return true;
}

}  // namespace

// Dropping the count is enough, because lookups stop at g_retired_count and later entries
// overwrite the old ones.
void nand_retired_reset() { g_retired_count = 0; }

int32_t nand_retired_unmarked(uint32_t block) { return retired_in_run(block) ? 1 : 0; }

NandStatus nand_erase_block(const RawPartition* p, uint32_t block) {
  if (!block_inside(p, block)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  return nand_cmd_erase_block(nand_device.list, &area()->block, block * RAW_PAGES_PER_BLOCK, p->ecc_layout);
}

NandStatus nand_force_erase_block(const RawPartition* p, uint32_t block) { return nand_erase_block(p, block); }

// Reads the page raw, so data and spare bytes are both tested. A 0 can also mean that the page
// lies outside the partition, no device is present or the read failed, so it does not prove that
// the page holds data.
int32_t nand_page_is_blank(const RawPartition* p, uint32_t page) {
  if (!page_inside(p, page) || !nand_device_present()) return 0;
  uint8_t* buf = area()->blank_buffer;
  const uint32_t raw = nand_layout_page_bytes(ECC_LAYOUT_RAW);
  mem_set(buf, 0xFF, raw);
  if (nand_cmd_read_page(nand_device.list, &area()->block, page, buf, ECC_LAYOUT_RAW) != NAND_OK) return 0;
  for (uint32_t i = 0; i < raw; i++)
    if (buf[i] != 0xFF) return 0;
  return 1;
}

// The mark is found by a read in the partition's own layout, since nand_cmd_read_page does not
// report NAND_BAD_BLOCK for a raw read. A read that fails in another way does not count as bad,
// and a block outside the partition answers 0.
int32_t nand_is_bad_block(const RawPartition* p, uint32_t block) {
  if (!block_inside(p, block) || !nand_device_present()) return 0;
  if (retired_in_run(block)) return 1;
  uint8_t* buf = area()->mark_buffer;
  const uint32_t page = block * RAW_PAGES_PER_BLOCK;
  if (nand_device.two_page_mark &&
      nand_cmd_read_page(nand_device.list, &area()->block, page + 1, buf, p->ecc_layout) == NAND_BAD_BLOCK)
    return 1;
  return nand_cmd_read_page(nand_device.list, &area()->block, page, buf, p->ecc_layout) == NAND_BAD_BLOCK ? 1 : 0;
}

NandStatus nand_write_bad_mark(const RawPartition* p, uint32_t block) {
  if (!block_inside(p, block)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  uint8_t* buf = area()->write_buffer;
  mem_set(buf, 0, nand_layout_page_bytes(ECC_LAYOUT_RAW));
  const uint32_t page = block * RAW_PAGES_PER_BLOCK;
  if (nand_device.two_page_mark) {
    // Both pages are written even if one fails; a single success is enough, because
    // nand_is_bad_block accepts a mark in either page.
    const NandStatus second = nand_cmd_write_page(nand_device.list, &area()->block, page + 1, buf, ECC_LAYOUT_RAW);
    const NandStatus first = nand_cmd_write_page(nand_device.list, &area()->block, page, buf, ECC_LAYOUT_RAW);
    if (first == NAND_OK || second == NAND_OK) return NAND_OK;
    return first < second ? first : second;
  }
  return nand_cmd_write_page(nand_device.list, &area()->block, page, buf, ECC_LAYOUT_RAW);
}

NandStatus nand_mark_bad_block(const RawPartition* p, uint32_t block) {
  if (!block_inside(p, block)) return NAND_OUT_OF_RANGE;
  // A try counts only if the block then tests bad. After three tries the block goes on the in-run
  // list, so NAND_OK promises that it tests bad in this run, not that the flash holds a mark.
  for (uint32_t attempt = 0; attempt < 3; attempt++)
    if (nand_write_bad_mark(p, block) == NAND_OK && nand_is_bad_block(p, block) == 1) return NAND_OK;
  return nand_device_present() && retire_in_run(block) ? NAND_OK : NAND_FAILURE;
}

NandStatus nand_erase_or_retire(const RawPartition* p, uint32_t block) {
  // Tested before the erase, which could wipe an existing mark.
  if (nand_is_bad_block(p, block) == 1) return NAND_BAD_BLOCK;
  if (nand_erase_block(p, block) == NAND_OK) return NAND_OK;
  return nand_mark_bad_block(p, block) == NAND_OK ? NAND_BAD_BLOCK : NAND_FAILURE;
}

NandStatus nand_erase_partition(const RawPartition* p) {
  for (uint32_t i = 0; i < p->block_count; i++)
    if (nand_erase_or_retire(p, p->first_block + i) == NAND_FAILURE) return NAND_FAILURE;
  return NAND_OK;
}

NandStatus nand_write_page(const RawPartition* p, const void* data, uint32_t page) {
  if (!page_inside(p, page)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  if (!data_size_fits(p)) return NAND_OUT_OF_RANGE;
  // The data mover reads the page from the DMA area.
  uint8_t* buf = area()->write_buffer;
  // Bytes past page_data_size stay 0xFF, the erased state, so they program no bits.
  mem_set(buf, 0xFF, nand_layout_page_bytes(p->ecc_layout));
  mem_copy(buf, data, p->page_data_size);
  return nand_cmd_write_page(nand_device.list, &area()->block, page, buf, p->ecc_layout);
}

NandStatus nand_read_page_once(const RawPartition* p, void* out, uint32_t page) {
  if (!page_inside(p, page)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  if (!data_size_fits(p)) return NAND_OUT_OF_RANGE;
  uint8_t* buf = area()->read_buffer;
  mem_set(buf, 0xFF, nand_layout_page_bytes(p->ecc_layout));
  const NandStatus s = nand_cmd_read_page(nand_device.list, &area()->block, page, buf, p->ecc_layout);
  // Copied even when the read failed, so the status, not the contents of out, tells whether the
  // data is good. The caller's buffer needs room for page_data_size bytes.
  mem_copy(out, buf, p->page_data_size);
  return s;
}

NandStatus nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length) {
  if (length > p->page_data_size || length > NAND_MAX_PAGE_SIZE) return NAND_OUT_OF_RANGE;
  // The page goes through tmp because nand_read_page_once writes page_data_size bytes, while out
  // need hold only length. It also leaves out untouched when the three tries fail.
  uint8_t tmp[NAND_MAX_PAGE_SIZE];
  NandStatus s = NAND_FAILURE;
  for (uint32_t attempt = 0; attempt < 3; attempt++) {
    s = nand_read_page_once(p, tmp, page);
    if (s == NAND_OK) {
      mem_copy(out, tmp, length);
      return NAND_OK;
    }
    if (s == NAND_OUT_OF_RANGE) return s;
    // An erased page fails the ECC check; it reads as erased.
    if (nand_page_is_blank(p, page) == 1) {
      mem_set(out, 0xFF, length);
      return NAND_OK;
    }
  }
  return s;
}

NandStatus nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length) {
  if (length > p->page_data_size || length > NAND_MAX_PAGE_SIZE) return NAND_OUT_OF_RANGE;
  uint8_t tmp[NAND_MAX_PAGE_SIZE];
  // nand_write_page takes page_data_size bytes from its source, so a shorter length is padded with
  // 0xFF. With length 0, data is not read and may be null.
  mem_set(tmp, 0xFF, sizeof tmp);
  if (length != 0) mem_copy(tmp, data, length);
  NandStatus s = nand_write_page(p, tmp, page);
  if (s != NAND_OK) return s;
  // One read without retries: a page that needs a second try to read back counts as a failed
  // write.
  s = nand_read_page_once(p, tmp, page);
  if (s != NAND_OK) return s;
  return length == 0 || mem_compare(tmp, data, length) == 0 ? NAND_OK : NAND_FAILURE;
}
