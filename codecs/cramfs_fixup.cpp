#include "codecs/cramfs_fixup.h"

#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"

namespace {

// Writes the bytes of the u32 (little-endian) at position at that lie in
// [lo, hi); base + x is position x.
void put_clipped(uint8_t* base, uint32_t at, uint32_t value, uint32_t lo, uint32_t hi) {
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t p = at + i;
    if (p >= lo && p < hi) base[p] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void cramfs_patch_inode_offsets(uint8_t* range_start, uint32_t off, uint32_t len, uint32_t mode,
                                const CompImageDesc* descriptor, const CompChunk* chunk) {
  uint8_t* base = range_start - off;
  const uint32_t end = off + len;
  const uint32_t image_base = descriptor->imageBase;

  if (off <= image_base + 4) {
    // The end sentinel of the sector map: its uncompOffset is the image's
    // uncompressed end + 0x7FFFFFFF, its blocks index the block count.
    const uint32_t* sector_chunk = eng_ptr<uint32_t>(descriptor->sectorChunk);
    const CompChunk* sentinel = sector_chunk ? eng_ptr<CompChunk>(sector_chunk[descriptor->sectorCount]) : nullptr;
    if (sentinel != nullptr) {
      const uint32_t b = (sentinel->blocks - descriptor->blockTable) / 4;
      const uint32_t size = (sentinel->uncompOffset - 0x7FFFFFFCu - image_base + 12 * b) & ~3u;
      put_clipped(base, image_base + 4, size, off, end);
    }
  }

  const uint8_t* map = eng_ptr<uint8_t>(descriptor->gzipHeader);
  if (map == nullptr) return;
  // The map shares the blob with the flavour bytes; it is never read past
  // the blob's length.
  const uint32_t pairs = descriptor->gzipHeaderLength / 8;
  for (uint32_t i = 0; i < pairs; i++) {
    const uint32_t inode = get_le32(map + 8 * i);
    if (inode == 0) break;
    if (inode + 12 <= off) continue;
    const uint32_t word_at = inode + 8;
    if (word_at >= end) break;
    if (word_at + 4 <= off) continue;
    const uint32_t value = get_le32(map + 8 * i + 4);
    // Bits 0-5 (the name length) live in the word's first byte; when that
    // byte lies outside the range it is not written, so it need not be read.
    const uint32_t name_bits = (word_at >= off) ? (base[word_at] & 0x3Fu) : 0;
    put_clipped(base, word_at, name_bits | (value << 6), off, end);
  }
}

uint32_t cramfs_fixup(uint32_t off, uint32_t len, uint8_t* base, const CompChunk* chunk, uint32_t mode,
                      const CompImageDesc* descriptor) {
  if (mode == 3 || mode == 4) return off;
  if (mode > 4) return 0;
  const uint32_t image_base = descriptor->imageBase;
  if (mode == 2 && off - image_base < descriptor->gzipHeaderLength && descriptor->gzipHeaderLength >= 8 &&
      descriptor->isOld == 0)
    cramfs_patch_inode_offsets(base + off, off, len, mode, descriptor, chunk);

  const uint32_t* blocks = eng_ptr<uint32_t>(chunk->blocks);
  if (blocks == nullptr) return 0;
  const uint32_t nb = (chunk->uncompSize + CRAMFS_PAGE - 1) / CRAMFS_PAGE;
  const uint32_t ptab = chunk->compOffset - 4 * nb;
  const uint32_t end = off + len;
  if (ptab >= end || off >= chunk->compOffset || (blocks[0] & 0x80000000u)) return 0;

  const uint32_t lo = off > ptab ? off : ptab;
  const uint32_t hi = end < chunk->compOffset ? end : chunk->compOffset;
  const uint32_t first = (lo - ptab) / 4;
  const uint32_t last = (hi - ptab + 3) / 4;  // one past
  const uint32_t g0 = (chunk->blocks - descriptor->blockTable) / 4;
  for (uint32_t k = first; k < last; k++) {
    uint32_t value = 0;
    if (mode == 0) {
      value = (blocks[k] - image_base) & 0x3FFFFFFFu;
    } else if (mode == 2) {
      const uint32_t block_end = (k + 1) * CRAMFS_PAGE;
      value = chunk->uncompOffset - image_base + 12 * (g0 + k + 1) +
              (block_end < chunk->uncompSize ? block_end : chunk->uncompSize);
    }
    put_clipped(base, ptab + 4 * k, value, lo, hi);
  }
  return 0;
}
