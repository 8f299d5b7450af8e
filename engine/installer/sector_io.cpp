/*
 * Carries byte ranges between the caller's buffers and the source image, the backup blocks or the
 * delta through the port calls. Plain range reads and writes keep a 64-bit position and advance by
 * piece(), while the move works out whole destination blocks instead. Flash is written in whole
 * blocks, so a partly covered block is first completed in scratch memory or in FsWorkBuffer.
 * Backup blocks are found through BackupBlockList and NumBuff, which must be set up before the
 * backup routines run. An error ends a routine at once, and blocks already written stay written.
 */
#include "engine/installer/sector_io.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/image/calc_sig.h"
#include "board/platform/le_bytes.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

namespace {

constexpr uint32_t kDirTreeMagic = 0xDBDBDBDB;
constexpr uint32_t kDirTreeHead = 20;

// Bytes from `pos` to the end of its block, at most `left`.
uint32_t piece(uint64_t pos, uint64_t left, uint32_t block_size) {
  uint64_t n = left;
  // A block_size of 0 means no boundaries, so the whole rest is one piece. With 0x100-byte blocks,
  // pos 0x1F0 and left 0x40 give 0x10, and the next call, at 0x200, gives the other 0x30.
  if (block_size) {
    uint64_t to_boundary = block_size - pos % block_size;
    if (n > to_boundary) n = to_boundary;
  }
  return static_cast<uint32_t>(n);
}

// The sum is taken in 64 bits and may equal 0x100000000, so a range may end on the last 32-bit
// address. The loops need 64-bit positions for the same reason: a 32-bit one would wrap to 0 there
// and never reach its end.
bool fits_32(uint32_t a, uint32_t n) { return uint64_t{a} + n <= 0x100000000ull; }

}  // namespace

// Each piece overwrites the one before it in buffer, which must hold block_size bytes unless the
// range is shorter. *out_sig is set only when every read succeeds; an empty range gives 0.
EngineError source_range_sig(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t block_size,
                             uint32_t* out_sig) {
  if (!fits_32(address, length) || block_size == 0) return ENGINE_ERR_CORRUPT_DATA;
  uint32_t sig = 0;
  for (uint64_t pos = address, end = uint64_t{address} + length; pos < end;) {
    uint32_t n = piece(pos, end - pos, block_size);
    EngineError err = port_io_read_image(buffer, static_cast<uint32_t>(pos), n);
    if (err != ENGINE_OK) return err;
    // The running value seeds the next call, so the pieces have to be taken in address order.
    sig = calc_sig(sig, buffer, n);
    pos += n;
  }
  *out_sig = sig;
  return ENGINE_OK;
}

EngineError image_read_range(uint8_t* buffer, uint32_t address, uint32_t length, uint32_t block_size) {
  // A block_size of 0 needs no test here: piece() then returns the whole length and the range is
  // read in one call.
  if (!fits_32(address, length)) return ENGINE_ERR_CORRUPT_DATA;
  for (uint64_t pos = address, end = uint64_t{address} + length; pos < end;) {
    uint32_t n = piece(pos, end - pos, block_size);
    EngineError err = port_read_image(nullptr, buffer, static_cast<uint32_t>(pos), n);
    if (err != ENGINE_OK) return err;
    buffer += n;
    pos += n;
  }
  return ENGINE_OK;
}

EngineError backup_read_range(uint8_t* buffer, uint32_t offset, uint32_t length, uint32_t block_size) {
  if (block_size == 0 || !fits_32(offset, length)) return ENGINE_ERR_INDEX_BOUND;
  for (uint64_t pos = offset, end = uint64_t{offset} + length; pos < end;) {
    // With 0x20000-byte blocks, offset 0x3FFF0 is index 1, 0x1FFF0 bytes into that block, and the
    // piece stops after 0x10 bytes; the next one starts at index 2, whose address may be anywhere.
    uint64_t index = pos / block_size;
    // The index is tested block by block, so a range that runs too far fails only after its
    // earlier pieces have reached buffer.
    if (index >= NumBuff) return ENGINE_ERR_INDEX_BOUND;
    uint32_t n = piece(pos, end - pos, block_size);
    EngineError err = port_io_read_backup_block(
        buffer, BackupBlockList[index] + static_cast<uint32_t>(pos % block_size), n);
    if (err != ENGINE_OK) return err;
    buffer += n;
    pos += n;
  }
  return ENGINE_OK;
}

EngineError flash_write_range(const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t block_size,
                              bool keep) {
  if (block_size == 0 || !fits_32(address, length)) return ENGINE_ERR_CORRUPT_DATA;
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t scratch = region_allocate(&r, block_size);
  if (scratch == 0) return ENGINE_ERR_NO_MEMORY;
  uint8_t* block = eng_ptr<uint8_t>(scratch);
  for (uint64_t pos = address, end = uint64_t{address} + length; pos < end;) {
    const uint32_t base = static_cast<uint32_t>(pos - pos % block_size);
    const uint32_t inside = static_cast<uint32_t>(pos - base);
    const uint32_t n = piece(pos, end - pos, block_size);
    // A short piece leaves bytes beside it that the whole-block write also replaces, so block gets
    // its old contents or zeros first. A full piece overwrites all of block and needs neither.
    if (n != block_size) {
      EngineError err = keep ? port_io_read_image(block, base, block_size) : ENGINE_OK;
      if (err != ENGINE_OK) return err;
      if (!keep) mem_set(block, 0, block_size);
    }
    mem_copy(block + inside, buffer, n);
    EngineError err = port_io_write_block(base, block);
    if (err != ENGINE_OK) return err;
    buffer += n;
    pos += n;
  }
  region_release_start(&r, scratch);
  return ENGINE_OK;
}

EngineError backup_write_dir_tree(uint32_t tag_a, uint32_t tag_b, uint32_t size, const uint8_t* data,
                                  uint32_t block_size) {
  // Rounds size plus the 20-byte head up to whole blocks, 19 being 20 - 1: with 0x20000-byte
  // blocks, a size of 0x20000 takes 2. A block_size of 0 gives the largest count instead of a
  // division by zero, and the limit test then refuses it.
  const uint64_t blocks = block_size ? (uint64_t{size} + 19 + block_size) / block_size : ~uint64_t{0};
  const uint64_t limit = NumBuff >= 2 ? NumBuff - 2 : 0;
  // A count equal to the limit is refused too: with NumBuff 10 the limit is 8, so at most 7 blocks
  // are accepted. NumBuff of 2 or less gives limit 0, which refuses every tree.
  if (blocks >= limit) {
    VN_ERROR(ENGINE_ERR_DIR_TREE_TOO_BIG, "Directory tree is too big. Size 0x%x, limit 0x%x\n", size,
             static_cast<uint32_t>(limit));
    return ENGINE_ERR_DIR_TREE_TOO_BIG;
  }
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t scratch = region_allocate(&r, block_size);
  if (scratch == 0) return ENGINE_ERR_NO_MEMORY;
  uint8_t* block = eng_ptr<uint8_t>(scratch);
  const uint64_t total = uint64_t{size} + kDirTreeHead;
  uint8_t head[kDirTreeHead];
  // The signature covers the data alone, not the head fields after it.
  put_le32(head, calc_sig(0, data, size));
  put_le32(head + 4, kDirTreeMagic);
  put_le32(head + 8, tag_b);
  put_le32(head + 12, size);
  put_le32(head + 16, tag_a);
  for (uint64_t pos = 0, b = 0; pos < total; ++b) {
    // Clearing first leaves zeros behind the data in the last block. pos runs over head and data
    // as one stream, so the head may also span blocks shorter than 20 bytes.
    mem_set(block, 0, block_size);
    for (uint32_t i = 0; i < block_size && pos < total; ++i, ++pos)
      block[i] = pos < kDirTreeHead ? head[pos] : data[pos - kDirTreeHead];
    EngineError err = port_io_write_backup_block(BackupBlockList[b], block);
    if (err != ENGINE_OK) return err;
  }
  region_release_start(&r, scratch);
  return ENGINE_OK;
}

EngineError delta_read_image_sizes(uint32_t* out_old, uint32_t* out_new) {
  uint8_t b[8];
  // One 8-byte fetch covers both words, the old size at 88 and the new at 92; if it fails, neither
  // output is touched.
  EngineError err = delta_fetch(nullptr, b, 88, sizeof b);
  if (err != ENGINE_OK) return err;
  *out_old = get_le32(b);
  *out_new = get_le32(b + 4);
  return ENGINE_OK;
}

EngineError delta_read_name_record(void*, uint16_t* buffer, uint32_t capacity, bool second_text,
                                   uint32_t* out_kind) {
  uint8_t h[4];
  EngineError err = port_get_delta(nullptr, h, 0, 4);
  if (err != ENGINE_OK) return err;
  const uint32_t kind = get_le16(h) & 0xFFFF;
  uint32_t units = get_le16(h + 2) & 0xFFFF;
  if (kind > 1) {
    VN_ERROR(ENGINE_ERR_NAME_RECORD_KIND, "(Internal) 0x%x\n", kind);
    return ENGINE_ERR_NAME_RECORD_KIND;
  }
  uint32_t at = 4;
  // The second length lies behind the first text: with 5 units there, it is at 4 + 10 = 14 and the
  // second text starts at 16. For kind 1, second_text has no effect and the text at 4 is used.
  if (kind == 0 && second_text) {
    at += 2 * units;
    uint8_t l[2];
    if ((err = port_get_delta(nullptr, l, at, 2)) != ENGINE_OK) return err;
    units = get_le16(l) & 0xFFFF;
    at += 2;
  }
  // The length comes from the delta: the text must fit with its terminator.
  if (units + 1 > capacity) return ENGINE_ERR_CORRUPT_DATA;
  // A fetch that fails midway leaves a partial text without its terminator in buffer, and
  // *out_kind unset.
  for (uint32_t i = 0; i < units; ++i) {
    uint8_t u[2];
    if ((err = port_get_delta(nullptr, u, at + 2 * i, 2)) != ENGINE_OK) return err;
    buffer[i] = static_cast<uint16_t>(get_le16(u));
  }
  buffer[units] = 0;
  *out_kind = kind == 0 ? 2 : 1;
  return ENGINE_OK;
}

namespace {

// Copies [from, to) of the source image, displaced by -shift, into
// block + (from - block_address).
EngineError read_shifted(uint8_t* block, uint32_t block_address, uint64_t from, uint64_t to, int64_t shift) {
  if (from >= to) return ENGINE_OK;
  const int64_t src = static_cast<int64_t>(from) - shift;
  // A source that starts below 0 or ends past 4 GiB is refused here, before the casts to 32 bits
  // could wrap it.
  if (src < 0 || static_cast<uint64_t>(src) + (to - from) > 0x100000000ull) return ENGINE_ERR_CORRUPT_DATA;
  return port_io_read_image(block + (from - block_address), static_cast<uint32_t>(src), static_cast<uint32_t>(to - from));
}

}  // namespace

EngineError flash_move_read_block(uint32_t source, uint32_t length, uint32_t block_size, int32_t shift,
                                  uint32_t block_address, uint8_t* buffer) {
  // The block's own bytes are read first and the moved part is laid over them; the other order
  // would wipe out the moved bytes.
  EngineError err = port_io_read_image(buffer, block_address, block_size);
  if (err != ENGINE_OK) return err;
  const int64_t dst_start = int64_t{source} + shift;
  const int64_t dst_end = dst_start + length;
  // Cuts the destination range to this block. Source 0x1000, length 0x300 and shift 0x180 give
  // 0x1180 to 0x1480; in the 0x100-byte block at 0x1100 that leaves 0x1180 to 0x1200, read from
  // 0x1000 into buffer + 0x80.
  const int64_t from = dst_start > block_address ? dst_start : block_address;
  const int64_t to = dst_end < int64_t{block_address} + block_size ? dst_end : int64_t{block_address} + block_size;
  if (from >= to) return ENGINE_OK;
  return read_shifted(buffer, block_address, static_cast<uint64_t>(from), static_cast<uint64_t>(to), shift);
}

EngineError flash_move_range(uint32_t source, uint32_t length, uint32_t destination, uint32_t block_size,
                             bool backup) {
  // A zero length has to leave here, because last is computed from destination + length - 1.
  if (block_size == 0 || length == 0) return ENGINE_OK;
  if (!fits_32(source, length) || !fits_32(destination, length)) return ENGINE_ERR_CORRUPT_DATA;
  RegionAllocator& r = QDPIGlobalResources::mal;
  // The request covers two blocks. A doubled size above 0xFFFFFFFC is asked for as 0xFFFFFFFF, so
  // that a block_size of 0x80000000 does not wrap into a request for 0 bytes.
  const uint32_t scratch = region_allocate(&r, 2 * uint64_t{block_size} > 0xFFFFFFFCu ? 0xFFFFFFFFu : 2 * block_size);
  if (scratch == 0) return ENGINE_ERR_NO_MEMORY;
  uint8_t* assembled = eng_ptr<uint8_t>(scratch);
  uint8_t* old_block = assembled + block_size;
  const int32_t shift = static_cast<int32_t>(destination - source);
  // Both ends are exclusive, so ranges that merely touch do not count as overlapping.
  const bool overlap = uint64_t{destination} < uint64_t{source} + length && uint64_t{source} < uint64_t{destination} + length;
  const uint32_t first = destination - destination % block_size;
  const uint32_t last = static_cast<uint32_t>((uint64_t{destination} + length - 1) / block_size * block_size);
  const uint32_t count = (last - first) / block_size + 1;
  // Moving up, the last block goes first so that no source byte is
  // overwritten before it is read.
  for (uint32_t k = 0; k < count; ++k) {
    // Counting with k lets the downward walk end at block 0 without wrapping. Moving 0x300 bytes
    // from 0x1000 to 0x1180 in 0x100-byte blocks gives first 0x1100, last 0x1400 and count 4,
    // written from 0x1400 down to 0x1100.
    const uint32_t block = destination > source ? last - k * block_size : first + k * block_size;
    EngineError err = flash_move_read_block(source, length, block_size, shift, block, assembled);
    // Each copy replaces the one before it, so the backup block holds the old contents of just the
    // block being rewritten. It must be written before that block is.
    if (err == ENGINE_OK && backup && overlap) {
      err = port_io_read_image(old_block, block, block_size);
      if (err == ENGINE_OK && NumBuff > 0) err = port_io_write_backup_block(BackupBlockList[0], old_block);
    }
    if (err == ENGINE_OK) err = port_io_write_block(block, assembled);
    if (err != ENGINE_OK) return err;
  }
  // All blocks are written by now, so this error does not mean that the move itself stopped short.
  if (!region_release_start(&r, scratch)) {
    VN_ERROR(ENGINE_ERR_FREEING_RAM, "while freeing RAM\n");
    return ENGINE_ERR_FREEING_RAM;
  }
  return ENGINE_OK;
}

EngineError wbtr(const uint8_t* buffer, uint32_t length, uint32_t address, uint32_t block_size) {
  VN_Trace(PortUserData, "\t\t[VN] - wbtr params: %d %d %d\n", length, address, block_size);
  if (block_size == 0 || !fits_32(address, length)) return ENGINE_ERR_CORRUPT_DATA;
  // The work buffer must hold block_size bytes, as whole blocks are read into it.
  uint8_t* work = eng_ptr<uint8_t>(FsWorkBuffer);
  if (work == nullptr) return ENGINE_ERR_NO_MEMORY;
  VN_Trace(PortUserData, "\t\t[VN] - wbtr a\n");
  for (uint64_t pos = address, end = uint64_t{address} + length; pos < end;) {
    const uint32_t base = static_cast<uint32_t>(pos - pos % block_size);
    const uint32_t inside = static_cast<uint32_t>(pos - base);
    const uint32_t n = piece(pos, end - pos, block_size);
    EngineError err = ENGINE_OK;
    // A fully covered block goes straight from buffer to flash, without a backup copy, since none
    // of its old bytes are kept.
    if (n == block_size) {
      VN_Trace(PortUserData, "\t\t[VN] - wbtr b\n");
      err = port_io_write_block(base, buffer);
    } else {
      // A partly covered block: its old bytes are saved before the rewrite.
      VN_Trace(PortUserData, "\t\t[VN] - wbtr c\n");
      err = port_io_read_image(work, base, block_size);
      if (err == ENGINE_OK) {
        VN_Trace(PortUserData, "\t\t[VN] - wbtr d\n");
        err = NumBuff > 0 ? port_io_write_backup_block(BackupBlockList[0], work) : ENGINE_ERR_TOO_FEW_BUFFERS;
      }
      if (err == ENGINE_OK) {
        VN_Trace(PortUserData, "\t\t[VN] - wbtr e\n");
        // Merging waits until the backup write is done, so the saved copy holds the old contents
        // without the new bytes.
        mem_copy(work + inside, buffer, n);
        err = port_io_write_block(base, work);
      }
    }
    if (err != ENGINE_OK) {
      VN_Trace(PortUserData, "\t\t[VN] - wbtr j\n");
      return err;
    }
    buffer += n;
    pos += n;
  }
  VN_Trace(PortUserData, "\t\t[VN] - wbtr k\n");
  return ENGINE_OK;
}
