// Codec entry points of the delta streams (one file per codec), and the
// dispatch by a stream's codec kind.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/delta_stream.h"

EngineError raw_init(DeltaStream* s, bool buffers);
EngineError raw_fill(DeltaStream* s);
EngineError zblock_init(DeltaStream* s, bool buffers);
EngineError zblock_fill(DeltaStream* s);
// whole: decode into one buffer of the total size; *after receives the
// allocator position behind it. Answers 0, 1 for an empty stream, or an error.
EngineError initLzma(DeltaStream* s, bool whole, bool buffers, uint32_t* after);
EngineError lzma_fill(DeltaStream* s);
// Decodes a stream opened whole into its buffer.
EngineError lzma_decode_whole(DeltaStream* s);

// A stream decoded whole: its buffer holds every byte.
constexpr uint32_t STREAM_LZMA_WHOLE = 3;

inline EngineError stream_fill(DeltaStream* s) {
  switch (s->fill) {
    case STREAM_RAW: return raw_fill(s);
    case STREAM_ZBLOCK: return zblock_fill(s);
    case STREAM_LZMA: return lzma_fill(s);
    default: return 0;
  }
}
