#include "engine/image/comp_plan_check.h"

#include "engine/image/backup.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"

namespace {

uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}

// True when old sector t starts inside a compressed block that begins in
// an earlier sector (the blocks comp_make_sector decodes from a state).
bool needs_state(const CompImageDesc* O, uint32_t t) {
  const uint64_t st = static_cast<uint64_t>(wdxG.sectorSz) * t;
  const CompChunk* c = comp_sector_chunk(O, t);
  const uint32_t nb = comp_chunk_blocks(c);
  if (nb == 0 || static_cast<uint64_t>(c->compOffset) + c->compSize <= st) return false;
  const uint32_t u0 = ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts)[t];
  uint32_t b = u0 > c->uncompOffset && c->blockSize ? (u0 - c->uncompOffset) / c->blockSize : 0;
  if (b >= nb) b = nb - 1;
  uint32_t q = block_start(c, b);
  if (q >= st) {
    if (b == 0 || q == st) return false;
    b--;
    q = block_start(c, b);
  }
  return q < st && !(comp_block_entries(c)[b] & (BLOCK_RAW | BLOCK_STORED));
}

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

}  // namespace

bool comp_state_owed(const CompImageDesc* O, uint32_t t, uint32_t j) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  if (t == 0 || t >= O->sectorCount || t >= wdxG.sectorMap->oldCount) return false;
  return j < K && j <= wdxG.orderRank2[t] / 2u && needs_state(O, t) && read_after(wdxG.orderOfSector[t], j);
}

EngineError comp_check_state_plan(const CompImageDesc* O) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const uint8_t* flags = comp_state_flags(O);
  const uint32_t* pending = comp_pending(O);
  const uint32_t n = O->sectorCount < m->oldCount ? O->sectorCount : m->oldCount;
  for (uint32_t t = 1; t < n; t++) {
    if (!flags[t] || pending[t]) continue;
    const uint32_t j = wdxG.orderOfSector[t - 1];
    if (!comp_state_owed(O, t, j)) continue;
    if (!state_area_takes(j, wdxG.orderRank2[t] / 2u)) {
      if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      return wdxG.error;
    }
  }
  return 0;
}
