// A compressed block too large for the free RAM (its regenerated input and
// its output do not fit below the high end): regenerated and compressed in
// pieces that end at new sector starts of the uncompressed stream, one
// compressor stream across the pieces.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// Blocks above this uncompressed size may take the piecewise path.
constexpr uint32_t LARGE_BLOCK_MIN = 0x100000;

// Block b of chunk c, uncompressed [u, u + L), its output written at out
// (compressed position p); the input areas start `room` bytes behind the
// output write position and stay span_reserve bytes below the high end.
// *produced: the block's compressed bytes (exactly its recorded length).
// 0, 0x8000001E when a piece would be empty (not even one sector fits),
// 0x8000000D (traced) when the output is not the recorded block, or the
// failure of a regeneration; also in wdxG.error.
EngineError comp_compress_large_block(CompImageDesc* N, const CompChunk* c, uint32_t b, uint32_t p, uint32_t u,
                                      uint32_t L, uint8_t* out, uint32_t room, uint32_t span_reserve,
                                      uint32_t* produced);
