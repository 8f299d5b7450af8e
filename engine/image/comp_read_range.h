// Ranges of the new uncompressed stream of a compressed section while the
// image on flash is half old and half new: read back (and decompressed)
// from sectors already written, regenerated from the delta over the old
// data for sectors not yet written.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// The share of a range that one means serves, from compressed position P.
struct CompRangePart {
  uint32_t end;      // uncompressed end of the part
  uint32_t compEnd;  // compressed end (a sector start), or 0xFFFFFFFF when the part runs to `to`
  uint32_t written;  // 1: read back from flash; 0: regenerated
  uint32_t record;   // sector whose PendingState the read-back records, or 0
};

// Cuts [.., to) at the first sector boundary behind P's sector where the
// means change: a written part spans at most two written sectors, an
// unwritten part runs on over unwritten sectors. With the ResumePoint
// 0x7FFFFFFF the whole range is one written part.
CompRangePart comp_range_part(const CompImageDesc* N, uint32_t P, uint32_t to);

// Writes new uncompressed bytes [from, to) to dest (to - from bytes of
// room): P is where from's data begin on flash, c the chunk and e the
// block-table entry of the block that holds from (e null for a raw
// stretch). Sets wdxG.decompressorFlag per part (1 while old data are
// read). Answers 0, or the failure (also in wdxG.error): a read, a block
// that does not decode to its place, a resume point inside a block
// without its PendingState.
EngineError comp_read_range(CompImageDesc* N, uint32_t P, uint32_t from, uint32_t to, const CompChunk* c,
                            const uint32_t* e, uint8_t* dest);

// Forgets where N's window stands in the new stream (a new section or
// run: the window's bytes are no longer the ones last appended).
void comp_read_range_forget();
