// Small codec helpers that nothing in the update path calls.
#pragma once
#include <stdint.h>

#include "codecs/compression_stream.h"

// The part of a zero-terminated text behind its last '/' or '\\'.
const char* path_basename(const char* text);
// Turns the first n bytes of buffer (room n + 11) into a zlib stream of one
// final stored block, in place; returns n + 11. n at most 65535.
uint32_t codec_make_stored_zlib(uint8_t* buffer, uint32_t n);
// A zeroed stream from the arena's low end, open for inflate with the
// arena's high-end allocator; null when the arena is exhausted.
CompressionStream* codec_inflate_stream_new();
uint32_t compressBound(uint32_t n);
