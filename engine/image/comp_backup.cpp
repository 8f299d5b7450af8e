#include "engine/image/comp_backup.h"

#include "board/platform/mem_ops.h"
#include "codecs/comp_image_desc.h"
#include "engine/image/backup.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_plan_check.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_readers.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"

// The descriptors live with the codecs; a program linked without them has
// no compressed sections (see comp_types.cpp).
#pragma weak comp_old_desc
#pragma weak comp_new_desc

namespace {

EngineError set_error(EngineError e) {
  if (!wdxG.error) wdxG.error = e;
  return wdxG.error;
}

bool saved_keep(uint32_t keep) { return keep != KEEP_NONE && keep <= KEEP_WHOLE_SECTOR - wdxG.ramSlots; }

// The old bytes a record keeps: its pieces' bytes inside its new range
// (the literal gaps between them take no room).
uint64_t record_kept_bytes(const PieceRecord& r, const PieceRecord& next) {
  const CopyPiece* pc = map_pieces(wdxG.sectorMap);
  const uint32_t n = wdxG.sectorMap->pieceCount;
  const uint64_t from = record_new_start(r), to = record_new_start(next);
  uint64_t kept = 0;
  for (uint32_t i = r.piece; i < n && pc[i].newOffset < to; i++) {
    const uint64_t a = pc[i].newOffset > from ? pc[i].newOffset : from;
    const uint64_t e = static_cast<uint64_t>(pc[i].newOffset) + pc[i].length;
    const uint64_t z = e < to ? e : to;
    if (z > a) kept += z - a;
  }
  return kept;
}

// The kept runs of the sectors at positions [k, stop) that lie in buffer b,
// each at its keep position inside the slot (room bytes usable).
EngineError fill_runs(uint32_t b, uint32_t k, uint32_t stop, uint8_t* slot, uint32_t room) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const DepEntry* deps = ram_ptr<DepEntry>(m->deps);
  const uint32_t S = wdxG.sectorSz;
  const uint32_t rp = wdxG.resumePoint & 0xFFFF;
  for (uint32_t i = k; i < stop && i < m->orderCount; i++) {
    const uint32_t s = wdxG.order[i];
    for (uint32_t j = deps[s].recordStart; j < deps[s + 1].recordStart; j++) {
      const PieceRecord& r = PieceRecords[j];
      if (!saved_keep(r.keep) || r.keep / S != b) continue;
      const uint64_t len = record_kept_bytes(r, PieceRecords[j + 1]);
      const uint32_t at = r.keep - b * S;
      if (record_new_start(PieceRecords[j + 1]) < record_new_start(r) || at + len > room)
        return set_error(ENGINE_ERR_CORRUPT_DATA);
      uint8_t* end = comp_read_old_range(&r, 0, 0xFFFFFFFF, slot + at, -1, rp, &comp_old_desc);
      if (wdxG.error) return wdxG.error;
      // The pieces go back to back; new positions between them (literal
      // bytes) take no room, so a record may fill less than its range.
      if (!end || end > slot + at + len) return set_error(ENGINE_ERR_CORRUPT_DATA);
    }
  }
  return 0;
}

}  // namespace

namespace {

constexpr uint32_t NOTHING_COPIED = 0xFFFFFFFE;
constexpr uint32_t BAD_RECORD = 0xFFFFFFFF;

// A whole-sector record's old sector, NOTHING_COPIED (the sector is inside
// the image base or unchanged), or BAD_RECORD.
uint32_t whole_sector_of(const SlotRecord* r, uint32_t k) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  const uint32_t S = wdxG.sectorSz;
  const uint32_t at = r[1].from - k > 1 ? static_cast<uint16_t>(r->pos - r->span) : k;
  if (at >= K) return BAD_RECORD;
  const uint32_t sector = wdxG.order[at];
  const uint64_t start = static_cast<uint64_t>(S) * sector;
  if (start + S > comp_new_desc.imageBase && sector < wdxG.sectorMap->oldCount && sector_changed(sector))
    return sector;
  return NOTHING_COPIED;
}

}  // namespace

uint32_t comp_buffer_room(uint32_t b) {
  const bool tagged = (wdxG.flags & IUF_BACKUP_TAG) && b == wdxG.numBuffers - 1;
  return tagged ? wdxG.sectorSz - BACKUP_TAG_SIZE : wdxG.sectorSz;
}

EngineError comp_write_backup(uint32_t k) {
  if (wdxG.error) return wdxG.error;
  wdxG.decompressorFlag = 1;
  if (wdxG.numBuffers == 0) return 0;
  const uint32_t S = wdxG.sectorSz;
  const uint32_t K = wdxG.sectorMap->orderCount;
  if (k >= K) return 0;
  // Every buffer whose record starts at k is assembled in its RAM copy
  // slot first, and written only once all of them are.
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotCursors[b]);
    while (r->from < k && r->from < K) r++;
    wdxG.slotCursors[b] = ram_addr(r);
    if (r->from != k) continue;
    // Buffers are assembled in their RAM copy slots only.
    if (!RamCopyArea || b >= wdxG.ramSlots) return set_error(ENGINE_ERR_NO_MEMORY);
    uint8_t* slot = RamCopyArea + static_cast<uint64_t>(S) * b;
    mem_set(slot, 0xFF, S);
    const uint32_t next = r[1].from;
    if (r->used == KEEP_WHOLE_SECTOR) {
      const uint32_t sector = whole_sector_of(r, k);
      if (sector == BAD_RECORD) return set_error(ENGINE_ERR_CORRUPT_DATA);
      if (sector != NOTHING_COPIED) {
        const uint64_t start = static_cast<uint64_t>(S) * sector;
        const uint32_t len = wdxG.oldSize - start < S ? static_cast<uint32_t>(wdxG.oldSize - start) : S;
        if (const EngineError e = wdxG.callbacks.readSource(static_cast<uint32_t>(start), slot, len))
          return set_error(e);
      }
    } else {
      const uint32_t room = comp_buffer_room(b);
      if (r->used > room) return set_error(ENGINE_ERR_CORRUPT_DATA);
      if (const EngineError e = fill_runs(b, k, next, slot, room)) return e;
      comp_store_states(slot, r, &comp_old_desc, room);
      if (wdxG.error) return wdxG.error;
    }
  }
  // The state of the sector behind order[k] is offered only up to here: one
  // still owed (it did not fit its state area) would leave a resume without
  // it. Before the section's first write that refuses the delta; later the
  // run goes on (stopping there would leave a half-written image that no
  // run completes).
  const uint32_t t = static_cast<uint32_t>(wdxG.order[k]) + 1;
  if (k == 0 && wdxG.resumePoint == 0 &&
      comp_state_flags(&comp_old_desc)[t < comp_old_desc.sectorCount ? t : comp_old_desc.sectorCount] &&
      comp_state_owed(&comp_old_desc, t, k))
    return set_error(ENGINE_ERR_CORRUPT_DATA);
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotCursors[b]);
    if (r->from != k) continue;
    uint8_t* slot = RamCopyArea + static_cast<uint64_t>(S) * b;
    if (r->used == KEEP_WHOLE_SECTOR) {
      if (whole_sector_of(r, k) != NOTHING_COPIED)
        if (const EngineError e = wdxG.callbacks.writeBackup(b, slot, S)) return set_error(e);
    } else {
      const uint32_t room = comp_buffer_room(b);
      if (const EngineError e = wdxG.callbacks.writeBackup(b, slot, r->used > room ? room : r->used))
        return set_error(e);
    }
    wdxG.slotCursors[b] = ram_addr(r + 1);
  }
  return 0;
}
