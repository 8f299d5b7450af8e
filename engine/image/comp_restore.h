// Resume of a compressed section: the PendingStates that an interrupted
// run saved in backup buffers go back into the old descriptor's store.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// Reads the serialised states {u16 sector, PendingState} that buffer b's
// record in effect (a state area: pos 0xFFFF) holds from its `used` offset
// on, up to 0xFFFF, a sector above sectorCount, a state that passes the
// buffer's end, or the end of the data. Each lands at the descriptor's
// store cursor; a state that does not fit the store fails with 0x8000000D.
EngineError comp_restore_buffer(uint32_t b, CompImageDesc* d, uint32_t size, const uint8_t* data);
// For every backup buffer whose record in effect at the ResumePoint began
// before it: reads the buffer into free RAM and restores its states. The
// cursors go back to the heads of their lists.
EngineError comp_restore_from_backup(CompImageDesc* d);
