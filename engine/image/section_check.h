// The checks of a delta section's head and table that the image update runs
// on every section before its first flash write, and again as each section
// is entered. A delta that some later section would refuse is refused while
// the flash is untouched.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// What a section is checked against (from the call and the first head).
struct SectionLimits {
  uint32_t imageStart;    // flash address of the partition image
  uint32_t numBuff;       // buffers the caller lends
  uint32_t firstBuffers;  // the first head's numBuffers
  uint32_t sectorSz;      // the first head's sector size
  uint32_t nb;            // blocks per sector
  uint32_t tableBuffers;  // buffers the block table has room for
};

// The refusals of a section head `w` (22 words) entered in `pass` (0 scout,
// 1 updating) as section i: buffer counts (0x80000130), fragment count
// (0x8000013A), sector size (0x80000131), a section base past 2^32
// (0x8000000D, also in wdxG.error). 0 when the head is fit.
EngineError section_head_refusal(const SectionLimits& lim, const uint32_t* w, uint32_t i, uint32_t pass);

// The refusals of what a section's head says about its contents: IFS
// together with a CompressionType (0x80000133) and a CompressionType that
// cannot be updated (0x8000012E, also in wdxG.error). 0 when it is fit.
EngineError section_kind_refusal(const uint32_t* w);

// Flash address of internal buffer sector s (relative to `section_base`):
// false when it lies before the image, past 2^32, or inside the section's
// own `sectors` sectors.
bool section_internal_address(const SectionLimits& lim, uint32_t section_base, uint32_t sectors, int32_t s,
                              uint32_t* addr);

// Sector count of a section: its larger image, in sectors.
uint32_t section_span_sectors(uint32_t old_size, uint32_t new_size, uint32_t sector_sz);

// Reads every section's head and table (each through wdxG's readDelta) and
// runs every check the passes would run on them, for both passes. On
// success the sum of the sections' old and new sizes is in wdxG's
// totalOldSize and totalNewSize. The engine RAM it takes is given back.
// 0, or the first refusal.
EngineError section_heads_check(const SectionLimits& lim, const uint32_t* first);
