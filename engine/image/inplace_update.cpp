/*
 * Brings one delta section up to date in place, one sector at a time in a fixed update order. A
 * scouting call reads sectors back, compares their signatures and turns the result into a resume
 * point; an updating call is given that point, sets up map and buffer again, prepares dependency
 * lists and streams, then rebuilds the remaining sectors in RAM and writes them. The steps share
 * wdxG, above all sectorBuffer, order, the signature arrays, resumePoint and error. The scout step
 * has to come first in both calls, because it allocates the sector map and the sector buffer that
 * the later steps use.
 */
#include "engine/image/inplace_update.h"

#include "board/platform/mem_ops.h"
#include "engine/image/backup.h"
#include "engine/image/delta_header.h"
#include "engine/image/image_io.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"

namespace {

constexpr uint32_t RESUME_FAILED = 0xFFFFFFFE;  // -2

bool traced(uint32_t bit) { return wdxG.flags & bit; }

// Bytes of sector s that lie inside an image of the given size.
uint32_t sector_len(uint32_t size, uint32_t s) {
  const uint32_t at = s * wdxG.sectorSz;
  if (at >= size) return 0;
  // With 4096-byte sectors and an image of 10000 bytes, sector 2 starts at 8192 and gets 1808
  // bytes, while sector 3 starts past the end and gets 0.
  return size - at < wdxG.sectorSz ? size - at : wdxG.sectorSz;
}

// Works on what sectorBuffer holds at the moment, so sector s has to be read before this is
// called.
uint32_t sig_of_old(uint32_t s, uint32_t len) {
  return sector_sig_old(wdxG.excludedRanges, wdxG.sectorBuffer, s * wdxG.sectorSz, len, 0);
}
uint32_t sig_of_new(uint32_t s, uint32_t len) {
  return sector_sig_new(wdxG.excludedRanges, wdxG.sectorBuffer, s * wdxG.sectorSz, len, 0);
}

// For is_update 1 this stops once the map and the buffer exist and leaves resumePoint to the
// caller. Otherwise two scans of the update order meet: m is one past the last position without
// its old bytes, v is the first position without its new bytes, and comparing them gives the
// resume point.
void inplace_scout(uint32_t is_update) {
  const uint32_t addr = mal_allocate(sizeof(SectorMapDesc));
  if (!addr) return;
  SectorMapDesc* d = ram_ptr<SectorMapDesc>(addr);
  mem_set(d, 0, sizeof(*d));
  wdxG.sectorMap = d;
  read_sector_map(d, is_update == 1);
  if (wdxG.error) return;
  if (!wdxG.sectorBuffer) {
    const uint32_t b = mal_allocate(wdxG.sectorSz);
    if (!b) return;
    wdxG.sectorBuffer = ram_ptr(b);
  }
  if (is_update == 1) return;
  // Without a scout the section starts at position 0 and no signature is compared.
  if (wdxG.op == OP_NO_SCOUT) {
    wdxG.resumePoint = 0;
    return;
  }
  const uint32_t K = d->orderCount;

  // Phase 1: sectors outside the update order must hold their old bytes.
  if (traced(IUF_TRACE_PHASE)) VN_Trace(wdxG.handle, "Vandrel: %s", "Vandrel: Start verifying unchanged sectors\n");
  for (uint32_t i = 0; i < d->newCount; i++) {
    // A position of K or more means that the update loop does not write this sector. An
    // interrupted run of this section therefore cannot explain a difference here, so a mismatch is
    // an error unless the backup tag says otherwise.
    if (wdxG.orderOfSector[i] < K) continue;
    const uint32_t len = sector_len(wdxG.oldSize, i);
    image_read_source(i * wdxG.sectorSz, len);
    if (wdxG.error) return;
    const uint32_t sig = sig_of_old(i, len);
    if (sig != wdxG.oldSigs[i]) {
      if (wdxG.flags & IUF_BACKUP_TAG) {
        const int32_t r = find_backup_tag();
        // -1 means that the tag names this very section, so the mismatch is reported below. The
        // other results serve as resume points as they are: 0, 2 * K, or -2, which the cast turns
        // into RESUME_FAILED.
        if (r != -1) {
          wdxG.resumePoint = static_cast<uint32_t>(r);
          return;
        }
      }
      VN_Trace(wdxG.handle,
               "Vandrel: Error in position 0x%x, in sector number 0x%x, expected signature 0x%08x calculated "
               "signature 0x%08x\n",
               i * wdxG.sectorSz, i, wdxG.oldSigs[i], sig);
      VN_Trace(wdxG.handle, "Vandrel: current app is corrupt or mismatch delta base version\n");
      wdxG.error = ENGINE_ERR_SOURCE_MISMATCH;
      wdxG.resumePoint = RESUME_FAILED;
      return;
    }
    if (traced(IUF_TRACE_SECTOR_SIG)) VN_Trace(wdxG.handle, "Vandrel: verify sector %d. sector status: same\n", i);
    wdxG.verifiedSectors++;
    report_progress();
    if (wdxG.error) return;
  }
  if (traced(IUF_TRACE_SECTOR_SIG)) VN_Trace(wdxG.handle, "Vandrel: End verifying unchanged sectors\n");

  // Phase 2: from the end, the positions that still hold old data.
  if (traced(IUF_TRACE_PHASE)) VN_Trace(wdxG.handle, "Vandrel: %s", "match sectors to base version\n");
  // Stays 0 if the scan meets no mismatch. With K = 5 and the first mismatch from the end at
  // position 1, m becomes 2: positions 2 to 4 still hold old data.
  uint32_t m = 0;
  for (uint32_t k = K; k-- > 0;) {
    const uint32_t s = wdxG.order[k];
    const uint32_t len = sector_len(wdxG.oldSize, s);
    bool same = true;
    if (len) {
      image_read_source(s * wdxG.sectorSz, len);
      // A failed read counts as a sector without its old data. The error is cleared so that the
      // scan ends here with a usable m instead of failing the scout.
      if (wdxG.error) {
        wdxG.error = 0;
        same = false;
      }
    }
    const uint32_t sig = same ? sig_of_old(s, len) : 0;
    if (same) same = sig == wdxG.oldSigs[s];
    if (traced(IUF_TRACE_SECTOR_SIG))
      VN_Trace(wdxG.handle,
               "Vandrel: signature for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig 0x%08x expected sig "
               "0x%08x is_a %d\n",
               s * wdxG.sectorSz, s, k, sig, wdxG.oldSigs[s], 1);
    if (!same) {
      if (traced(IUF_TRACE_SECTOR_SIG))
        VN_Trace(wdxG.handle,
                 "Vandrel: signature failure for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig val 0x%08x "
                 "expected sig val 0x%08x a\n",
                 s * wdxG.sectorSz, s, k, sig, wdxG.oldSigs[s]);
      m = k + 1;
      break;
    }
    wdxG.verifiedSectors++;
    report_progress();
    if (wdxG.error) break;
  }
  if (wdxG.error == ENGINE_ERR_PORT_BACKUP_READ || wdxG.error == 0x800000D2) wdxG.error = 0;
  if (wdxG.error || m == 0) {
    wdxG.resumePoint = 0;
    return;
  }
  // Reached with m above 0, so a scout-only call that meets a position without its old data ends
  // with an error and skips phase 3.
  if (wdxG.op == OP_ONLY_SCOUT) {
    VN_Trace(wdxG.handle, "Vandrel: in onlyScout mode we only check the source version\n");
    wdxG.error = ENGINE_ERR_SCOUT_ONLY_DONE;
    wdxG.resumePoint = RESUME_FAILED;
    return;
  }

  // Phase 3: from the start, the positions that already hold new data.
  if (traced(IUF_TRACE_PHASE)) VN_Trace(wdxG.handle, "Vandrel: %s", "match sectors to new version\n");
  // The callback is replaced for this phase alone. Failures inside the loop leave by break, not by
  // return, so that the kept callback is put back before the error is tested.
  const ReadSourceFn kept = wdxG.callbacks.readSource;
  if (wdxG.callbacks.readSourceNew) wdxG.callbacks.readSource = wdxG.callbacks.readSourceNew;
  // K stands for the case in which the scan finds new data at every position.
  uint32_t v = K;
  for (uint32_t j = 0; j < K; j++) {
    const uint32_t s = wdxG.order[j];
    const uint32_t len = sector_len(wdxG.newSize, s);
    if (len) {
      image_read_source(s * wdxG.sectorSz, len);
      // Unlike phase 2, a failed read is not taken as a mismatch here: the error stays set and
      // ends the scout.
      if (wdxG.error) break;
    }
    const uint32_t sig = sig_of_new(s, len);
    if (traced(IUF_TRACE_SECTOR_SIG))
      VN_Trace(wdxG.handle,
               "Vandrel: signature for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig 0x%08x expected sig "
               "0x%08x is_a %d\n",
               s * wdxG.sectorSz, s, j, sig, wdxG.newSigs[s], 0);
    if (sig != wdxG.newSigs[s]) {
      if (traced(IUF_TRACE_SECTOR_SIG))
        VN_Trace(wdxG.handle,
                 "Vandrel: signature failure for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig val 0x%08x "
                 "expected sig val 0x%08x b\n",
                 s * wdxG.sectorSz, s, j, sig, wdxG.newSigs[s]);
      v = j;
      break;
    }
    wdxG.verifiedSectors++;
    wdxG.sectionSteps += 2;
    report_progress();
    if (wdxG.error) break;
  }
  wdxG.callbacks.readSource = kept;
  if (wdxG.error) return;

  // If m is at most v, each position holds old or new data and the update can go on at v. If m is
  // greater, position v lacks its new data and position m - 1 lacks its old data.
  if (m > v) {
    if (wdxG.flags & IUF_BACKUP_TAG) {
      const int32_t r = find_backup_tag();
      if (r != -1) {
        wdxG.resumePoint = static_cast<uint32_t>(r);
        return;
      }
    }
    // Here v and m - 1 are the same position, the one whose write was cut short. With v = 4 and m
    // = 5 the resume point is 9. With v = 4 and m = 7, positions 4 and 6 are both damaged, which
    // one interrupted write cannot explain, so that case fails below.
    if (m == v + 1) {
      wdxG.resumePoint = 2 * v + 1;
      return;
    }
    // v is a valid index here, since m is at most K and greater than v.
    const uint32_t s = wdxG.order[v];
    VN_Trace(wdxG.handle, "Vandrel: Source signaure error in order %d sectorIndex %d offset %ud\n", v, s,
             s * wdxG.sectorSz);
    wdxG.error = ENGINE_ERR_SOURCE_MISMATCH;
    wdxG.resumePoint = RESUME_FAILED;
    return;
  }
  // With the XOR backup a position between the first and the last is
  // taken as interrupted: its stretches come back from the backup.
  wdxG.resumePoint = (wdxG.flags & IUF_IFS) && v > 0 && v < K ? 2 * v + 1 : 2 * v;
}

// The streams are opened in the order they are needed: stream 1 first, because the code tables are
// read from it, then stream 0. apply_init comes last, when both stream addresses are in the
// context. Both callers pass 0 for reverse.
EngineError inplace_prepare(SectorMapDesc* d, uint32_t reverse) {
  if (wdxG.flags & IUF_IFS) {
    // Multiplied in 64 bits and capped: 0x10000 buffers of 0x10000 bytes give 2^32, which 32 bits
    // would turn into 0.
    const uint64_t budget = static_cast<uint64_t>(wdxG.numBuffers) * wdxG.sectorSz;
    if (const EngineError e =
            build_dependencies_ifs(d, budget > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(budget)))
      return e;
  } else if (const EngineError e = build_dependencies(d)) {
    return e;
  }
  wdxG.apply->diff = ram_addr(&wdxG.streams[1]);
  if (const EngineError e = stream_open(1)) return e;
  if (const EngineError e = read_code_tables(wdxG.apply, &wdxG.streams[1])) return e;
  wdxG.apply->literal = ram_addr(&wdxG.streams[0]);
  if (const EngineError e = stream_open(0)) return e;
  apply_init(wdxG.apply, reverse != 0);
  return 0;
}

void inplace_update_sectors(SectorMapDesc* d) {
  const uint32_t K = d->orderCount;
  const uint32_t sz = wdxG.sectorSz;
  // The whole resume point: order positions are not capped at 16 bits.
  const uint32_t p0 = wdxG.resumePoint / 2;
  // Skipped positions are credited with two steps each, the same as a position written below.
  wdxG.sectionSteps += 2 * p0;
  // Resume points 8 and 9 both enter at position 4. protect_position receives the whole value, so
  // it can still tell an interrupted position from one not started.
  for (uint32_t p = p0; p < K && !wdxG.error; p++) {
    const uint32_t s = wdxG.order[p];
    // This and keep_pieces have to come before the write, which replaces the old bytes of sector
    // s.
    if (image_failed(protect_position(p, wdxG.resumePoint))) return;
    // Shifted back by the sector's offset so that image offsets can index it directly: with sz
    // 4096 and s 3, offset 12300 is sectorBuffer[12]. It fits offsets inside sector s and no
    // others.
    uint8_t* base = wdxG.sectorBuffer - s * sz;
    if (image_failed(keep_pieces(p, s, base))) return;
    apply_seek_sector(wdxG.apply, &wdxG.sectorRecords[s], wdxG.sectorBuffer, s * sz);
    // The PieceRecord cursor of the two-list translation has no record to pass.
    const DepEntry* deps = ram_ptr<const DepEntry>(d->deps);
    // deps and sectorRecords are both read at s + 1, so each needs an entry behind the one of the
    // last sector.
    const uint32_t listEnd = ram_addr(&PieceRecords[deps[s + 1].recordStart]);
    wdxG.apply->translation.pieceCursor = wdxG.apply->translation.pieceEnd = listEnd;
    apply_sector(wdxG.sectorRecords[s + 1].w[3], wdxG.apply);
    if (wdxG.error) return;
    // A full sz bytes are written even if the image ends inside this sector.
    wdxG.error = wdxG.callbacks.writeTarget(s * sz, wdxG.sectorBuffer, sz);
    if (wdxG.error) return;
    wdxG.sectionSteps += 2;
    report_progress();
  }
  if (!wdxG.error) translation_finish(&wdxG.apply->translation);
}

// Preparation goes first because it opens the streams and fills the ApplyContext that the sector
// loop uses. The closing hook is skipped after an error.
void inplace_run() {
  SectorMapDesc* d = wdxG.sectorMap;
  if (image_failed(inplace_prepare(d, 0))) return;
  const uint32_t b2 = mal_allocate(wdxG.sectorSz);
  if (!b2) return;
  wdxG.sectorBuffer2 = ram_ptr(b2);
  if (image_failed(ram_copy_area_setup(wdxG.resumePoint))) return;
  set_sector_stream_offsets(d->newCount);
  if (wdxG.error) return;
  if (wdxG.flags & IUF_IFS) {
    wdxG.callbacks.readSourceNew = io_read_source_new;
    if (image_failed(backup_build(d, wdxG.resumePoint))) return;
  }
  inplace_update_sectors(d);
  if (!wdxG.error) apply_done_hook(wdxG.apply);
}

}  // namespace

int32_t find_backup_tag() {
  if (wdxG.error) return -2;
  const uint32_t K = wdxG.sectorMap ? wdxG.sectorMap->orderCount : 0;
  for (uint32_t i = 0; i < wdxG.numBuffers; i++) {
    // Borrows the start of sectorBuffer, so the sector last read there is lost; the scout has
    // compared its signature before it calls this. The buffer is cleared each time so that bytes
    // of an earlier read cannot pass for a tag.
    uint8_t* tag = wdxG.sectorBuffer;
    mem_set(tag, 0, BACKUP_TAG_SIZE);
    wdxG.error = wdxG.callbacks.readBackup(i, wdxG.sectorSz - BACKUP_TAG_SIZE, tag, BACKUP_TAG_SIZE);
    if (wdxG.error) return -2;
    if (tag[0] != 'V' || tag[1] != 'N' || tag[2] != 'L' || tag[3] != 'T') continue;
    const uint32_t t = get_le16(tag + 4);
    const uint32_t c = wdxG.sectionIndex;
    if (c == t) return -1;
    // Sections count upwards: with a tag naming section 3, section 5 has not been started and
    // gives 0, while section 1 is finished and gives 2 * K.
    return c > t ? 0 : static_cast<int32_t>(2 * K);
  }
  VN_Trace(wdxG.handle, "Vandrel: can't find 'VNLT' in backup 0x%08x\n", wdxG.numBuffers);
  wdxG.error = ENGINE_ERR_NO_BACKUP_TAG;
  return -2;
}

EngineError inplace_update_section(uint32_t is_update, uint32_t resume_point) {
  // Zero-byte allocations return the current ends of the free area, used as marks to reset the
  // allocator at the end.
  const uint32_t lo = mal_allocate(0);
  const uint32_t hi = mal_allocate_from_end(0);
  // A null sectorBuffer makes the scout allocate a new one instead of using an address from an
  // earlier section.
  wdxG.sectorBuffer = nullptr;
  wdxG.sectorBuffer2 = nullptr;
  RamCopyArea = nullptr;
  if (stream_section_open() == 0) inplace_scout(is_update);
  if (wdxG.error) return wdxG.error;
  // Set after the scout, which finds no resume point of its own for is_update 1.
  if (is_update == 1) wdxG.resumePoint = resume_point;
  if (wdxG.resumePoint == 2 * wdxG.sectorMap->orderCount) return 0;
  if (is_update == 1) inplace_run();
  mal_set_free_start(lo);
  mal_set_free_finish(hi);
  return wdxG.error;
}

void inplace_scout_pass(uint32_t is_update) { inplace_scout(is_update); }

EngineError inplace_prepare_section(SectorMapDesc* d) { return inplace_prepare(d, 0); }
