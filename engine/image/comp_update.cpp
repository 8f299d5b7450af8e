/*
 * Rebuilds the sectors of a compressed image in the order the sector map gives. Each position
 * finds where production has to start, regenerates uncompressed data, recompresses it into an
 * output area in RAM and writes the finished sector. Compressed position p, uncompressed position
 * u, output pointer optr and block b of chunk c advance together. Output outside the sector goes
 * to a list in RAM, where a later position finds it as a head or tail. A resumed run repeats
 * earlier positions without their writes, since later ones depend on that list.
 */
#include "engine/image/comp_update.h"

#include "board/platform/mem_ops.h"
#include "engine/image/comp_backup.h"
#include "engine/image/comp_binding.h"
#include "engine/image/comp_large_block.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_plan_check.h"
#include "engine/image/comp_read_range.h"
#include "engine/image/comp_recompress.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_io.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/state_records.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

// The descriptors live with the codecs; a program linked without them has
// none (see comp_types.cpp).
#pragma weak comp_old_desc
#pragma weak comp_new_desc

namespace {

constexpr uint32_t OUTPUT_SLACK = 48;
constexpr uint32_t MAX_BLOCK_ROOM = 0x18000;

uint32_t align4(uint32_t a) { return (a + 3) & ~3u; }
uint64_t chunk_comp_end(const CompChunk* c) { return static_cast<uint64_t>(c->compOffset) + c->compSize; }
uint64_t chunk_uncomp_end(const CompChunk* c) { return static_cast<uint64_t>(c->uncompOffset) + c->uncompSize; }
// A table entry holds the compressed end of its block, so block b starts at entry b - 1. Block 0
// has no entry in front and starts at the chunk's offset, passed through the fix-up (mode 4).
uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}
SectorRecord* record_at(uint32_t m) { return ram_ptr<SectorRecord>(wdxG.sectorRecordTable[m]); }

// Regenerates new uncompressed [x, y) at d.
EngineError regenerate(CompImageDesc* N, uint32_t p, uint32_t x, uint32_t y, const CompChunk* c, const uint32_t* e,
                       uint8_t* d) {
  return comp_read_range(N, p, x, y, c, e, d);
}

}  // namespace

EngineError comp_update_sectors() {
  if (&comp_new_desc == nullptr || &comp_old_desc == nullptr) return image_fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION);
  CompImageDesc* N = &comp_new_desc;
  if (!N->other) {
    const CompDescBinding bind = comp_desc_binding();
    if (!bind.relink) return image_fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION);
    bind.relink(bind.oldDesc, bind.newDesc, &wdxG);
  }
  SectorMapDesc* map = wdxG.sectorMap;
  ApplyContext* A = wdxG.apply;
  const uint32_t S = wdxG.sectorSz;
  const uint32_t K = map->orderCount;
  const uint32_t newSize = wdxG.newSize;
  const uint32_t spanReserve = map->largestPlus4;
  // 1. The list head, and the pad of the first chunk.
  const uint32_t listAt = mal_allocate(STATE_REC_HEAD);
  if (!listAt) return image_fail(ENGINE_ERR_NO_MEMORY);
  uint8_t* list = ram_ptr(listAt);
  CompChunk* first = comp_sector_chunk(N, 0);
  // Sector 0 may map to the front sentinel; the shift below is then taken from the first real
  // chunk.
  if (first == comp_chunks(N) - 1 && N->chunkCount) first = comp_chunks(N);
  uint32_t Kpad = 0;
  if (first->uncompOffset > first->compOffset) {
    // With offsets 0x1006 and 0x1000 P is 6; if the first piece is empty and the second starts at
    // 4, Kpad is 4 and w[4] drops by 2.
    const uint32_t P = first->uncompOffset - first->compOffset;
    const CopyPiece* pc = map_pieces(map);
    if (map->pieceCount > 1 && pc[0].length == 0 && pc[1].newOffset != 0)
      Kpad = P < pc[1].newOffset ? P : pc[1].newOffset;
    SectorRecord* r0 = record_at(0);
    r0->w[3] = P;
    r0->w[4] -= P - Kpad;
  }
  // 2.
  if (wdxG.resumePoint >= 2 * K) return 0;
  if (wdxG.error) return wdxG.error;
  if (const EngineError r = ram_copy_area_setup(wdxG.resumePoint)) return image_fail(r);
  list[0] = 0xFF;
  list[1] = 0xFF;
  if (K == 0) return wdxG.error;
  // A plan that loses a state the update needs is refused before a write.
  if (const EngineError e = comp_check_state_plan(&comp_old_desc)) return e;
  // Each position has two steps, 2k for the backup and 2k + 1 for the write. Resuming at 5, k = 2
  // skips the backup but does the write; k = 0 and 1 only rebuild their data for the list.
  const uint32_t rpLow = wdxG.resumePoint & 0xFFFF;
  // The uncompressed position reached runs on from position to position: a
  // sector that a head fills wholly rebuilds nothing of its own.
  uint64_t u = 0;
  // 3.
  for (uint32_t k = 0; k < K && !wdxG.error; k++) {
    const uint32_t s = wdxG.order[k];
    const CompChunk* c = comp_sector_chunk(N, s);
    if (2 * k >= rpLow)
      if (const EngineError r = comp_write_backup(k)) return r;
    // 3.2 Tail.
    uint32_t tailLen = 0;
    // Tails are looked up under -4 - s and heads under s, so both can share one list: sector 5
    // uses -9 and 5.
    uint8_t* tail = state_rec_find(list, -4 - static_cast<int32_t>(s), &tailLen);
    uint64_t end = static_cast<uint64_t>(S) * (s + 1) < newSize ? static_cast<uint64_t>(S) * (s + 1) : newSize;
    // Production stops short of the tail, whose bytes are appended after the loop.
    if (tail) end -= tailLen;
    // 3.3 Output area and head.
    uint8_t* out = ram_ptr(align4(listAt + state_rec_length(list) + 6 * map->newCount));
    uint32_t headLen = 0;
    uint8_t* head = state_rec_find(list, static_cast<int32_t>(s), &headLen);
    uint64_t p = static_cast<uint64_t>(S) * s;
    uint8_t* optr = out;
    uint8_t* sectorStart = out;
    if (head) {
      mem_move(optr, head, headLen);
      optr += headLen;
      p += headLen;
    }
    uint32_t b = 0;
    uint32_t m = s;
    // 3.4 Where production starts.
    if (p < end) {
      // A single-block chunk is produced from its beginning, so without a head production backs up
      // to the sector the chunk starts in. For s = 5, sectors of 0x1000 and a chunk at 0x3400, t
      // is 3: p becomes 0x3000 and sectorStart lies 0x2000 past optr. The chunk in effect there
      // may be an earlier one, hence the loop.
      if (!head && c->blockSize == SINGLE_BLOCK) {
        while (p < chunk_comp_end(c)) {
          const uint32_t t = c->compOffset / S;
          if (c->compOffset == static_cast<uint64_t>(S) * t || wdxG.orderOfSector[t + 1] < wdxG.orderOfSector[t])
            break;
          sectorStart = optr + static_cast<uint64_t>(S) * (s - t);
          c = comp_sector_chunk(N, t);
          p = static_cast<uint64_t>(S) * t;
          uint32_t hl = 0;
          uint8_t* h = state_rec_find(list, static_cast<int32_t>(t), &hl);
          if (h) {
            mem_move(optr, h, hl);
            p += hl;
            head = h;
            headLen = hl;
            break;
          }
          if (t == 0) break;
        }
      }
      if (p < chunk_comp_end(c) && p >= c->compOffset) {
        SectorRecord* rs = record_at(s);
        b = c->blockSize == SINGLE_BLOCK ? 0 : (rs->w[3] - c->uncompOffset) / c->blockSize;
        const uint32_t q = block_start(c, b);
        if (!head) {
          p = q;
          // m is the first sector starting at or after q. With sectors of 0x1000, s = 2 and q =
          // 0x2100, m is 3: the block starts too late to cover the sector's beginning, so the one
          // before it is taken.
          m = (q + S - 1) / S;
          if (s < m && b > 0) {
            b--;
            p = block_start(c, b);
            m--;
          }
          sectorStart = optr + (static_cast<uint64_t>(S) * s - p);
        } else {
          m = s;
          // The head already holds the rest of a block that starts at or before the sector start,
          // so production goes on with the next one.
          if (q <= static_cast<uint64_t>(S) * s) b++;
        }
        u = static_cast<uint64_t>(b) * (c->blockSize == SINGLE_BLOCK ? 0 : c->blockSize) + c->uncompOffset;
        // The rebuild's buffer: block b's input area (step 5 places it there).
        const uint32_t Eb = comp_block_entries(c)[b] & BLOCK_OFFSET_MASK;
        const uint64_t Rb = Eb + static_cast<uint64_t>(OUTPUT_SLACK) - p;
        const uint32_t R0 = Rb < MAX_BLOCK_ROOM ? static_cast<uint32_t>(Rb) : MAX_BLOCK_ROOM;
        apply_seek_sector(A, record_at(m), ram_ptr(align4(ram_addr(optr) + R0)), static_cast<uint32_t>(u));
        if (p < static_cast<uint64_t>(S) * m) m--;
      } else {
        // Raw stretch behind c.
        m = static_cast<uint32_t>(p / S);
        u = head ? chunk_uncomp_end(c) : record_at(m)->w[3];
        const CompChunk* cn = c + 1;
        // The uncompressed and compressed gaps to the next chunk are compared modulo 4: gaps of
        // 0x12 and 0x10 give pad 2. The regenerated run starts that much earlier, so that u and p
        // reach the next chunk together.
        const uint32_t pad =
            cn->compOffset > newSize ? 0
                                     : static_cast<uint32_t>((cn->uncompOffset - u - (cn->compOffset - p)) & 3);
        const uint64_t stop = cn->compOffset < end ? cn->compOffset : end;
        const uint32_t len = static_cast<uint32_t>(stop - p);
        if (p - pad == 0) {
          A->saved[0] += Kpad;
          record_at(m)->w[0] += Kpad;
        }
        apply_seek_sector(A, record_at(m), optr - pad, static_cast<uint32_t>(u));
        if (regenerate(N, static_cast<uint32_t>(p - pad), static_cast<uint32_t>(u), static_cast<uint32_t>(u) + len + pad,
                       cn, nullptr, optr - pad))
          return wdxG.error;
        comp_codecs.chunkFixupFn(static_cast<uint32_t>(p - pad), len + pad, optr - p, cn, 0, N);
        p += len;
        optr += len;
        u += len + pad;
        b = 0;
        c = cn;
      }
    }
    // 3.5 Produce chunk c from block b.
    while (p < end && !wdxG.error) {
      comp_codecs.chunkFixupFn(static_cast<uint32_t>(p), static_cast<uint32_t>(end - p), optr - p, c, 3, N);
      bool chunkDone = false;
      for (;; b++) {
        const uint32_t nb = comp_chunk_blocks(c);
        // This also stops a run past the last chunk, as a sentinel has 0 blocks.
        if (b >= nb) return image_fail(ENGINE_ERR_CORRUPT_DATA);
        const uint32_t e = comp_block_entries(c)[b];
        const uint32_t E = e & BLOCK_OFFSET_MASK;
        if (E < p) return image_fail(ENGINE_ERR_CORRUPT_DATA);
        // Asking for 0 bytes gives the present high end, which is set again after the block to
        // drop what was taken from there.
        const uint32_t release = mal_allocate_from_end(0);
        const uint64_t bsz = c->blockSize == SINGLE_BLOCK ? c->uncompSize : c->blockSize;
        // The last block may be short: 0x2800 bytes in blocks of 0x1000 leave 0x800 for b = 2.
        const uint64_t Lb = c->uncompSize - static_cast<uint64_t>(b) * (c->blockSize == SINGLE_BLOCK ? 0 : bsz);
        const uint32_t L = static_cast<uint32_t>(Lb < bsz ? Lb : bsz);
        // The input lies behind the block's whole output where the RAM
        // allows (the output never runs into unread input); else the
        // output room is capped and the block goes in pieces.
        const uint64_t full = static_cast<uint64_t>(E) + OUTPUT_SLACK - p;
        uint32_t R = static_cast<uint32_t>(full);
        // The 3 covers the rounding by align4. With 0x20000 output bytes left, full is 0x20030;
        // when that does not fit, R is capped at 0x18000 and, being below full, leads to the
        // piecewise path.
        if (ram_addr(optr) + full + 3 + L + spanReserve > release)
          R = full < MAX_BLOCK_ROOM ? static_cast<uint32_t>(full) : MAX_BLOCK_ROOM;
        uint8_t* in = ram_ptr(align4(ram_addr(optr) + R));
        uint32_t produced = 0;
        if (R < full || ram_addr(in) + static_cast<uint64_t>(L) + spanReserve > release) {
          // The regenerated input and the output do not fit below the high
          // end: only a large compressed block of entry 6 goes in pieces.
          const uint32_t whole = c->blockSize < c->uncompSize ? c->blockSize : c->uncompSize;
          if (whole <= LARGE_BLOCK_MIN || comp_codec_entry(c->type) != static_cast<int32_t>(CODEC_ENTRY) ||
              (e & (BLOCK_RAW | BLOCK_STORED)))
            return image_fail(ENGINE_ERR_NO_MEMORY);
          if (comp_compress_large_block(N, c, b, static_cast<uint32_t>(p), static_cast<uint32_t>(u), L, optr, R,
                                        spanReserve, &produced))
            return wdxG.error;
          u += L;
        } else {
          // Biased by u, so that base plus an uncompressed position is its address in the buffer.
          A->base = ram_addr(in) - static_cast<uint32_t>(u);
          if (regenerate(N, static_cast<uint32_t>(p), static_cast<uint32_t>(u), static_cast<uint32_t>(u) + L, c,
                         comp_block_entries(c) + b, in))
            return wdxG.error;
          u += L;
          mal_set_free_finish(release);
          if (comp_recompress_block(c, b, static_cast<uint32_t>(p), in, L, optr, R, &produced)) return wdxG.error;
        }
        mal_set_free_finish(release);
        p += produced;
        optr += produced;
        // Only a chunk that ends within this sector goes on to the raw stretch; a block that
        // passes the end leaves a surplus for the next sector's head.
        if (p <= end && p == chunk_comp_end(c)) {
          chunkDone = true;
          break;
        }
        if (p >= end) break;
      }
      if (!chunkDone) break;
      // 3.5.7 Raw stretch behind the chunk.
      const CompChunk* cn = c + 1;
      const uint32_t pad =
          cn->compOffset > newSize ? 0 : static_cast<uint32_t>((cn->uncompOffset - u - (cn->compOffset - p)) & 3);
      const uint64_t stop = cn->compOffset < end ? cn->compOffset : end;
      const uint64_t y = u + (stop - p) + pad;
      // Steps back over the last pad bytes of output, which the run writes again. With p = 0x1002,
      // pad 2 and stop 0x1010, 16 bytes go in from 0x1000 and p ends at 0x1010.
      optr -= pad;
      p -= pad;
      if (y != u) {
        A->base = ram_addr(optr) - static_cast<uint32_t>(u);
        if (regenerate(N, static_cast<uint32_t>(p), static_cast<uint32_t>(u), static_cast<uint32_t>(y), cn, nullptr,
                       optr))
          return wdxG.error;
        comp_codecs.chunkFixupFn(static_cast<uint32_t>(p), static_cast<uint32_t>(y - u), optr - p, cn, 0, N);
        p += y - u;
        optr += y - u;
        u = y;
      }
      c = cn;
      b = 0;
    }
    if (wdxG.error) return wdxG.error;
    // 3.6 - 3.8
    apply_skip(A, s, nullptr, static_cast<uint32_t>(u));
    // The progress report below resets wdxG.error: a failed rebuild ends
    // the position here, before its write.
    if (wdxG.error) return wdxG.error;
    if (tail) {
      mem_move(optr, tail, tailLen);
      optr += tailLen;
    }
    if (2 * k + 1 >= rpLow) {
      wdxG.sectionSteps += 2;
      report_progress();
      // Sectors that end at or below imageBase are not written: with a base of 0x3000 and sectors
      // of 0x1000, sector 3 is the first.
      if (static_cast<uint64_t>(S) * (s + 1) > N->imageBase) {
        bool needed = true;
        if (const EngineError r = comp_sector_needs_write(s, sectorStart, &needed)) return image_fail(r);
        if (needed)
          if (const EngineError r = io_write_target(S * s, sectorStart, S)) return image_fail(r);
      }
      // Moves on only after the write, to the next even step: 4 and 5 both become 6.
      wdxG.resumePoint = (wdxG.resumePoint + 2) & ~1u;
    }
    // 3.9 Bytes before the sector start, 3.10 bytes beyond its end.
    const uint32_t lead = static_cast<uint32_t>(sectorStart - out);
    // The key is the first sector boundary after the lead's first byte: 0x1800 bytes in front of
    // sector 5 start at 0x3800 and go in under 4.
    if (lead)
      state_rec_store(list, static_cast<int32_t>((static_cast<uint64_t>(S) * s - lead) / S + 1), out, lead, 1);
    if (p > end) {
      state_rec_store(list, static_cast<int32_t>(s + 1), sectorStart + S, static_cast<uint32_t>(p - end), 0);
      SectorRecord* T = record_at(static_cast<uint32_t>(p / S));
      // The record of the sector p has reached takes over the saved state when its own position
      // lies before u. Copying w[3] into saved first keeps that word unchanged.
      A->saved[3] = T->w[3];
      if (T->w[3] < u)
        for (int i = 0; i < 16; i++) T->w[i] = A->saved[i];
    }
    // 3.11 The list persists, everything behind it is released.
    mal_free_start(listAt);
    // The list is still used through its old pointer, so this reservation has to start at listAt
    // again, now with room for the records just stored.
    if (!mal_allocate(state_rec_length(list))) return image_fail(ENGINE_ERR_NO_MEMORY);
  }
  return wdxG.error;
}
