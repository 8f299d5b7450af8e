// Checks, before the first write of a compressed section, that the backup
// plan keeps every old decompressor state the update will need: an old
// sector whose compressed start lies inside a block that begins in the
// sector before it can only be decoded after that sector is overwritten
// from its PendingState, and that state is saved only where a state area
// of the slot plan takes it.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// 0 when every old sector t that is read after the sector before it is
// overwritten either has its state (an initial or restored one) or is
// offered a state area at that position; else 0x8000000D (also in
// wdxG.error). On a fresh run (resume point 0) the states are also made
// from the intact old image and placed as the backups will place them: a
// state owed that fits no state area it is offered is refused as well.
// Needs the sector map, the slot lists and the PieceRecords.
EngineError comp_check_state_plan(CompImageDesc* old_desc);

// True when old sector t's PendingState must be in a backup by the end of
// order position j (where sector t - 1 is overwritten): t starts inside a
// block begun before it and is read after j (a resume from j on has no
// other way to it).
bool comp_state_owed(const CompImageDesc* old_desc, uint32_t t, uint32_t j);
