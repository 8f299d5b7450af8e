// Backup buffers of a compressed section: before the sector at an order
// position is overwritten, every buffer whose slot period starts there is
// filled in its RAM copy slot and written.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// For each buffer whose period starts at order position k: a whole-sector
// period copies its old sector's flash bytes (when that sector lies behind
// the new imageBase and changes); any other period holds the old
// uncompressed bytes of its kept runs at their keep positions, then, in a
// state area, the PendingStates its period owes. Needs the RAM copy area
// (0x8000001E without one). The first failure is returned (also in
// wdxG.error); a failure already in wdxG.error is returned at once.
EngineError comp_write_backup(uint32_t k);

// Bytes of buffer b that a non-whole-sector period may fill (the last
// buffer leaves room for the backup tag when there is one).
uint32_t comp_buffer_room(uint32_t b);
