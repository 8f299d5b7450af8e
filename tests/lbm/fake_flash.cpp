/*
 * Implements the raw NAND partition calls over one global array in memory, g_flash, so that tests
 * can inject faults and inspect the blocks directly. Block and page numbers are absolute on the
 * flash, and a partition only limits which of them a call may touch. Erases, page programs and
 * bad-block marks pass through op() before they change anything, so a cut at operation N leaves
 * N-1 operations done and the Nth without effect. The whole-partition calls are built from the
 * block and page rules and step over marked blocks. A test calls reset() first, then sets its
 * faults.
 */
#include "tests/lbm/fake_flash.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "tests/support/fake_bump.h"

FakeFlash g_flash;

void FakeFlash::reset(uint32_t block_count) {
  blocks = block_count;
  data.assign(static_cast<size_t>(block_count) * kBlockSize, 0xFF);
  marked_bad.assign(block_count, false);
  fail_program.clear();
  fail_erase.clear();
  fail_mark.clear();
  read_flip.clear();
  // Counting restarts at zero, so a cut index is relative to the last reset; with cut_at at 0 a
  // jump buffer left from an earlier test is not used.
  ops = 0;
  cut_at = 0;
  erases.clear();
  fake_bump_reset();  // a new board: blocks of the last one are gone
}

bool FakeFlash::block_erased(uint32_t block) {
  const uint8_t* p = block_ptr(block);
  for (uint32_t i = 0; i < kBlockSize; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

// The jump leaves the flash call and its caller midway, as a power loss would, and lands in the
// setjmp of the test that set cut_jump.
void FakeFlash::op() {
  ops++;
  if (cut_at != 0 && ops == cut_at && cut_jump) std::longjmp(*cut_jump, 1);
}

namespace {

bool in_part(const RawPartition* p, uint32_t block) {
  // For a partition with first block 20 and 11 blocks, 20 to 30 are inside and 31 is not.
  return block >= p->first_block && block < p->first_block + p->block_count && block < g_flash.blocks;
}

}  // namespace

uint32_t nand_block_size() { return FakeFlash::kBlockSize; }
uint32_t nand_page_size() { return FakeFlash::kPageSize; }
int32_t nand_pages_per_block() { return FakeFlash::kPagesPerBlock; }


// A fixed arena: the manager takes its buffers once per power-up.

int32_t nand_is_bad_block(const RawPartition* p, uint32_t block) {
  // A block outside the partition is reported as not bad; the erase, mark and page calls refuse it
  // themselves.
  return in_part(p, block) && g_flash.marked_bad[block] ? 1 : 0;
}

NandStatus nand_erase_block(const RawPartition* p, uint32_t block) {
  if (!in_part(p, block)) return NAND_OUT_OF_RANGE;
  g_flash.op();
  // Logged before the failure check, so the log holds failed attempts too.
  g_flash.erases.push_back(block);
  if (g_flash.fail_erase.count(block)) return NAND_FAILURE;
  std::memset(g_flash.block_ptr(block), 0xFF, FakeFlash::kBlockSize);
  return NAND_OK;
}

NandStatus nand_mark_bad_block(const RawPartition* p, uint32_t block) {
  if (!in_part(p, block)) return NAND_OUT_OF_RANGE;
  g_flash.op();
  if (g_flash.fail_mark.count(block)) return NAND_FAILURE;
  g_flash.marked_bad[block] = true;
  return NAND_OK;
}

NandStatus nand_erase_or_retire(const RawPartition* p, uint32_t block) {
  // A block already marked costs no operation and is not erased again.
  if (nand_is_bad_block(p, block)) return NAND_BAD_BLOCK;
  if (nand_erase_block(p, block) == NAND_OK) return NAND_OK;
  // NAND_BAD_BLOCK means the block is now marked and the caller can go on to the next one;
  // NAND_FAILURE means the mark did not take, so later reads would not skip the block.
  return nand_mark_bad_block(p, block) == 0 ? NAND_BAD_BLOCK : NAND_FAILURE;
}

NandStatus nand_erase_partition(const RawPartition* p) {
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count; b++)
    if (nand_erase_or_retire(p, b) == NAND_FAILURE) return NAND_FAILURE;
  return NAND_OK;
}

NandStatus nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length) {
  // Page 1290 lies in block 20, as 1290 / 64 = 20.
  const uint32_t block = page / FakeFlash::kPagesPerBlock;
  if (!in_part(p, block) || length > FakeFlash::kPageSize) return NAND_OUT_OF_RANGE;
  if (g_flash.marked_bad[block]) return NAND_BAD_BLOCK;
  std::memcpy(out, g_flash.data.data() + static_cast<size_t>(page) * FakeFlash::kPageSize, length);
  return NAND_OK;
}

NandStatus nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length) {
  const uint32_t block = page / FakeFlash::kPagesPerBlock;
  if (!in_part(p, block) || length > FakeFlash::kPageSize) return NAND_OUT_OF_RANGE;
  g_flash.op();
  // The refusal comes before the copy, so a failing page keeps its earlier bytes.
  if (g_flash.fail_program.count(block) || g_flash.marked_bad[block]) return NAND_FAILURE;
  uint8_t* dst = g_flash.data.data() + static_cast<size_t>(page) * FakeFlash::kPageSize;
  uint8_t padded[FakeFlash::kPageSize];
  // The rest of a short page is programmed as 0xFF, which clears no bits.
  std::memset(padded, 0xFF, sizeof padded);
  std::memcpy(padded, data, length);
  for (uint32_t i = 0; i < FakeFlash::kPageSize; i++) {
    // Each 1 bit to be stored must still be 1 on the flash: 0x0F over 0x1F passes, but 0x1F over
    // 0x0F would need a bit set again, which takes an erase.
    if ((dst[i] & padded[i]) != padded[i]) {
      ADD_FAILURE() << "program over programmed bits at page " << page;
      return NAND_FAILURE;
    }
    dst[i] = padded[i];
  }
  return NAND_OK;
}

int32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count && done < length; b++) {
    // Data closes up over bad blocks: with 21 marked, three blocks from 20 come from 20, 22 and
    // 23. If the good blocks run out, the returned count is below length.
    if (g_flash.marked_bad[b]) continue;
    const uint32_t n = std::min(length - done, FakeFlash::kBlockSize);
    std::memcpy(out + done, g_flash.block_ptr(b), n);
    // Flips the bit in the caller's copy; the flash itself stays unchanged.
    if (g_flash.read_flip.count(b)) out[done] ^= 1;
    done += n;
  }
  return static_cast<int32_t>(done);
}

int32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count; b++) {
    const int32_t e = nand_erase_or_retire(p, b);
    if (e == NAND_FAILURE) return 0;
    // The loop runs on after the last data byte, so the good blocks behind the image end up
    // erased.
    if (e == NAND_BAD_BLOCK || done >= length) continue;
    const uint32_t n = std::min(length - done, FakeFlash::kBlockSize);
    bool ok = true;
    for (uint32_t off = 0; off < n && ok; off += FakeFlash::kPageSize)
      ok = nand_write_page_verified(p, in + done + off, b * FakeFlash::kPagesPerBlock + off / FakeFlash::kPageSize,
                                    std::min(FakeFlash::kPageSize, n - off)) == NAND_OK;
    if (!ok) {
      // done has not moved, so the same piece of data is written again from its start into the
      // next good block.
      if (nand_mark_bad_block(p, b) != 0) return 0;
      continue;
    }
    done += n;
  }
  return static_cast<int32_t>(done);
}
