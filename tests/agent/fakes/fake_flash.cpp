// The raw partition registry and NAND as world().flash: 128 KiB blocks of
// 64 pages of 2048 bytes, erased as 0xFF, programming only clears bits,
// bad blocks skipped by the partition operations as on the handset. Every
// erase and program is a persistent op (a power-cut point).
#include <cstring>

#include "board/nand/raw_partition.h"
#include "tests/agent/agent_world.h"
#include "tests/support/fake_raw_partitions.h"

namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 64 * kPage;

void reset() {
  fake_raw_partitions_clear();
  for (const auto& [name, first, count] : world().flash.partitions) {
    RawPartition p{};
    // p is zeroed and one byte is held back, so an overlong name is cut and still ends in NUL.
    std::strncpy(p.name, name.c_str(), sizeof p.name - 1);
    p.first_block = first;
    p.block_count = count;
    p.page_data_size = kPage;
    raw_partition_add(&p);
  }
}
const FakeReset g_reset(reset);

// Block numbers are absolute: with first_block 10 and block_count 4, blocks 10 to 13 are inside.
// Subtracting before comparing avoids an overflow of the sum.
bool inside(const RawPartition* p, uint32_t block) {
  return block >= p->first_block && block - p->first_block < p->block_count;
}

// Creates an erased block when it is first programmed. The reference stays valid while other
// blocks are added, as map nodes do not move.
std::vector<uint8_t>& block_bytes(uint32_t block) {
  auto& b = world().flash.blocks[block];
  if (b.empty()) b.assign(kBlock, 0xFF);
  return b;
}

}  // namespace

NandStatus nand_erase_block(const RawPartition* p, uint32_t block) {
  if (!inside(p, block)) return NAND_OUT_OF_RANGE;
  if (world().flash.fail_erase.count(block)) return NAND_FAILURE;
  // Dropping the entry is the erase, since an absent block reads as 0xFF. The failure above leaves
  // the contents alone and counts no op.
  world().flash.blocks.erase(block);
  persistent_op();
  return NAND_OK;
}

int32_t nand_is_bad_block(const RawPartition* p, uint32_t block) {
  return inside(p, block) && world().flash.bad.count(block) ? 1 : 0;
}

// The mark goes into the world's flash, so later boots see it, but it is no power-cut point.
NandStatus nand_mark_bad_block(const RawPartition* p, uint32_t block) {
  if (!inside(p, block)) return NAND_FAILURE;
  world().flash.bad.insert(block);
  return NAND_OK;
}

// NAND_BAD_BLOCK covers both a block already bad and one retired just now. A block outside the
// partition gives NAND_FAILURE, as the erase and the mark both refuse it.
NandStatus nand_erase_or_retire(const RawPartition* p, uint32_t block) {
  if (nand_is_bad_block(p, block)) return NAND_BAD_BLOCK;
  if (nand_erase_block(p, block) == NAND_OK) return NAND_OK;
  return nand_mark_bad_block(p, block) == NAND_OK ? NAND_BAD_BLOCK : NAND_FAILURE;
}

NandStatus nand_erase_partition(const RawPartition* p) {
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count; ++b)
    if (nand_erase_or_retire(p, b) == NAND_FAILURE) return NAND_FAILURE;
  return NAND_OK;
}

NandStatus nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length) {
  if (length > p->page_data_size) return NAND_OUT_OF_RANGE;
  // Pages count from the start of the flash, not of the partition: page 650 is page 10 of block
  // 10, at byte 20480 of that block.
  const uint32_t block = page / 64;
  if (!inside(p, block)) return NAND_OUT_OF_RANGE;
  if (world().flash.bad.count(block)) return NAND_BAD_BLOCK;
  auto it = world().flash.blocks.find(block);
  if (it == world().flash.blocks.end())
    std::memset(out, 0xFF, length);
  else
    std::memcpy(out, it->second.data() + (page % 64) * kPage, length);
  return NAND_OK;
}

NandStatus nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length) {
  if (length > p->page_data_size) return NAND_OUT_OF_RANGE;
  const uint32_t block = page / 64;
  if (!inside(p, block)) return NAND_OUT_OF_RANGE;
  if (world().flash.fail_program.count(block)) return NAND_FAILURE;
  uint8_t* dst = block_bytes(block).data() + (page % 64) * kPage;
  const auto* src = static_cast<const uint8_t*>(data);
  bool same = true;
  // Existing zero bits stay: programming 0x3C over 0xF0 leaves 0x30, which differs from the source
  // and makes the result NAND_FAILURE. The changed bytes remain and the op is counted all the
  // same.
  for (uint32_t i = 0; i < length; ++i) {
    dst[i] &= src[i];
    same = same && dst[i] == src[i];
  }
  persistent_op();
  return same ? NAND_OK : NAND_FAILURE;
}

// Returns length when all was read, less when the good blocks run out, and 0 when a page read
// fails. 5000 bytes are read as 2048, 2048 and 904.
int32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t left = length;
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count; ++b) {
    if (nand_is_bad_block(p, b)) continue;
    for (uint32_t pg = 0; pg < 64; ++pg) {
      const uint32_t n = left < p->page_data_size ? left : p->page_data_size;
      if (nand_read_page(p, out, b * 64 + pg, n) != NAND_OK) return 0;
      if (n == left) return static_cast<int32_t>(length);
      left -= n;
      out += n;
    }
  }
  return static_cast<int32_t>(length - left);
}

int32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  for (uint32_t b = p->first_block; b < p->first_block + p->block_count; ++b) {
    // A block that is bad or fails its erase gets no data; the same bytes go to the next good
    // block, in the order nand_read_partition follows.
    if (nand_erase_or_retire(p, b) != NAND_OK) continue;
    for (uint32_t pg = 0; pg < 64 && left; ++pg) {
      const uint32_t n = left < p->page_data_size ? left : p->page_data_size;
      if (nand_write_page_verified(p, in, b * 64 + pg, n) != NAND_OK) return -1;
      left -= n;
      in += n;
    }
    // Blocks after the last one needed are not erased and keep their old contents.
    if (!left) return static_cast<int32_t>(length);
  }
  return static_cast<int32_t>(length - left);
}

