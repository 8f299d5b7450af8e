// Old data of a compressed section while the image on flash is half old
// and half new: the bytes a PieceRecord's copy pieces place, read raw or
// decompressed from the old image where it still stands, from a whole-sector
// copy in a backup buffer, or with a saved PendingState when the start of
// an old block is gone; and the readers of the backup buffers.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

struct PieceRecord;

// Where a PieceRecord's range begins in new space (the next record's start
// ends it; the closing record starts at the last piece's end).
uint64_t record_new_start(const PieceRecord& r);

// len bytes at offset of backup buffer b: from slot b of the RAM copy area,
// else through the port. 0x8000000D when the range leaves the buffer, or the
// read's failure.
EngineError comp_read_backup(uint32_t b, uint32_t offset, uint8_t* dest, uint32_t len);
// The same with an offset into the buffers taken as one range (the reads
// are cut at buffer ends).
EngineError comp_read_saved(uint32_t offset, uint8_t* dest, uint32_t len);

// Writes the old bytes that record r's copy pieces place at new positions
// [from, to) to dest + new position (dest returned), or, with to =
// 0xFFFFFFFF, the record's whole range back to back from dest on (the end
// returned). source -1: the old sector lies in the image; b: backup buffer
// b holds a copy of the whole old sector. rp: the ResumePoint's low 16
// bits. Failures (a read, a block that does not decode to its place, a
// block whose start is gone without a saved state) land in wdxG.error and
// answer null.
uint8_t* comp_read_old_range(const PieceRecord* r, uint32_t from, uint32_t to, uint8_t* dest, int32_t source,
                             uint32_t rp, CompImageDesc* old_desc);

// Places the old bytes of every PieceRecord of new sector `sector` that
// falls into [from, to), new position x at dest + (x - from); from the old
// image, a whole-sector copy or the saved pieces, by the ResumePoint. Stops
// at the first failure (in wdxG.error, also returned).
EngineError comp_gather_old(uint32_t from, uint32_t to, uint8_t* dest, uint32_t sector, CompImageDesc* old_desc);
