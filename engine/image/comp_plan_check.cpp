#include "engine/image/comp_plan_check.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "engine/image/backup.h"
#include "engine/image/comp_backup.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_readers.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}

// The sector where the compressed block holding old sector t's start
// begins, when that is an earlier sector (the blocks comp_make_sector
// decodes from a state); else t itself.
uint32_t state_block_sector(const CompImageDesc* O, uint32_t t) {
  const uint64_t st = static_cast<uint64_t>(wdxG.sectorSz) * t;
  const CompChunk* c = comp_sector_chunk(O, t);
  const uint32_t nb = comp_chunk_blocks(c);
  if (nb == 0 || static_cast<uint64_t>(c->compOffset) + c->compSize <= st) return t;
  const uint32_t u0 = ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts)[t];
  uint32_t b = u0 > c->uncompOffset && c->blockSize ? (u0 - c->uncompOffset) / c->blockSize : 0;
  if (b >= nb) b = nb - 1;
  uint32_t q = block_start(c, b);
  if (q >= st) {
    if (b == 0 || q == st) return t;
    b--;
    q = block_start(c, b);
  }
  if (q >= st || (comp_block_entries(c)[b] & (BLOCK_RAW | BLOCK_STORED))) return t;
  return static_cast<uint32_t>((q & ~3u) / wdxG.sectorSz);
}

// True when old sector t starts inside a compressed block that begins in
// an earlier sector.
bool needs_state(const CompImageDesc* O, uint32_t t) { return state_block_sector(O, t) < t; }

// True when some order position after j reads old data of the sector
// written at position w.
bool read_after(uint32_t w, uint32_t j) {
  const uint32_t n = wdxG.sectorMap->pieceCount;
  for (uint32_t i = 1; PieceRecords[i].piece < n; i++)
    if (PieceRecords[i].writer == w && PieceRecords[i].reader > j)
      return true;
  return false;
}

// True when a buffer's state area at position j takes the state of a
// sector read up to position r (comp_store_states' rule).
bool state_area_takes(uint32_t j, uint32_t r) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
    const SlotRecord* rec = ram_ptr<SlotRecord>(wdxG.slotLists[b]);
    while (rec[1].from <= j && rec[1].from < K) rec++;
    if (rec->from > j || rec->pos != 0xFFFF) continue;
    const uint32_t next = rec[1].from;
    if (j < next && (r < next || next == K)) return true;
  }
  return false;
}

EngineError refuse() {
  if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  return wdxG.error;
}

// Sector t's serialised size in a state area (u16 t + PendingState), made
// now from the intact old image when not known yet; 0 when t needs none.
uint32_t saved_state_size(CompImageDesc* O, uint32_t t) {
  const uint8_t* s = comp_pending_state(t, O);
  return s ? comp_state_saved_size(s) : 0;
}

// Replays comp_write_backup's state placement (positions in order, buffers
// in order, comp_store_states' rule and room) on a copy of the flags, with
// the states' true sizes. A flag still set afterwards is a state that no
// state area took, 2 one that a state area took.
EngineError replay_state_areas(CompImageDesc* O, uint8_t* left, uint32_t* cursor) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) cursor[b] = wdxG.slotLists[b];
  for (uint32_t k = 0; k < K; k++) {
    for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
      const SlotRecord* rec = ram_ptr<SlotRecord>(cursor[b]);
      while (rec->from < k && rec->from < K) rec++;
      cursor[b] = ram_addr(rec);
      if (rec->from != k || rec->used == KEEP_WHOLE_SECTOR || rec->pos != 0xFFFF) continue;
      const uint32_t room = comp_buffer_room(b);
      if (rec->used > room) return refuse();
      const uint32_t next = rec[1].from;
      uint32_t at = rec->used;
      for (uint32_t j = k; j < next && j < K; j++) {
        const uint32_t t = static_cast<uint32_t>(wdxG.order[j]) + 1;
        if (t >= O->sectorCount) continue;
        const uint32_t r = wdxG.orderRank2[t] / 2u;
        if (j > r || !left[t] || !(r < next || next == K)) continue;
        const uint32_t size = saved_state_size(O, t);
        if (wdxG.error) return wdxG.error;
        left[t] = 0;
        if (size == 0) continue;
        if (size >= room - at) {
          left[t] = 1;
        } else {
          left[t] = 2;
          at += size;
        }
      }
    }
  }
  return 0;
}

// True when record i's pieces reuse old uncompressed bytes in [lo, hi).
bool record_reads(uint32_t i, uint64_t lo, uint64_t hi) {
  const CopyPiece* pc = map_pieces(wdxG.sectorMap);
  const uint32_t n = wdxG.sectorMap->pieceCount;
  const uint64_t rs = record_new_start(PieceRecords[i]), re = record_new_start(PieceRecords[i + 1]);
  for (uint32_t j = PieceRecords[i].piece; j <= PieceRecords[i + 1].piece && j < n; j++) {
    uint64_t ns = pc[j].newOffset, ne = static_cast<uint64_t>(pc[j].newOffset) + pc[j].length;
    if (ns < rs) ns = rs;
    if (ne > re) ne = re;
    if (ne <= ns) continue;
    const uint64_t y = pc[j].oldOffset + (ns - pc[j].newOffset), yEnd = y + (ne - ns);
    if (y < hi && yEnd > lo) return true;
  }
  return false;
}

// True when a resume could have to read old sector t with the start of
// its block overwritten and t's state in no backup yet (nor ready-made).
// A block is regenerated whole, so a record may be read at any position
// up to its reader. placed: the replay's mark for t.
bool state_missing_at_a_read(const CompImageDesc* O, uint32_t t, uint8_t placed) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const uint32_t K = m->orderCount;
  if (placed == 0) return false;
  const uint32_t first = state_block_sector(O, t);
  if (first >= t) return false;
  // The earliest position overwriting a sector of the block before t.
  uint32_t gone = K;
  for (uint32_t k = first; k < t; k++)
    if (wdxG.orderOfSector[k] < gone) gone = wdxG.orderOfSector[k];
  // A state area takes t's state at the position writing sector t - 1.
  const uint32_t saved = placed == 2 ? wdxG.orderOfSector[t - 1] : K;
  if (gone >= saved) return false;
  const uint32_t* starts = ram_ptr<uint32_t>(m->oldStarts);
  const uint64_t lo = starts[t], hi = t + 1 < m->oldCount ? starts[t + 1] : 0xFFFFFFFFull + 1;
  for (uint32_t i = 1; PieceRecords[i].piece < m->pieceCount; i++)
    if (PieceRecords[i].reader >= gone && PieceRecords[i].reader < K && record_reads(i, lo, hi)) return true;
  return false;
}

// On a fresh run the old image is intact: every state a state area must
// take is made (one decode of the old blocks; the run reuses them) and
// placed as the backups will place it. One that finds no room would leave
// a power cut behind the write of sector t - 1 without a way on.
EngineError check_state_sizes(CompImageDesc* O) {
  const uint32_t n = O->sectorCount < wdxG.sectorMap->oldCount ? O->sectorCount : wdxG.sectorMap->oldCount;
  const uint32_t mark = mal_allocate_from_end(0);
  const uint32_t cursorsAt = mal_allocate_from_end(4 * wdxG.numBuffers + 4);
  const uint32_t leftAt = cursorsAt ? mal_allocate_from_end(O->sectorCount + 1) : 0;
  if (!leftAt) {
    mal_set_free_finish(mark);
    return wdxG.error ? wdxG.error : refuse();
  }
  uint8_t* left = ram_ptr(leftAt);
  mem_copy(left, comp_state_flags(O), O->sectorCount + 1);
  EngineError e = replay_state_areas(O, left, ram_ptr<uint32_t>(cursorsAt));
  for (uint32_t t = 1; !e && t < n; t++)
    if (state_missing_at_a_read(O, t, left[t])) e = refuse();
  mal_set_free_finish(mark);
  return e;
}

}  // namespace

bool comp_state_owed(const CompImageDesc* O, uint32_t t, uint32_t j) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  if (t == 0 || t >= O->sectorCount || t >= wdxG.sectorMap->oldCount) return false;
  return j < K && j <= wdxG.orderRank2[t] / 2u && needs_state(O, t) && read_after(wdxG.orderOfSector[t], j);
}

EngineError comp_check_state_plan(CompImageDesc* O) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const uint8_t* flags = comp_state_flags(O);
  const uint32_t* pending = comp_pending(O);
  const uint32_t n = O->sectorCount < m->oldCount ? O->sectorCount : m->oldCount;
  for (uint32_t t = 1; t < n; t++) {
    if (!flags[t] || pending[t]) continue;
    const uint32_t j = wdxG.orderOfSector[t - 1];
    if (!comp_state_owed(O, t, j)) continue;
    if (!state_area_takes(j, wdxG.orderRank2[t] / 2u)) {
      return refuse();
    }
  }
  return wdxG.resumePoint == 0 ? check_state_sizes(O) : 0;
}
