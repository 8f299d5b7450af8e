// One block of a new compressed image produced again from its regenerated
// uncompressed bytes, checked against the length the block table records
// for it before anything is written.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// Compresses the block's L uncompressed bytes at in (stored and raw blocks:
// copied unchanged) into out, whose room is at least the block's recorded
// length: block-table entry b's end minus p, the compressed position where
// the block's output begins (one byte more lets a raw deflate stream that
// fills it exactly be seen closed). *produced receives that length. Answers 0, or
// 0x8000000D (traced, also in wdxG.error) when the output is not exactly
// the recorded length or the stream does not end with the input, the
// compressor's failure, or 0x8000001E when no stream can be made.
EngineError comp_recompress_block(const CompChunk* c, uint32_t b, uint32_t p, const uint8_t* in, uint32_t L,
                                  uint8_t* out, uint32_t room, uint32_t* produced);
