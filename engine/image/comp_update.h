// The in-place update of a compressed section: sector by sector in update
// order, the new uncompressed data regenerated (or read back), recompressed
// block by block and written; bytes that belong to other sectors wait in a
// StateRecord list.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// The update of the current compressed section from its ResumePoint: 0 or
// the first failure (also in wdxG.error).
EngineError comp_update_sectors();
