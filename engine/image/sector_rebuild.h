// Sector rebuild: the bytes of one new sector from the old data already
// placed in the sector buffer, the diff bytes of stream 1 and the literal
// bytes of stream 0, steered by the control runs of stream 2.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/delta_stream.h"
#include "engine/image/fixups.h"
#include "engine/image/sector_map.h"
#include "engine/image/translation.h"

// The section's rebuild state (allocated with APPLY_CONTEXT_SIZE bytes).
// Addresses are engine addresses.
struct ApplyContext {
  uint32_t literal;        // DeltaStream of stream 0
  uint32_t diff;           // DeltaStream of stream 1
  MemoryStream control;    // stream 2; offset = control position
  uint32_t saved[16];      // apply state at the current sector's start
  uint32_t outPos;         // new-image offset rebuilt so far
  uint32_t base;           // sector buffer minus the sector's start offset
  uint32_t reverse;        // 1: diff bytes are subtracted
  uint32_t savedLiteral;   // stream positions at the first apply byte
  uint32_t savedDiff;
  uint32_t tablesPresent;  // fix-up and translation tables are in use
  FixupState fixups;
  TranslationState translation;
};
constexpr uint32_t APPLY_CONTEXT_SIZE = 420;
static_assert(sizeof(ApplyContext) <= APPLY_CONTEXT_SIZE, "ApplyContext outgrew its allocation");

// Reads the CodeRegion lists and the fix-up tables at the head of stream 1
// (stream 1 then stands at the first diff byte) and the translation tables
// of streams 4 and 5. Answers 0 or the failure (also left in wdxG.error).
EngineError read_code_tables(ApplyContext* ctx, DeltaStream* s1);

// Resets the rebuild state for a pass: the fix-up windows and the
// translation callback (forward, or the reverse pass that turns new data
// back into old), over the tables of read_code_tables when tablesPresent.
void apply_init(ApplyContext* ctx, bool reverse);
// Turns the per-sector sizes of streams 0 and 1 into start offsets (the
// streams hold the sectors' bytes in update order unless DeltaFlags bit 27).
void set_sector_stream_offsets(uint32_t new_count);
// Positions the rebuild at sector record rec, whose sector starts at new
// offset start and is rebuilt into buf: streams, fix-up and translation
// state as saved in the record.
void apply_seek_sector(ApplyContext* ctx, const SectorRecord* rec, uint8_t* buf, uint32_t start);
// Rebuilds from the output position up to end, fixing up code references
// stretch by stretch, and saves the state reached in ctx->saved.
void apply_sector(uint32_t end, ApplyContext* ctx);
// Sector n into wdxG.sectorBuffer.
void apply_sector_n(uint32_t n);
// Advances from the output position to target as apply_sector would,
// without output: the saved stream positions and control state move on.
// With a buffer (which then holds new offsets from target on) and index
// below the new sector count, the streams are positioned there and, with
// tables, the translation and fix-up state from record index.
void apply_skip(ApplyContext* ctx, uint32_t index, uint8_t* buffer, uint32_t target);
// The end of a section's update (nothing to do).
inline void apply_done_hook(ApplyContext*) {}

// Phase of a control run (bit 31 of SectorRecord word 2).
enum ApplyPhase : uint32_t { APPLY_DIFF = 0, APPLY_COPY = 1 };
