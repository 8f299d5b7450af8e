/*
 * Puts states saved by an interrupted run back into the old descriptor. For each backup buffer it
 * finds the record in effect at the ResumePoint, leaves it in slotCursors for the parser, and
 * appends the states found there to the store. The store's cursor and end must already be set,
 * which comp_read_extra_blobs does.
 */
#include "engine/image/comp_restore.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "engine/image/comp_tables.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

EngineError comp_restore_buffer(uint32_t b, CompImageDesc* d, uint32_t size, const uint8_t* data) {
  SlotRecord* rec = ram_ptr<SlotRecord>(wdxG.slotCursors[b]);
  if (rec->pos != 0xFFFF || rec->used >= size) return 0;
  uint8_t* flags = comp_state_flags(d);
  uint32_t* pending = comp_pending(d);
  uint32_t at = rec->used;
  while (at + 2 <= size) {
    const uint32_t sector = get_le16(data + at);
    // A sector equal to sectorCount is accepted, because the flag and pending arrays both have an
    // entry for the end position.
    if (sector == NO_SECTOR || sector > d->sectorCount) break;
    const uint32_t total = pending_state_size(data + at + 2, size - at - 2);
    if (total == 0) break;
    if (total > d->storeEnd - d->storeCursor) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    mem_copy(ram_ptr(d->storeCursor), data + at + 2, total);
    flags[sector] = 0;
    pending[sector] = d->storeCursor;
    d->storeCursor += total;
    at += 2 + total;
  }
  // The offset now counts over all buffers as one range: b = 2, 4096-byte sectors and at = 100
  // give 8294.
  rec->used = b * wdxG.sectorSz + at + 2;
  return 0;
}

EngineError comp_restore_from_backup(CompImageDesc* d) {
  const uint32_t K = wdxG.sectorMap->orderCount;
  const uint32_t rp = wdxG.resumePoint & 0xFFFF;
  const uint32_t S = wdxG.sectorSz;
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotLists[b]);
    while (r[1].from < K && 2u * r[1].from <= rp) r++;
    wdxG.slotCursors[b] = ram_addr(r);
    if (rp != 2u * r->from) {
      // The zero-size calls only report the two ends of free RAM. Nothing is reserved, so buf is
      // good only until the next allocation.
      const uint32_t free_at = mal_allocate(0);
      if (mal_allocate_from_end(0) - free_at < S) return wdxG.error = ENGINE_ERR_NO_MEMORY;
      uint8_t* buf = ram_ptr(free_at);
      if (const EngineError e = wdxG.callbacks.readBackup(b, 0, buf, S)) return wdxG.error = e;
      if (const EngineError e = comp_restore_buffer(b, d, S, buf)) return e;
    }
    wdxG.slotCursors[b] = wdxG.slotLists[b];
  }
  return wdxG.error;
}
