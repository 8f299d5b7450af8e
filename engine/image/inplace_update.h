// In-place update of one plain delta section. The scout finds the section's
// ResumePoint from the sector signatures alone (2k: position k not started;
// 2k + 1: position k was being written; 2 x order count: complete; -2: a
// failed scout); the update pass rebuilds and writes the remaining
// positions in update order.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// is_update 0: scout only (memory released); 1: update from resume_point.
EngineError inplace_update_section(uint32_t is_update, uint32_t resume_point);
// -2 (no tag, error set), -1 (the tag names this section), 0 (this section
// has not been started) or 2 x order count (complete).
int32_t find_backup_tag();
