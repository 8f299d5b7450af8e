/*
 * Reads the fixed head of a delta into wdxG and decides whether the delta and the old image may be
 * used. delta_parse_header merges the flag words, delta_read_image_info and
 * delta_read_excluded_ranges store what the image check needs later, and delta_check_versions
 * compares header words before the whole delta is read for its signature. image_check_source_sig
 * depends on oldSize, oldImageSig, sectorSz and excludedRanges being set by then. Failure codes go
 * to wdxG.error, so a caller must look there when a result is null or 0.
 */
#include "engine/image/delta_header.h"

#include "engine/image/calc_sig.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"

uint32_t ImageByteOrder;

namespace {
constexpr uint32_t SIG_PIECE = 65536;
}

uint32_t image_kri_version() { return KRI_VERSION; }
uint32_t image_scout_version() { return KRI_SCOUT_VERSION; }

DeltaHeader* delta_parse_header(const uint8_t* bytes) {
  const uint32_t addr = mal_allocate(DELTA_HEADER_SIZE);
  if (!addr) return nullptr;
  DeltaHeader* h = ram_ptr<DeltaHeader>(addr);
  for (int i = 0; i < 22; i++) h->w[i] = get_le32(bytes + 4 * i);
  wdxG.numBuffers = h->w[DH_NUM_BUFFERS];
  // Exactly 10000 buffers still pass. numBuffers is already stored when a larger count is refused.
  if (h->w[DH_NUM_BUFFERS] > MAX_BACKUP_BUFFERS) {
    wdxG.error = ENGINE_ERR_TOO_MANY_BUFFERS;
    return nullptr;
  }
  // Bits 8-26 are the caller's: no delta can switch off target writes,
  // backup writes, progress or the scout.
  wdxG.flags = (wdxG.flags & IUF_INSTALLER_MASK) | (h->w[DH_FLAGS] & ~IUF_INSTALLER_MASK);
  wdxG.flags2 = (wdxG.flags2 & IUF_INSTALLER_MASK) | h->w[DH_FLAGS2];
  // Taken from the merged flags, so it must follow the merge. The value is the masked bit itself:
  // test it for non-zero, do not compare it with 1.
  ImageByteOrder = wdxG.flags & IUF_LITTLE_ENDIAN;
  return h;
}

void delta_read_image_info(const uint8_t* bytes) {
  wdxG.oldSize = get_le32(bytes);
  wdxG.newSize = get_le32(bytes + 4);
  wdxG.oldImageSig = get_le32(bytes + 8);
}

const uint8_t* delta_read_excluded_ranges(const uint8_t* bytes, uint32_t count) {
  // One record more than count, for the closing one.
  const uint32_t addr = mal_allocate_sub((count + 1) * sizeof(ExcludedRange));
  if (!addr) return nullptr;
  ExcludedRange* r = ram_ptr<ExcludedRange>(addr);
  for (uint32_t i = 0; i < count; i++, bytes += 12) {
    r[i] = {get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8)};
    // An offset of 0xFFFFFFFF is exempt from the test. Otherwise the end must not fall below the
    // offset: 0xFFFFFFF0 with length 0x20 gives 0x10 and is refused, and so is length 0x10, whose
    // end wraps to 0.
    const bool oldWraps = r[i].oldOffset != 0xFFFFFFFF && r[i].oldOffset + r[i].length < r[i].oldOffset;
    const bool newWraps = r[i].newOffset != 0xFFFFFFFF && r[i].newOffset + r[i].length < r[i].newOffset;
    if (oldWraps || newWraps) {
      wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      return nullptr;
    }
  }
  // sector_sig_old gets this table without a count, so the closing record has to mark its end.
  r[count] = {CLOSE_OFFSET, CLOSE_OFFSET, 0};
  // Set after the whole table has passed, so a refused table leaves the earlier pointer in place.
  wdxG.excludedRanges = r;
  return bytes;
}

EngineError delta_check_versions(const DeltaHeader* h, const uint8_t* bytes, uint32_t max_size, uint32_t,
                                 uint32_t ram_size) {
  wdxG.flags = (wdxG.flags & IUF_INSTALLER_MASK) | (h->w[DH_FLAGS] & ~IUF_INSTALLER_MASK);
  wdxG.flags2 = (wdxG.flags2 & 0x06001F00) | h->w[DH_FLAGS2];
  if (wdxG.flags2 & F2_REVERSE) {
    VN_Trace(wdxG.handle, "Vandrel: The KRI was not compiled to support reverse delta.\n");
    return wdxG.error = ENGINE_ERR_REVERSE_UNSUPPORTED;
  }
  if (h->w[DH_DELTA_SIZE] > max_size) {
    VN_Trace(wdxG.handle, "Vandrel: delta size is too big [0x%08x]\n", h->w[DH_DELTA_SIZE]);
    return wdxG.error = ENGINE_ERR_DELTA_TOO_BIG;
  }
  // A scout-only run accepts a delta of another KRI version. The scout version below must match
  // whatever the operation is.
  if (wdxG.op != OP_ONLY_SCOUT && h->w[DH_VERSION] != KRI_VERSION) {
    VN_Trace(wdxG.handle, "Vandrel: KRI version %d does not match delta version %d and not scout mode\n",
             KRI_VERSION, h->w[DH_VERSION]);
    return wdxG.error = ENGINE_ERR_DELTA_VERSION;
  }
  if (h->w[DH_SCOUT_VERSION] != KRI_SCOUT_VERSION) {
    VN_Trace(wdxG.handle, "Vandrel: delta scout version %d and KRI scout version %d does not match\n",
             h->w[DH_SCOUT_VERSION], KRI_SCOUT_VERSION);
    return wdxG.error = ENGINE_ERR_SCOUT_VERSION;
  }
  // OP_SCOUT_SAVE may run with less RAM than the update itself needs. With 0x80000 bytes given,
  // 0x100000 needed and 0x60000 for the scout save, that operation passes and the others stop with
  // ENGINE_ERR_NO_MEMORY.
  const bool scoutSaveFits = wdxG.op == OP_SCOUT_SAVE && ram_size >= h->w[DH_SCOUT_SAVE_RAM];
  if (h->w[DH_RAM_NEEDED] > ram_size && !scoutSaveFits) {
    VN_Trace(wdxG.handle, "Vandrel: Not enough RAM. Delta created with 0x%08x UA gave to KRI 0x%08x\n",
             h->w[DH_RAM_NEEDED], ram_size);
    return wdxG.error = ENGINE_ERR_NO_MEMORY;
  }
  return delta_check_sig(bytes, h);
}

namespace {

// 0 when the signature matches, else non-zero (the error word may hold why).
uint32_t dalta_calc_sig(const DeltaHeader* h) {
  const uint32_t buf = mal_allocate(SIG_PIECE);
  if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel: %s", "Beginning of _dalta_calc_sig\n");
  // An arena failure is noticed here through the error word, before buf is used.
  if (wdxG.error) return 1;
  const uint32_t size = h->w[DH_DELTA_SIZE];
  // A delta shorter than its own head cannot be verified: the signature of
  // no bytes would let any deltaSig of 0 pass.
  if (size < DELTA_HEAD_SIZE) {
    mal_set_free_start(buf);
    VN_Trace(wdxG.handle, "Error in delta signature!!! found 0x%08x expected 0x%08x\n", 0u, h->w[DH_DELTA_SIG]);
    return 1;
  }
  uint32_t sig = 0;
  // Starts behind word 0, which holds the expected signature itself. A deltaSize of 100000 is read
  // as 65536 bytes at 4 and 34460 bytes at 65540.
  for (uint32_t at = 4; at < size;) {
    const uint32_t n = size - at < SIG_PIECE ? size - at : SIG_PIECE;
    wdxG.error = wdxG.callbacks.readDelta(ram_ptr(buf), at, n);
    if (wdxG.error) {
      mal_set_free_start(buf);
      return wdxG.error;
    }
    if (wdxG.flags & IUF_TRACE_DELTA_READS)
      VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", at, n,
               calc_sig(0, ram_ptr(buf), n));
    // The running value seeds the next piece, so the pieces must be taken in ascending order
    // without gaps. The trace above signs the piece alone, from 0.
    sig = calc_sig(sig, ram_ptr(buf), n);
    if (wdxG.flags & IUF_TRACE_INTERMEDIATE_SIG)
      VN_Trace(wdxG.handle, "Vandrel: delta intermediate signature value 0x%08x\n", sig);
    at += n;
  }
  mal_set_free_start(buf);
  if (sig == h->w[DH_DELTA_SIG]) {
    if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel: %s", "End of _dalta_calc_sig\n");
    return 0;
  }
  VN_Trace(wdxG.handle, "Error in delta signature!!! found 0x%08x expected 0x%08x\n", sig, h->w[DH_DELTA_SIG]);
  return 1;
}

}  // namespace

EngineError delta_check_sig(const uint8_t*, const DeltaHeader* h) {
  // A non-zero answer with an empty error word means a mismatch. Read and arena failures keep
  // their own code.
  if (!dalta_calc_sig(h)) return 0;
  if (wdxG.error) return wdxG.error;
  VN_Trace(wdxG.handle, "Vandrel: delta is corrupt (signature failure) [0x%08x]\n", ENGINE_ERR_DELTA_SIG);
  return wdxG.error = ENGINE_ERR_DELTA_SIG;
}

EngineError image_init_check() {
  // Overwrites the operation, so a caller that wants another one must set it after this call.
  wdxG.op = OP_RUN_SAVED;
  wdxG.lastPercent = 0;
  wdxG.decompressorFlag = 1;
  wdxG.regenerating = 0;
  wdxG.error = 0;
  wdxG.sectionCount = 1;
  wdxG.verifiedSectors = 0;
  wdxG.totalSectors = 0;
  if (!wdxG.callbacks.writeTarget) {
    VN_Trace(wdxG.handle, "Vandrel: got NULL function pointer [0x%08x]\n", ENGINE_ERR_MISSING_FUNCTION);
    return wdxG.error = ENGINE_ERR_MISSING_FUNCTION;
  }
  if (!wdxG.callbacks.readSource) {
    VN_Trace(wdxG.handle, "Vandrel: no read func or image pointer [0x%08x]\n", ENGINE_ERR_MISSING_FUNCTION);
    return wdxG.error = ENGINE_ERR_MISSING_FUNCTION;
  }
  if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel Init start version [%d] OK\n", KRI_VERSION);
  return 0;
}

uint8_t* image_read_source(uint32_t offset, uint32_t length) {
  // The buffer must be set and hold length bytes. The assignment also replaces an error code left
  // from before.
  wdxG.error = wdxG.callbacks.readSource(offset, wdxG.sectorBuffer, length);
  return wdxG.sectorBuffer;
}

uint32_t image_check_source_sig() {
  const uint32_t sz = wdxG.sectorSz;
  // Reads land in free engine RAM without reserving it.
  const uint32_t lo = mal_allocate(0);
  // The gap between the two arena ends must hold one sector. As it is not reserved, an allocation
  // made during the loop below would hand out the same bytes.
  if (mal_allocate_from_end(0) - lo < sz) {
    wdxG.error = ENGINE_ERR_NO_MEMORY;
    return 0;
  }
  wdxG.sectorBuffer = ram_ptr(lo);
  uint32_t sig = 0, counted = 0;
  for (uint32_t at = 0; at < wdxG.oldSize; at += sz) {
    // The last piece may be short: 10000 bytes in sectors of 4096 are read as 4096, 4096 and 1808.
    const uint32_t n = wdxG.oldSize - at < sz ? wdxG.oldSize - at : sz;
    const uint8_t* b = image_read_source(at, n);
    if (wdxG.error) {
      VN_Trace(wdxG.handle, "Vandrel: Read from image fail\n");
      wdxG.sectorBuffer = nullptr;
      return 0;
    }
    sig = sector_sig_old(wdxG.excludedRanges, b, at, n, sig);
    wdxG.verifiedSectors++;
    counted++;
    report_progress();
    // report_progress has no result here; its failure is seen in the error word.
    if (wdxG.error) {
      VN_Trace(wdxG.handle, "Vandrel: Progress bar fail\n");
      wdxG.sectorBuffer = nullptr;
      return 0;
    }
  }
  // The bytes were borrowed, so each way out of the loop drops the pointer to them.
  wdxG.sectorBuffer = nullptr;
  if (sig == wdxG.oldImageSig) return 1;
  // A mismatch takes this pass's sectors back out of the progress count, not below 0. Here 0 is
  // returned with the error word clear, which tells a mismatch from a failed read.
  wdxG.verifiedSectors = wdxG.verifiedSectors > counted ? wdxG.verifiedSectors - counted : 0;
  return 0;
}
