// Power-fail backup of an in-place section update: which stretches of old
// data each sector reuses (PieceRecords), where the stretches that a write
// destroys before their reader runs are kept, and the copies in and out of
// the backup buffers (RAM slots) or the one XOR backup (IFS).
//
// Order of writes per order position p: keep (slots whose period starts at
// p are filled from the still intact old image and written to their backup
// buffer), rebuild, target write. A cut during a slot write leaves p old
// (the scout answers 2p and the slot is filled again); a cut during the
// target write answers 2p + 1, and the slots are read back, not refilled.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/sector_map.h"

constexpr uint32_t KEEP_NONE = 0xFFFFFFFF;
constexpr uint32_t KEEP_WHOLE_SECTOR = 0xFFFFFFFE;  // minus the slot

// One stretch of old data that one sector reuses; it ends at the next
// record's (piece, offset).
struct PieceRecord {
  uint32_t piece;   // index of the CopyPiece the stretch begins in
  uint16_t writer;  // order position whose target write destroys the source
  uint16_t reader;  // order position of the sector that reuses it
  uint32_t keep;    // KeepPosition, or KEEP_NONE
  uint32_t offset;  // where in the piece the stretch begins
};

static_assert(sizeof(PieceRecord) == 16, "arena records have one size");

// The section's PieceRecords in sector order, framed by one record before
// the first and a closing record.
extern PieceRecord* PieceRecords;

// RAM slots: PieceRecords and keep positions from the delta's slot plan.
EngineError build_dependencies(SectorMapDesc* d);

// IFS: keep positions in one backup space of at most budget bytes; sets
// XorBackupLength (with 6 bytes for the tag) and ramSlots. 0, or
// 0x8000000D when the kept data do not fit.
EngineError build_dependencies_ifs(SectorMapDesc* d, uint32_t budget);
extern uint32_t XorBackupLength;
// IFS, before the sector loop: on a fresh start writes the XOR of every kept
// stretch to the backup buffers; on a resume leaves in the RAM copy area the
// stretches that only the backup still holds.
EngineError backup_build(SectorMapDesc* d, uint32_t resume_point);

// Before the sector at order position p is rebuilt.
EngineError protect_position(uint32_t p, uint32_t resume_point);
// Fills the sector buffer (base + new offset) with the old data that the
// sector at position p reuses.
EngineError keep_pieces(uint32_t p, uint32_t sector, uint8_t* base);
