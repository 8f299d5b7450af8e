// The CodeRegion lists at the head of stream 1, read into RAM: a header
// record (start 0xFFFFFFFF, value 0, group base 0xFFFFFFFF), the records,
// in the two-level form a closing record, and room for one record more.
//
// Results: 0 or the failure (also left in wdxG.error). Counts are bounded
// by the bytes left in the stream and by the free RAM before the list is
// allocated (0x8000000D / 0x8000001E otherwise).
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/delta_stream.h"
#include "engine/image/fixups.h"

EngineError read_region_list(DeltaStream* s, RegionWindow* out);
EngineError read_region_list_flat(DeltaStream* s, RegionWindow* out);
EngineError read_region_lists(DeltaStream* s1, CodeRegionLists* out);
// A list whose last record has a non-zero group base (the windows are
// narrowed by group).
bool region_list_grouped(const RegionWindow& l);
