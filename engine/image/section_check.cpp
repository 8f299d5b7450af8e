/*
 * Walks through the sections of a delta and refuses it if a head or table does not fit the
 * buffers, sector size and address range of the update. section_heads_check reads each head,
 * splits it into words, runs the kind check, the head check for both passes and the table check,
 * then steps on by the size given in the head. Some refusals set wdxG.error and others just return
 * a code, so callers have to test the return value. The first refusal ends the walk.
 */
#include "engine/image/section_check.h"

#include "board/platform/le_bytes.h"
#include "engine/image/calc_sig.h"
#include "engine/image/comp_binding.h"
#include "engine/image/delta_header.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"

namespace {

// Rounds the lower of the two offsets down to a sector start: 0x5200 and 0x4100 with sz 0x1000
// give 0x4000. sz must not be 0.
uint32_t base_offset(const uint32_t* w, uint32_t sz) {
  const uint32_t low = w[DH_OLD_OFFSET] < w[DH_NEW_OFFSET] ? w[DH_OLD_OFFSET] : w[DH_NEW_OFFSET];
  return low - low % sz;
}

EngineError read_bytes(uint8_t* dest, uint32_t offset, uint32_t size) {
  wdxG.error = wdxG.callbacks.readDelta(dest, offset, size);
  if (wdxG.error) return wdxG.error;
  if (wdxG.flags & IUF_TRACE_DELTA_READS)
    VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", offset, size,
             calc_sig(0, dest, size));
  return 0;
}

// The section table behind the head at `at`: its size bound, its excluded
// ranges and its internal-buffer sectors.
EngineError check_table(const SectionLimits& lim, const uint32_t* w, const uint8_t* head, uint32_t at) {
  const uint32_t E = w[DH_NUM_EXCLUDED], I = w[DH_NUM_INTERNAL];
  // 12 bytes for each excluded range, 2 for each internal sector, then the codec byte and 4 for
  // each stream length. With E = 2 and I = 3 that is 31 bytes plus the lengths. The sum is 64 bits
  // wide so that large counts cannot wrap past the bound below.
  const uint64_t T = 12ull * E + 2ull * I + 1 + 4ull * ImageStreamCount;
  // The section holds its head, its table and its streams.
  if (DELTA_HEAD_SIZE + T > w[DH_DELTA_SIZE] || static_cast<uint64_t>(at) + DELTA_HEAD_SIZE + T > 0xFFFFFFFFull)
    return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  // Internal buffers go behind the caller's buffers in the block table.
  if (I && w[DH_NUM_BUFFERS] < lim.firstBuffers) return ENGINE_ERR_TOO_FEW_BUFFERS;
  // The cast keeps the whole value, because T has just been shown to be smaller than the 32-bit
  // delta size.
  const uint32_t addr = mal_allocate(static_cast<uint32_t>(T));
  if (!addr) return wdxG.error;
  uint8_t* table = ram_ptr(addr);
  if (const EngineError e = read_bytes(table, at + DELTA_HEAD_SIZE, static_cast<uint32_t>(T))) return e;
  const uint8_t* p = table;
  for (uint32_t k = 0; k < E; k++, p += 12) {
    const uint32_t o = get_le32(p), n = get_le32(p + 4), len = get_le32(p + 8);
    // An offset of 0xFFFFFFFF is exempt from the test. For other offsets the sum must not wrap:
    // 0xFFFFF000 plus 0x2000 gives 0x1000, which is below the start and is refused.
    if ((o != 0xFFFFFFFF && o + len < o) || (n != 0xFFFFFFFF && n + len < n))
      return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  }
  // Relies on section_head_refusal having run first, since that refuses a base past 32 bits and
  // this sum would wrap.
  const uint32_t base = lim.imageStart + base_offset(w, lim.sectorSz);
  // These two sizes are words 22 and 23, just behind the 22 words in w, so they are taken from the
  // raw head.
  const uint32_t sectors = section_span_sectors(get_le32(head + 88), get_le32(head + 92), lim.sectorSz);
  for (uint32_t k = 0; k < I; k++, p += 2) {
    uint32_t at_flash = 0;
    // The sector number is read as a signed 16-bit value, so it can also name a sector before the
    // section's base.
    if (!section_internal_address(lim, base, sectors, static_cast<int16_t>(get_le16(p)), &at_flash))
      return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  }
  // p: the StreamSection head (codec byte, stream lengths).
  uint64_t streams = 0;
  for (uint32_t k = 0; k < ImageStreamCount; k++) streams += get_le32(p + 1 + 4 * k);
  // The subtraction cannot go below zero, because the first check made sure that head and table
  // fit in the delta size.
  if (streams > w[DH_DELTA_SIZE] - DELTA_HEAD_SIZE - T) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  return 0;
}

}  // namespace

uint32_t section_span_sectors(uint32_t old_size, uint32_t new_size, uint32_t sector_sz) {
  const uint32_t span = old_size > new_size ? old_size : new_size;
  // Rounds up without adding to span first, which could overflow: with 4096-byte sectors, 8192
  // bytes give 2 and 10000 bytes give 3.
  return span / sector_sz + (span % sector_sz ? 1 : 0);
}

bool section_internal_address(const SectionLimits& lim, uint32_t section_base, uint32_t sectors, int32_t s,
                              uint32_t* addr) {
  // Signed 64-bit arithmetic lets a negative s reach below the base: base 0x10000, sector size
  // 0x1000 and s = -2 give 0xE000. Results below the image start or too high are then refused, and
  // addr is left unwritten.
  const int64_t at = static_cast<int64_t>(section_base) + static_cast<int64_t>(s) * lim.sectorSz;
  const bool inside = s >= 0 && static_cast<uint32_t>(s) < sectors;
  if (inside || at < lim.imageStart || at + lim.sectorSz > 0xFFFFFFFFll) return false;
  *addr = static_cast<uint32_t>(at);
  return true;
}

EngineError section_head_refusal(const SectionLimits& lim, const uint32_t* w, uint32_t i, uint32_t pass) {
  // The scout pass counts from the first head's buffers, the update pass from the section's own,
  // so a head can fit one pass and fail the other.
  const uint32_t indexBase = pass ? w[DH_NUM_BUFFERS] : lim.firstBuffers;
  if (indexBase > lim.numBuff) {
    VN_Trace(wdxG.handle, "Vandrel: Number of supplied buffer 0x%08x is smaller then expected in delta 0x%08x\n",
             lim.numBuff, indexBase);
    return ENGINE_ERR_TOO_FEW_BUFFERS;
  }
  // A section may use no more buffers than the block table holds.
  const uint64_t sectionBuffers = static_cast<uint64_t>(w[DH_NUM_BUFFERS]) + w[DH_NUM_INTERNAL];
  if (sectionBuffers > lim.tableBuffers || static_cast<uint64_t>(indexBase) + w[DH_NUM_INTERNAL] > lim.tableBuffers)
    return ENGINE_ERR_TOO_FEW_BUFFERS;
  if (w[DH_NUM_DELTAS] != 1) {
    VN_Trace(wdxG.handle, "Vandrel: Number of fragments in section 0x%08x is not valid 0x%08x\n", i,
             w[DH_NUM_DELTAS]);
    return ENGINE_ERR_FRAGMENT_COUNT;
  }
  if (w[DH_SECTOR_SIZE] != lim.sectorSz) {
    VN_Trace(wdxG.handle,
             "Vandrel: Block size mismatch wdxG.sectorSz 0x%08x VN_GetBlockSize 0x%08x num_blocks_in_sect 0x%08x\n",
             w[DH_SECTOR_SIZE], ImageBlockSize, lim.nb);
    return ENGINE_ERR_SECTOR_SIZE;
  }
  if (static_cast<uint64_t>(lim.imageStart) + base_offset(w, lim.sectorSz) > 0xFFFFFFFFull)
    return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  return 0;
}

EngineError section_kind_refusal(const uint32_t* w) {
  const uint32_t type = w[DH_FLAGS] & 15;
  // Tested before the type's support, so a delta with both problems reports the IFS one.
  if ((w[DH_FLAGS] & IUF_IFS) && type) {
    VN_Trace(wdxG.handle, "Vandrel: This KRI does not support IFS on compressed images\n");
    return ENGINE_ERR_IFS_COMPRESSED;
  }
  if (!comp_type_supported(type)) {
    VN_Trace(wdxG.handle, "Vandrel: unsupported compression type\n");
    return wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
  }
  return 0;
}

EngineError section_heads_check(const SectionLimits& lim, const uint32_t* first) {
  const uint32_t lo = mal_allocate(0);
  const uint32_t hi = mal_allocate_from_end(0);
  // The paths out of this function go through here, so head and tables are released on failure as
  // well as on success.
  auto done = [&](EngineError e) {
    mal_set_free_start(lo);
    mal_set_free_finish(hi);
    return e;
  };
  const uint32_t buf = mal_allocate(DELTA_HEAD_SIZE);
  if (!buf) return done(wdxG.error);
  uint8_t* head = ram_ptr(buf);
  const bool several = first[DH_FLAGS] & IUF_SEVERAL_SECTIONS;
  // With several sections the first section's head starts one head size into the delta; a lone
  // section starts at 0.
  uint32_t at = several ? DELTA_HEAD_SIZE : 0;
  uint64_t oldSum = 0, newSum = 0;
  for (uint32_t i = 0; i < wdxG.sectionCount; i++) {
    if (const EngineError e = read_bytes(head, at, DELTA_HEAD_SIZE)) return done(e);
    uint32_t w[22];
    for (int k = 0; k < 22; k++) w[k] = get_le32(head + 4 * k);
    if (w[DH_NUM_BUFFERS] > MAX_BACKUP_BUFFERS) return done(wdxG.error = ENGINE_ERR_TOO_MANY_BUFFERS);
    if (const EngineError e = section_kind_refusal(w)) return done(e);
    // Both passes are tried now, so that a head which suits the scout but not the update is
    // refused here already.
    for (uint32_t pass = 0; pass < 2; pass++)
      if (const EngineError e = section_head_refusal(lim, w, i, pass)) return done(e);
    if (const EngineError e = check_table(lim, w, head, at)) return done(e);
    oldSum += get_le32(head + 88);
    newSum += get_le32(head + 92);
    // Sections start on multiples of 4: a delta size of 0x1235 advances by 0x1238. The sum is kept
    // in 64 bits so that an overflow is seen, and check_table has made sure the size covers at
    // least the head, so the walk moves forward.
    const uint64_t next = static_cast<uint64_t>(at) + ((static_cast<uint64_t>(w[DH_DELTA_SIZE]) + 3) & ~3ull);
    if (next > 0xFFFFFFFFull) return done(wdxG.error = ENGINE_ERR_CORRUPT_DATA);
    at = static_cast<uint32_t>(next);
  }
  if (oldSum > 0xFFFFFFFFull || newSum > 0xFFFFFFFFull) return done(wdxG.error = ENGINE_ERR_CORRUPT_DATA);
  // The sums replace the sizes in wdxG just for a delta with several sections; otherwise the
  // totals repeat oldSize and newSize.
  wdxG.totalOldSize = several ? static_cast<uint32_t>(oldSum) : wdxG.oldSize;
  wdxG.totalNewSize = several ? static_cast<uint32_t>(newSum) : wdxG.newSize;
  return done(0);
}
