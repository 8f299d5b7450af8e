// Address translation for the code-reference fix-ups: the TranslationPair
// lists of streams 4 and 5, the explicit corrections of stream 5 and the
// three callbacks that map an old address to a new one (or back).
//
// Results: read_translation_tables answers 0 or its failure (also left in
// wdxG.error). The callbacks and the seek/save routines never fail by
// result: a stream 5 read that runs out leaves its code in wdxG.error.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/sector_map.h"

struct TranslationPair {
  uint32_t old;   // old position; a list is sorted by it, ascending
  int32_t shift;  // new minus old from here on
};

constexpr uint32_t PAIR_CLOSE = 0xFFFFFFFF;
constexpr uint32_t BOUNDARY_NONE = 0x7FFFFFFF;

// Which callback a pass translates with (held as a number so that the
// arena record keeps one size on every build).
enum TranslationMode : uint32_t {
  TRANSLATE_ONE_LIST = 0,
  TRANSLATE_TWO_LISTS = 1,
  TRANSLATE_REVERSE = 2,
};

// All addresses are engine addresses.
struct TranslationState {
  uint32_t map;           // SectorMapDesc
  uint32_t kept;          // last PieceRecord passed was kept
  uint32_t pieceCursor;   // PieceRecord of the two-list mode, 0 none
  uint32_t pieceEnd;      // one past the last PieceRecord
  uint32_t nextBoundary;  // position at which the cursor advances
  uint32_t countdown;     // references left before the next correction
  uint32_t listA;
  uint32_t cachedA;       // index of the last pair found in list A
  uint32_t countA;
  uint32_t listN;
  uint32_t countN;
  uint32_t listB;
  uint32_t countB;
  uint32_t stream5;       // DeltaStream
  uint32_t tablesEnd;     // stream 5 position behind the per-sector tables
  uint32_t mode;          // TranslationMode
};
static_assert(sizeof(TranslationState) == 16 * 4, "arena records have one size");

// Index of the last pair whose old position is not above pos; -1 when none
// (count 0 or pos below the first pair).
int32_t pair_floor(const TranslationPair* list, uint32_t pos, uint32_t count);
// Merges the sorted runs [0, h) and [h, c) of a through scratch (c pairs);
// on equal keys the left-hand pair comes first.
void pair_merge(TranslationPair* a, TranslationPair* scratch, uint32_t h, uint32_t c);
// Stable merge sort by old position; scratch holds c pairs.
void pair_sort(TranslationPair* a, TranslationPair* scratch, uint32_t c);

// Reads the pair counts of stream 5, lists A (and B with flags2 bit 2) from
// stream 4, and the per-sector correction positions and countdowns (words 6
// and 7 of the SectorRecords). Every count is bounded by the stream that
// holds its entries and by the free RAM before anything is read into RAM
// (0x8000000D otherwise). Stream 4's RAM is released again.
EngineError read_translation_tables(TranslationState* t);
// List N from list A: new positions of the old pairs, sorted. The scratch
// area is free RAM above the allocator's low end.
void build_shifted_pairs(TranslationState* t);

// Translated target of the reference at pos that holds target.
uint32_t translate_one_list(TranslationState* t, uint32_t pos, uint32_t target);
uint32_t translate_two_lists(TranslationState* t, uint32_t pos, uint32_t target);
uint32_t translate_reverse(TranslationState* t, uint32_t pos, uint32_t target);
// The callback t->mode names.
uint32_t translate(TranslationState* t, uint32_t pos, uint32_t target);
// Advances the PieceRecord cursor of the two-list mode by one record.
void piece_cursor_next(TranslationState* t);

// saved = {stream 5 position, countdown - 1}.
void translation_save(TranslationState* t, uint32_t saved[2]);
void translation_seek(TranslationState* t, const uint32_t saved[2]);
// Seeks stream 5 to the end of the tables when it stands before it.
void translation_finish(TranslationState* t);
