// SectionContext: the saved state of one delta section, so that an
// OP_SCOUT_SAVE call can leave every section ready and a later
// OP_RUN_SAVED call can run them. An entry holds a copy of wdxG, copies of
// the compressed path's two image descriptors (new, then old), and the few
// driver globals that belong to a section. With fewer than 2 sections the
// live globals are the one entry: saving and restoring only re-link.
//
// The store lives in the engine RAM of the OP_SCOUT_SAVE call; it is valid
// as long as that arena is not reset.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// Driver globals of a section beside wdxG.
struct SectionExtras {
  uint32_t bufferIndexBase;
  uint32_t imageByteOrder;
  const uint8_t* internalSectors;  // the section table's internal-buffer sector numbers (i16 LE)
  uint32_t internalCount;
};

// Allocates the store for `count` sections (mal_allocate_sub). 0, or
// 0x8000001E (also in wdxG.error) when the engine RAM cannot hold it.
EngineError section_ctx_alloc(uint32_t count);
// Copies wdxG, the descriptors and `extras` into entry i (i below the
// allocated count, else 0x8000000D). 0 or that failure.
EngineError section_ctx_save(uint32_t i, const SectionExtras& extras);
// Copies entry i back into wdxG and the descriptors; `extras` receives the
// entry's driver globals. 0, or 0x8000000D for an index out of range.
EngineError section_ctx_restore(uint32_t i, SectionExtras* extras);
// Index of the first entry whose saved sectionIndex is `id`; -1 when the
// store is empty or no entry matches.
int32_t section_ctx_find(uint32_t id);
// Sorts the entries by their saved sectionBase (signed difference).
void section_ctx_sort();
// Number of entries of the store (0 before section_ctx_alloc).
uint32_t section_ctx_count();
// The old descriptor of entry i (its copy, or the live one after a
// restore or with fewer than 2 sections); null without descriptors.
void* section_ctx_old_desc(uint32_t i);
