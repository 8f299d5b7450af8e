// Code-reference fix-ups: finds the absolute pointers, PC-relative branches
// and literal loads of ARM and Thumb code, and the self-relative offset
// tables, in rebuilt bytes and retargets them through the translation
// callback. Which kind of stretch a position holds comes from the FixupEntry
// table; which candidates really are references, from the fix/skip runs.
//
// Results: the fix-up routines never fail; a run block read that runs out
// leaves its code in wdxG.error and no further candidate is fixed.
// read_fixup_block answers 0 or its failure (also left in wdxG.error).
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/delta_stream.h"
#include "engine/image/sector_map.h"
#include "engine/image/translation.h"

enum FixupKind : uint8_t {
  FIXUP_POINTERS = 0,
  FIXUP_THUMB = 1,
  FIXUP_ARM = 2,
  FIXUP_OFFSETS = 3,
  FIXUP_NONE = 6,
};

struct FixupEntry {
  uint32_t start;  // new-image offset from which kind holds
  uint8_t kind;    // FixupKind
  uint8_t unused[3];
};

// Addresses in [start, end) belong to the image at offset address + value.
struct CodeRegion {
  uint32_t start;
  uint32_t end;
  uint32_t value;
  uint32_t groupBase;
};

struct RegionWindow {
  uint32_t list;  // CodeRegion records (engine address), 0 none
  uint32_t count;
};

// The lists of a section, as read: list 5 is list 3 again when list 4 is
// two-level; lists 3 to 5 exist only with flags2 bit 2.
struct CodeRegionLists {
  RegionWindow list1, list3, list4, list5, list2;
};

// A cursor into a fix/skip run block.
struct RunCursor {
  MemoryStream block;
  uint32_t count;  // candidates left in the current run after this one
  uint32_t kind;   // 1 fix, 0 skip
};

constexpr uint32_t SKIP_NONE = 0xFFFFFFFF;

// The fix-up state of a pass. All addresses are engine addresses.
struct FixupState {
  uint32_t translation;  // TranslationState
  uint32_t entries;      // FixupEntry table
  uint32_t entryCount;
  uint32_t entry;        // index of the current entry
  RegionWindow source;   // which pointer values are addresses to translate
  RegionWindow target;   // the value taken off again after translation
  RegionWindow list5;    // source of the second list's pointers (reverse)
  uint32_t skipStart;    // literal-pool window, SKIP_NONE none
  uint32_t skipEnd;
  uint32_t base;         // buffer base: base + p addresses new offset p
  RunCursor runA;
  RunCursor runB;        // with flags2 bit 2 only
  uint32_t piece;        // current CopyPiece (copy runs), 0 none
  uint32_t aligned;
  uint32_t reverse;
  uint32_t twoLists;     // flags2 bit 2
  uint32_t pending;      // first half of a Thumb BL pair that ended a sector
  CodeRegionLists lists;   // the lists as read
  uint32_t groupBoundary;  // where the narrowed window must be searched again
  uint32_t narrowing;      // NARROW_OFF: the windows are whole lists
};
static_assert(sizeof(FixupState) == 40 * 4, "arena records have one size");

constexpr uint32_t NARROW_OFF = 0x7FFFFFFE;

// Last record whose start is not above v, or null (the record before the
// list, whose value is 0) when none or no list.
const CodeRegion* region_floor_start(const CodeRegion* list, uint32_t v, uint32_t count);
// Widens the literal-pool window to cover [p, p + 4).
void fixup_skip_add(FixupState* f, uint32_t p);
// One candidate's step; 1 when it is to be fixed.
uint32_t run_step(RunCursor* c);

// Runs the routines of the FixupEntries over [from, to). piece is the
// current piece only in a copy run.
void apply_fixups(FixupState* f, const CopyPiece* piece, uint32_t from, uint32_t to, bool copy_run, bool aligned);
void fixup_pointers(FixupState* f, uint32_t first, uint32_t end);
void fixup_offsets(FixupState* f, uint32_t from, uint32_t to);
void fixup_arm(FixupState* f, uint32_t from, uint32_t to);
void fixup_thumb(FixupState* f, uint32_t from, uint32_t to);
inline void fixup_none(FixupState*, uint32_t, uint32_t) {}
// The Thumb BL/BLX pair whose first half (f->pending) ended the previous
// sector and whose second half lies at pos: 1 when handled (the caller
// moves on by 2 bytes).
uint32_t fixup_thumb_split(FixupState* f, uint32_t pos);
// Moves the FixupEntry cursor to the entry that holds pos.
void fixup_entry_advance(FixupState* f, uint32_t pos);

// Resets the fix-up state of a pass over f->lists:
// the windows, the narrowing switch, and with two lists a record with
// start 0xFFFFFFFF behind the last of each list.
void fixup_init(FixupState* f, bool reverse, bool two_lists);
// The window of list around key: the records sharing the group base of
// the last record whose group base is not above key; {list, 0} when none,
// {0, 0} for an empty list. *boundary: the group base behind the window.
RegionWindow region_window_find(const RegionWindow& list, uint32_t key, uint32_t* boundary);
// Narrows the source-side (forward) or target-side (reverse) window for
// the piece at new offset pos whose shift is delta.
void region_window_update(FixupState* f, uint32_t pos, uint32_t delta);

// Words 8 to 13 of a SectorRecord: the run cursors, the skip window and the
// pending Thumb half-word. out_pos is the output position (the pending
// half-word is the last rebuilt one).
void fixup_state_save(FixupState* f, uint32_t words[16], uint32_t out_pos);
void fixup_state_seek(FixupState* f, uint32_t base, uint32_t position, uint32_t delta, const uint32_t words[16]);
// fixup_state_seek, then the FixupEntry that holds position.
void fixup_seek(FixupState* f, const uint32_t words[16], uint32_t base, uint32_t position, uint32_t delta);

// Reads u32 L1, L2, L3 and the L1 + L2 + L3 bytes behind them from stream 1
// into RAM from the high end, then read_fixup_block. The sizes are bounded
// by the bytes left in the stream and by the free RAM.
EngineError read_fixup_tables(FixupState* f, DeltaStream* s1);
// The L1 + L2 + L3 bytes of the fix-up tables, held in RAM at block: the
// FixupEntry table (allocated) and the run starts and states of every
// SectorRecord of the pointer table, and the run blocks. Counts and sizes
// are bounded by the block and the free RAM (0x8000000D otherwise).
EngineError read_fixup_block(FixupState* f, uint32_t block, uint32_t L1, uint32_t L2, uint32_t L3);
// Words w and w + 1 of every record of the pointer table, then the run
// block, from m; answers the run block (a MemoryStream's data and size).
MemoryStream read_run_starts(MemoryStream* m, uint32_t w);
