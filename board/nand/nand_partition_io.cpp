// Whole-partition reads and writes that skip and retire bad blocks.
#include "board/nand/raw_partition.h"

int32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t remaining = length;
  for (uint32_t i = 0; i < p->block_count; i++) {
    const uint32_t block = p->first_block + i;
    // A skipped block uses up no buffer space, so the data goes on in the next good block,
    // matching how the write skips.
    if (nand_is_bad_block(p, block) != 0) continue;
    for (uint32_t pg = 0; pg < RAW_PAGES_PER_BLOCK; pg++) {
      const uint32_t n = remaining < p->page_data_size ? remaining : p->page_data_size;
      // One failed page makes the whole result 0, although earlier pages are already in `buffer`.
      if (nand_read_page(p, out, block * RAW_PAGES_PER_BLOCK + pg, n) != NAND_OK) return 0;
      // Tested before the subtraction, so a full or a short last page both end here. With
      // 2048-byte pages a length of 5000 is read as 2048, 2048 and 904.
      if (n == remaining) return static_cast<int32_t>(length);
      remaining -= n;
      out += n;
    }
  }
  return static_cast<int32_t>(length - remaining);
}

NandStatus nand_write_partition_status(const RawPartition* p, const void* data, uint32_t length,
                                       uint32_t* written) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t remaining = length;
  *written = 0;
  for (uint32_t i = 0; i < p->block_count; i++) {
    const uint32_t block = p->first_block + i;
    // Each block is erased just before its pages are programmed; one that is or becomes retired is
    // passed over without using up data.
    const NandStatus e = nand_erase_or_retire(p, block);
    if (e == NAND_FAILURE) return NAND_FAILURE;
    if (e == NAND_BAD_BLOCK) continue;
    uint32_t pages_done = 0;
    for (uint32_t pg = 0; pg < RAW_PAGES_PER_BLOCK; pg++) {
      const uint32_t n = remaining < p->page_data_size ? remaining : p->page_data_size;
      if (nand_write_page_verified(p, in, block * RAW_PAGES_PER_BLOCK + pg, n) != NAND_OK) {
        // Without a successful retirement a later read would not skip this block and would return
        // its partial data, so the write stops.
        if (nand_mark_bad_block(p, block) != NAND_OK) return NAND_FAILURE;
        // The block is given up: its data is written again, from its first
        // page, into the next good block.
        in -= p->page_data_size * pages_done;
        // Only full pages are counted, because a short last page returns at once. If the fourth
        // page fails, pages_done is 3 and 3 x 2048 = 6144 bytes are due again.
        remaining += p->page_data_size * pages_done;
        *written = length - remaining;
        // Leaves the page loop only; the outer loop goes on with the next block.
        break;
      }
      // A length of 0 also ends here, after the first good block was erased and one page write of
      // 0 bytes was made.
      if (n == remaining) {
        *written = length;
        // The blocks behind the data are erased too. A failure here fails the whole write even
        // though *written already equals `length`.
        for (uint32_t j = i + 1; j < p->block_count; j++)
          if (nand_erase_or_retire(p, p->first_block + j) == NAND_FAILURE) return NAND_FAILURE;
        return NAND_OK;
      }
      remaining -= n;
      in += n;
      pages_done++;
      *written = length - remaining;
    }
  }
  *written = length - remaining;
  return NAND_OUT_OF_RANGE;
}

int32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length) {
  uint32_t written = 0;
  const NandStatus s = nand_write_partition_status(p, data, length, &written);
  if (s == NAND_FAILURE) return -1;
  return static_cast<int32_t>(written);
}
