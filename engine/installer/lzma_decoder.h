// The engine's LZMA layer: LZMA-alone headers and a resumable raw LZMA
// decoder whose every allocation comes from the engine arena (mal_state's
// low end). Used for the file records of component deltas and for the
// image core's LZMA delta streams.
//
// Memory: the decoder record, its state and its dictionary are taken from
// the arena by lzma_decoder_create and the first lzma_decoder_init; nothing
// is freed one by one; the caller gives it all back by moving the arena's
// low end back to a position saved before (mal_set_free_start).
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

constexpr uint32_t LZMA_ALONE_HEADER_SIZE = 13;
constexpr EngineError LZMA_ALONE_EMPTY = 1;  // lzma_alone_parse_header: a stream without bytes

struct LzmaAloneHeader {
  uint8_t lc;
  uint8_t lp;
  uint8_t pb;
  uint32_t dict_size;
  uint32_t total_size;  // decoded size
};

// Parses the 13-byte header {properties, u32 dictionary size, u64 decoded
// size}, all little-endian. Answers 0; LZMA_ALONE_EMPTY for a decoded size
// of 0 or one with bit 31 set; ENGINE_ERR_CORRUPT_DATA for a size of
// 0xFFFFFFFF (not stored), a non-zero high word or properties of 225 or more.
EngineError lzma_alone_parse_header(const uint8_t* bytes, LzmaAloneHeader* out);

// Hands the decoder the next piece of compressed input: *buffer and *size
// (0 when the input is used up). A non-zero answer stops the decode with it.
using LzmaInputFn = EngineError (*)(void* input, const uint8_t** buffer, uint32_t* size);

struct LzmaDecoder;

// A decoder record from the arena; null (and wdxG.error set) when full.
LzmaDecoder* lzma_decoder_create();
// Starts (or restarts from the stream's first byte) decoding with the
// given parameters and input. The dictionary is at most `dict_size` bytes
// (never more than the decoded size is useful); a restart with the same
// parameters reuses the state and dictionary. 0, or ENGINE_ERR_NO_MEMORY /
// ENGINE_ERR_CORRUPT_DATA for parameters the decoder refuses.
EngineError lzma_decoder_init(LzmaDecoder* decoder, const LzmaAloneHeader* header, LzmaInputFn input_fn,
                              void* input);
// Decodes the next `size` bytes into out. *produced is the count written.
// 0 when all `size` bytes came out; the input callback's failure; or
// ENGINE_ERR_LZMA_DECODE for corrupt or truncated data.
EngineError lzma_decoder_decode(LzmaDecoder* decoder, uint8_t* out, uint32_t size, uint32_t* produced);
