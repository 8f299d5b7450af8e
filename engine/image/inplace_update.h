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
struct SectorMapDesc;
// The scout of a section whose streams are open (the compressed set-up
// runs it after reading its chunk tables): reads the sector map into a new
// SectorMapDesc (with pieces when is_update is 1) and, for is_update 0,
// finds the ResumePoint. Failures in wdxG.error.
void inplace_scout_pass(uint32_t is_update);
// The rebuild's preparation after the scout: dependency lists, code
// tables, streams 0 and 1, the ApplyContext.
EngineError inplace_prepare_section(SectorMapDesc* d);
// -2 (no tag, error set), -1 (the tag names this section), 0 (this section
// has not been started) or 2 x order count (complete).
int32_t find_backup_tag();
