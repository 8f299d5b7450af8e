// The image core's I/O callbacks: every read and write of flash, the delta
// and the progress display goes through these, and they call the port.
#include "engine/image/image_io.h"

#include "board/platform/mem_ops.h"
#include "engine/image/calc_sig.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/sector_map.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

namespace {

// Answers 0 while ImageBlockSize is zero, which avoids the division and makes the block loop of
// io_write_backup run no times.
uint32_t blocks_per_sector() { return ImageBlockSize ? wdxG.sectorSz / ImageBlockSize : 0; }

// The bytes of the new image in the sector at offset o: [o, E).
uint32_t sector_end(uint32_t o) {
  // With newSize 0x2500 and sectorSz 0x1000, o 0x1000 gives 0x2000 and o 0x2000 gives 0x2500. Past
  // the image the subtraction wraps, so the return below answers o itself, an empty range.
  const uint32_t end = wdxG.newSize - o < wdxG.sectorSz ? wdxG.newSize : o + wdxG.sectorSz;
  return wdxG.newSize > o ? end : o;
}

EngineError check_new_sig(uint32_t o, const uint8_t* buffer, bool first) {
  const uint32_t e = sector_end(o);
  const uint32_t sector = o / wdxG.sectorSz;
  // Only [o, e) is signed, so the tail bytes that fill_tail puts behind the image's end never
  // influence the result.
  const uint32_t sig = sector_sig_new(wdxG.excludedRanges, buffer, o, e - o, 0);
  const uint32_t want = wdxG.newSigs[sector];
  if (sig == want) return 0;
  if (first)
    VN_Trace(wdxG.handle,
             "Vandrel: Mismatch in signature, first sector. curr_sect 0x%08x et->start_sect 0x%08x, "
             "et->end_sect 0x%08x calculated 0x%08x expected 0x%08x\n",
             sector, wdxG.sectorMap ? wdxG.sectorMap->start_sect : 0, wdxG.sectorMap ? wdxG.sectorMap->end_sect : 0,
             sig, want);
  else
    VN_Trace(wdxG.handle,
             "Vandrel: Mismatch in signature. curr_sect 0x%08x, wr_sz 0x%08x addr 0x%08x calculated 0x%08x "
             "expected 0x%08x\n",
             sector, e - o, o, sig, want);
  return wdxG.error = ENGINE_ERR_SECTOR_SIG;
}

// The bytes behind the new image's end in its last sector.
EngineError fill_tail(uint32_t o, uint8_t* buffer) {
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t t = sector_end(o) - o;
  const bool ifs = wdxG.flags & IUF_IFS;
  // Under IUF_IFS the last clause keeps t - BACKUP_TAG_SIZE below from wrapping. When any
  // condition fails, the tail becomes 0xFF.
  const bool saved = (wdxG.flags & IUF_BACKUP_TAG) && wdxG.oldSize < wdxG.newSize + sz && wdxG.numBuffers &&
                     (!ifs || t >= BACKUP_TAG_SIZE);
  if (!saved) {
    mem_set(buffer + t, 0xFF, sz - t);
    return 0;
  }
  const uint32_t slot = ifs ? wdxG.numBuffers - 1 : 0;
  // Under IUF_IFS the copy is taken BACKUP_TAG_SIZE bytes lower, so it ends at sz -
  // BACKUP_TAG_SIZE, just before the tag that io_write_backup puts at the end of the last buffer.
  const uint32_t at = ifs ? t - BACKUP_TAG_SIZE : t;
  if (RamCopyArea && slot < wdxG.ramSlots) {
    mem_copy(buffer + t, RamCopyArea + slot * sz + at, sz - t);
    return 0;
  }
  // In a dry run this answers 0 and leaves the tail as it was, which check_new_sig does not
  // notice.
  return io_read_backup(slot, at, buffer + t, sz - t);
}

}  // namespace

// A port failure is only returned, not stored in wdxG.error. The trace shows the section-relative
// offset, whereas the port gets sectionBase + offset.
EngineError io_read_source(uint32_t offset, uint8_t* buffer, uint32_t size) {
  if (!size) return 0;
  const EngineError r = port_read_image(wdxG.handle, buffer, wdxG.sectionBase + offset, size);
  if (!r && (wdxG.flags & IUF_TRACE_SOURCE_READS))
    VN_Trace(wdxG.handle, "Vandrel: Read from source. address 0x%08x size 0x%08x sig 0x%08x\n", offset, size,
             calc_sig(0, buffer, size));
  return r;
}

EngineError io_read_source_new(uint32_t offset, uint8_t* buffer, uint32_t size) {
  if (!size) return 0;
  const EngineError r = port_read_image_new_key(wdxG.handle, buffer, wdxG.sectionBase + offset, size);
  if (!r && (wdxG.flags & IUF_TRACE_SOURCE_READS))
    VN_Trace(wdxG.handle, "Vandrel: Read from source. address 0x%08x size 0x%08x sig 0x%08x\n", offset, size,
             calc_sig(0, buffer, size));
  return r;
}

// IUF_NO_PROGRESS silences the display only; the timer is still reset. The answer can be a failure
// recorded before this call.
EngineError io_progress(uint32_t percent) {
  if (!(wdxG.flags & IUF_NO_PROGRESS)) port_progress(wdxG.handle, percent);
  // A failure already recorded stays: the report never clears it.
  const EngineError r = port_reset_timer_a(wdxG.handle);
  if (!wdxG.error) wdxG.error = r;
  return wdxG.error;
}

EngineError image_read_delta(uint8_t* dest, uint32_t offset, uint32_t size) {
  return port_get_delta(wdxG.handle, dest, offset, size);
}

// The size argument is ignored: the length follows from o and newSize. The buffer must hold a
// whole sector, because fill_tail writes up to its end.
EngineError io_write_target(uint32_t o, uint8_t* buffer, uint32_t) {
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t e = sector_end(o);
  // The tail must be filled before the block loop, since the last block written can reach past e.
  // With 0x400-byte blocks and e - o = 0x500, two blocks go out and the second carries 0x300 tail
  // bytes.
  if (wdxG.newSize < o + sz) {
    const EngineError r = fill_tail(o, buffer);
    if (r) return r;
  }
  // Leaves before the signature check too, so with this flag a wrong rebuild is not reported here.
  if (wdxG.flags & IUF_NO_TARGET_WRITES) return 0;
  if (wdxG.op == OP_DRY_RUN) return check_new_sig(o, buffer, false);
  // Every rebuilt sector must have its new signature before it is written:
  // a wrong rebuild ends the section with 0x8000013F and no write.
  if (const EngineError e = check_new_sig(o, buffer, FirstSectorCheck != 0)) return e;
  // Cleared once a sector has passed. The flag selects only the wording of the mismatch trace, not
  // whether the check runs.
  FirstSectorCheck = 0;
  const uint32_t bs = ImageBlockSize;
  for (uint32_t at = 0; o + at < e; at += bs) {
    const EngineError r = port_write_block(wdxG.handle, wdxG.sectionBase + o + at, buffer + at);
    if (r) return r;
  }
  if (wdxG.flags & IUF_TRACE_TARGET_WRITES)
    VN_Trace(wdxG.handle, "Vandrel: Write to target. address 0x%08x size 0x%08x sig 0x%08x\n",
             wdxG.sectionBase + o, e - o, sector_sig_new(wdxG.excludedRanges, buffer, o, e - o, 0));
  return 0;
}

// Changes the caller's buffer: the padding and the tag are written into it even when the flash
// write is then skipped, and verification reads the flash back over it.
EngineError io_write_backup(uint32_t n, uint8_t* buffer, uint32_t size) {
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t nb = blocks_per_sector();
  if (n >= wdxG.numBuffers) return wdxG.error = ENGINE_ERR_TOO_FEW_BUFFERS;
  if (sz > size) mem_set(buffer + size, 0xFF, sz - size);
  // The tag replaces the last BACKUP_TAG_SIZE bytes of the sector, whether they were padding or
  // data.
  if ((wdxG.flags & IUF_BACKUP_TAG) && n == wdxG.numBuffers - 1) {
    uint8_t* tag = buffer + sz - BACKUP_TAG_SIZE;
    tag[0] = 'V', tag[1] = 'N', tag[2] = 'L', tag[3] = 'T';
    put_le16(tag + 4, wdxG.sectionIndex);
  }
  if ((wdxG.flags & IUF_NO_BACKUP_WRITES) || wdxG.op == OP_DRY_RUN) return 0;
  const uint32_t bs = ImageBlockSize;
  for (uint32_t j = 0; j < nb; j++) {
    // blockTable holds nb entries per buffer: with nb 4, buffer 2 uses entries 8 to 11. Its
    // addresses go to the port without sectionBase.
    const uint32_t addr = wdxG.blockTable[n * nb + j];
    uint8_t* block = buffer + j * bs;
    // Buffers below numBackupBuffers go through the port's backup calls; the rest lie in image
    // flash and use the image calls.
    const bool caller = n < wdxG.numBackupBuffers;
    EngineError r = caller ? port_write_backup_block(wdxG.handle, addr, block) : port_write_block(wdxG.handle, addr, block);
    if (r) return r;
    if (wdxG.flags & IUF_VERIFY_BACKUP) {
      const uint32_t pre = calc_sig(0, block, bs);
      if (wdxG.flags & IUF_TRACE_PHASE)
        VN_Trace(wdxG.handle, "Vandrel: Post-write to target check: address 0x%08x backup=%s pre-signature 0x%08x\n",
                 addr, caller ? "YES" : "NO", pre);
      // Wipes the written bytes, so that a read which answers 0 without filling the block is not
      // compared with the old data. The signature must therefore be taken first.
      mem_set(block, 0xFF, bs);
      r = caller ? port_read_backup_block(wdxG.handle, block, addr, bs) : port_read_image(wdxG.handle, block, addr, bs);
      if (r) {
        VN_Trace(wdxG.handle, caller ? "Vandrel: Could not read from backup at address 0x%08x\n"
                                     : "Vandrel: Could not read from image at address 0x%08x\n",
                 addr);
        return wdxG.error = r;
      }
      const uint32_t post = calc_sig(0, block, bs);
      if (post != pre) {
        VN_Trace(wdxG.handle,
                 "Vandrel: Post-write to target error: post calculated sig 0x%08x pre calculated sig 0x%08x "
                 "address 0x%08x\n",
                 post, pre, addr);
        return wdxG.error = ENGINE_ERR_SOURCE_MISMATCH;
      }
    }
  }
  if (wdxG.flags & IUF_TRACE_BACKUP_WRITES)
    VN_Trace(wdxG.handle, "Vandrel: Write to backup. address 0x%08x size 0x%08x sig 0x%08x\n",
             nb ? wdxG.blockTable[n * nb] : 0, sz, calc_sig(0, buffer, sz));
  return 0;
}

// The buffers form one address space, buffer n from n x sectorSz. A
// caller's backup block is always read from its first byte (the port
// accepts block-aligned backup addresses only); the wanted part is then
// copied out of free engine RAM.
EngineError io_read_backup(uint32_t n, uint32_t offset, uint8_t* dest, uint32_t size) {
  if (!size || wdxG.op == OP_DRY_RUN) return 0;
  const uint32_t bs = ImageBlockSize;
  const uint32_t nb = blocks_per_sector();
  const uint32_t start = n * wdxG.sectorSz + offset;
  // Testing offset first keeps the subtraction from wrapping. A read may run on into later
  // buffers: with 3 buffers of 0x1000, n 1 and offset 0x800 allow up to 0x1800 bytes.
  if (n >= wdxG.numBuffers || offset > wdxG.sectorSz || size > (wdxG.numBuffers - n) * wdxG.sectorSz - offset)
    return wdxG.error = ENGINE_ERR_TOO_FEW_BUFFERS;
  uint32_t pos = start, left = size;
  uint8_t* out = dest;
  while (left) {
    // Splits the read at block borders, as neighbouring table entries need not be adjacent in
    // flash. With bs 0x400, pos 0x900 and 0x600 bytes left, block 2 gives 0x300 bytes from 0x100,
    // then block 3 gives 0x300 from its start.
    const uint32_t bi = pos / bs, in = pos % bs;
    const uint32_t len = bs - in < left ? bs - in : left;
    const uint32_t addr = wdxG.blockTable[bi];
    EngineError r;
    if (bi < wdxG.numBackupBuffers * nb) {
      if (in == 0) {
        r = port_read_backup_block(wdxG.handle, out, addr, len);
      } else {
        // The zero-size allocations only yield the two ends of free RAM; nothing is reserved, so
        // the scratch bytes are valid just until the copy below.
        const uint32_t lo = mal_allocate(0);
        if (mal_allocate_from_end(0) - lo < in + len) return wdxG.error = ENGINE_ERR_NO_MEMORY;
        uint8_t* scratch = ram_ptr(lo);
        r = port_read_backup_block(wdxG.handle, scratch, addr, in + len);
        if (!r) mem_move(out, scratch + in, len);
      }
    } else {
      // Image reads may start inside a block, so no scratch copy is needed.
      r = port_read_image(wdxG.handle, out, addr + in, len);
    }
    // Blocks read before the failure stay in dest, and the port's error is returned without being
    // stored in wdxG.error.
    if (r) return r;
    pos += len;
    out += len;
    left -= len;
  }
  if (wdxG.flags & IUF_TRACE_BACKUP_READS)
    VN_Trace(wdxG.handle, "Vandrel: Read from backup. address 0x%08x size 0x%08x sig 0x%08x\n",
             wdxG.blockTable[start / bs] + start % bs, size, calc_sig(0, dest, size));
  return 0;
}

// image_read_delta is not among the entries set here.
void image_install_callbacks() {
  wdxG.callbacks.writeTarget = io_write_target;
  wdxG.callbacks.progress = io_progress;
  wdxG.callbacks.writeBackup = io_write_backup;
  wdxG.callbacks.readBackup = io_read_backup;
  wdxG.callbacks.readSourceNew = io_read_source_new;
  wdxG.callbacks.readSource = io_read_source;
}
