// Set-up of one compressed section: the codec table, both images' chunk
// tables and sector maps (read from the literal-bytes stream before the
// scout), the scout itself, and for the updating pass the rebuild's
// preparation, the initial states, the block cache and the restore of the
// states an interrupted run saved.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// imageBase of an image: the length of the run of excluded ranges that
// starts at its offset 0 and continues without a gap (old or new offsets).
uint32_t comp_image_base(bool old_side);

// is_update 0: the scout pass (ResumePoint found); 1: the updating pass
// from resume_point. 0, or the first failure (also in wdxG.error); an
// unsupported type fails after the scout step with 0x8000012E.
EngineError comp_section_setup(uint32_t type, uint32_t is_update, uint32_t resume_point);
