// The sector map of a delta section: update order, slot plan, old and new
// sector signatures, and the copy pieces (old data reused at new offsets)
// with the rebuild state at every sector boundary. Read from streams 2
// (whole) and 3 of the section; errors stay in wdxG.error.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// Section table record: a range left out of the signatures.
struct ExcludedRange {
  uint32_t oldOffset;  // 0xFFFFFFFF: not in old coordinates
  uint32_t newOffset;  // 0xFFFFFFFF: not in new coordinates
  uint32_t length;
};

struct CopyPiece {
  uint32_t oldOffset;
  uint32_t newOffset;
  uint32_t length;
};

struct PieceGroup {
  uint32_t firstOld;
  uint32_t firstIndex;
  uint32_t count;
};

struct SlotRecord {
  uint16_t from;  // first order position of the period
  uint16_t unused;
  uint16_t pos;   // last reader
  uint16_t span;  // distance
  uint32_t used;  // room in bytes, 0xFFFFFFFE for a whole-sector period
};

// Apply state at a sector's start (words 0-15).
struct SectorRecord {
  uint32_t w[16];
};

// Per-sector / per-position entry of the dependency lists.
struct DepEntry {
  uint32_t recordStart;  // by sector: index of its first PieceRecord
  uint32_t protectList;  // by position (IFS): engine address of its kept-record list
  uint32_t protectCount;
  uint32_t unused[2];
  uint32_t writerCount;  // by position: records whose writer it is
};

// All addresses are engine addresses.
struct SectorMapDesc {
  uint32_t newCount;
  uint32_t oldCount;
  uint32_t orderCount;  // K
  uint32_t groupBound;
  uint32_t oldStarts;
  uint32_t oldTotal;
  uint32_t newTotal;
  uint32_t deps;  // DepEntry[max(new, old) + 2]
  uint32_t largestPlus4;
  uint32_t wSector;
  uint32_t wOldIndex;
  uint32_t wLength;
  uint32_t wPieceOffset;
  uint32_t end_sect;
  uint32_t start_sect;
  uint32_t wOldStart;
  uint32_t wOldEnd;
  uint32_t wPieces;
  uint32_t wPosition;
  uint32_t wOldPosition;
  uint32_t stream3;
  uint32_t stream2;  // MemoryStream
  uint32_t pieces;   // CopyPiece table
  uint32_t pieceCount;
  uint32_t wPiece;   // current piece (index)
  uint32_t groups;
  uint32_t groupCount;
  uint32_t cacheGroup;  // index
  uint32_t cachePiece;  // index
  // Bounds announced by stream 2 (checked while the map is built).
  uint32_t pieceBound;
  uint32_t slotBound;
  // Walker: where the last stretch starts (piece index, offset in it).
  uint32_t wStartPiece;
  uint32_t wStartOffset;
};

constexpr uint32_t CLOSE_OFFSET = 0x7FFFFFFF;

// Reads the whole sector map into d (the pieces only when asked).
void read_sector_map(SectorMapDesc* d, bool build_pieces);

// The last record (12 bytes each) whose word 0 / word 1 is not above v, by
// halves; -1 (the slot before the table) when none or count 0.
int32_t range_floor_old(const void* records, uint32_t v, uint32_t count);
int32_t range_floor_new(const void* records, uint32_t v, uint32_t count);

int32_t shift_old_to_new(SectorMapDesc* d, uint32_t old_pos);
int32_t shift_new_to_old(SectorMapDesc* d, uint32_t new_pos);

// calc_sig continued over the bytes of [p, p + n) that no excluded range
// covers, in old / new coordinates; buf holds those bytes.
uint32_t sector_sig_old(const ExcludedRange* ranges, const uint8_t* buf, uint32_t p, uint32_t n, uint32_t sig);
uint32_t sector_sig_new(const ExcludedRange* ranges, const uint8_t* buf, uint32_t p, uint32_t n, uint32_t sig);

// Reports the run's percentage through the progress callback when it grows.
void report_progress();

// Sector range walker of the dependency lists: walks, for the sector at
// order position k, the stretches of its new range whose old bytes lie in
// one old sector.
void walk_position_start(SectorMapDesc* d, uint32_t k);
// 1 with a stretch in the walker words, 0 at the sector's end.
uint32_t walk_next_range(SectorMapDesc* d);

// Helpers over the map's tables.
CopyPiece* map_pieces(const SectorMapDesc* d);
SectorRecord* sector_record(uint32_t i);

// Arena records keep one size on every build.
static_assert(sizeof(ExcludedRange) == 12 && sizeof(CopyPiece) == 12 && sizeof(PieceGroup) == 12);
static_assert(sizeof(SlotRecord) == 12 && sizeof(SectorRecord) == 64 && sizeof(DepEntry) == 24);
static_assert(sizeof(SectorMapDesc) == 33 * 4);
