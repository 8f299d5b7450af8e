/*
 * Brings a compressed section to the point where its sectors can be rebuilt. Both descriptors are
 * cleared and then filled from stream 0 in the order the data lie there: new table, old table, new
 * states, old states. The scout runs between tables and states, and a scout-only call ends after
 * it. An updating call goes on to the states and the block cache unless the ResumePoint shows the
 * update finished.
 */
#include "engine/image/comp_section.h"

#include "codecs/comp_image_desc.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_restore.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/inplace_update.h"
#include "engine/image/sector_map.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

// The descriptors live with the codecs (see comp_types.cpp).
#pragma weak comp_old_desc
#pragma weak comp_new_desc

uint32_t comp_image_base(bool old_side) {
  // Adds up ranges while the next one starts where the sum stands: (0, 0x100) and (0x100, 0x40)
  // give 0x140, and a range at 0x200 then ends the run. Offset 0xFFFFFFFF on the chosen side is
  // passed over.
  const ExcludedRange* r = wdxG.excludedRanges;
  if (!r) return 0;
  uint64_t base = 0;
  for (; !(r->oldOffset == CLOSE_OFFSET && r->newOffset == CLOSE_OFFSET && r->length == 0); r++) {
    const uint32_t off = old_side ? r->oldOffset : r->newOffset;
    if (off == 0xFFFFFFFF) continue;
    if (off != base) break;
    base += r->length;
    if (base > 0xFFFFFFFFull) return 0xFFFFFFFF;
  }
  return static_cast<uint32_t>(base);
}

EngineError comp_section_setup(uint32_t type, uint32_t is_update, uint32_t resume_point) {
  // The descriptors are weak symbols, so their addresses are null when no codec is linked in.
  if (&comp_new_desc == nullptr || &comp_old_desc == nullptr) return wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
  RamCopyArea = nullptr;
  wdxG.sectorBuffer = nullptr;
  if (const EngineError e = stream_section_open()) return e;
  CompImageDesc& n = comp_new_desc;
  CompImageDesc& o = comp_old_desc;
  n = {};
  o = {};
  n.isOld = 0;
  o.isOld = 1;
  uint32_t align = 1;
  // A failure stays in wdxG.error and ends the section after its scout.
  comp_set_type(type, &align, nullptr);
  // The type's failure is set aside and the error cleared, because the table readers give up as
  // soon as wdxG.error is set.
  const EngineError typeError = wdxG.error;
  wdxG.error = 0;
  if (const EngineError e = stream_open(0)) return e;
  DeltaStream* literal = &wdxG.streams[0];
  // The old table comes second, so cacheBlockSize keeps the old image's value, the one load_block
  // compares old blocks with.
  if (const EngineError e = comp_read_chunk_table(&n, wdxG.newSize, literal, align)) return e;
  if (const EngineError e = comp_read_chunk_table(&o, wdxG.oldSize, literal, align)) return e;
  if (!typeError) {
    comp_set_type(type, &align, &o);
    comp_set_type(type, &align, &n);
  }
  n.window = mal_allocate(wdxG.compWorkSize);
  o.window = n.window ? mal_allocate(wdxG.compWorkSize) : 0;
  if (!o.window) return wdxG.error;
  comp_window_forget();
  inplace_scout_pass(is_update);
  // Set after the scout, so the update works from the caller's ResumePoint.
  if (is_update == 1) wdxG.resumePoint = resume_point;
  if (wdxG.error) return wdxG.error;
  if (typeError) return wdxG.error = typeError;
  if (is_update == 0) return 0;
  o.imageBase = comp_image_base(true);
  n.imageBase = comp_image_base(false);
  const uint32_t K = wdxG.sectorMap->orderCount;
  if (wdxG.resumePoint == 2 * K && wdxG.op == OP_UPDATE) return 0;
  // The preparation opens stream 0 again at its start: the initial states
  // follow the chunk tables.
  const uint32_t statesAt = stream_pos(literal);
  if (const EngineError e = inplace_prepare_section(wdxG.sectorMap)) return wdxG.error = e;
  stream_seek(literal, statesAt);
  if (wdxG.error) return wdxG.error;
  if (const EngineError e = comp_read_extra_blobs(&n, literal)) return e;
  if (const EngineError e = comp_read_extra_blobs(&o, literal)) return e;
  set_sector_stream_offsets(wdxG.sectorMap->newCount);
  if (wdxG.error) return wdxG.error;
  if (const uint32_t e = block_cache_init()) return wdxG.error = e;
  if (wdxG.resumePoint > 0 && wdxG.resumePoint < 2 * K)
    if (const EngineError e = comp_restore_from_backup(&o)) return e;
  return wdxG.error;
}
