// Compressor streams on the engine arena's high end. A stream record and
// every buffer deflate allocates after it come from the end, so one release
// to the position behind the record frees them all.
#include "board/platform/mem_ops.h"
#include "codecs/codec_descriptor.h"
#include "codecs/codec_glue.h"
#include "codecs/deflate.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"

int codec_compress(CompressionStream* stream, const uint8_t* in, uint8_t* out, uint32_t out_size, uint32_t in_size,
                   uint32_t* out_used, uint32_t* in_used, int finish) {
  stream->next_out = stream->saved_next_out = out;
  stream->avail_out = stream->saved_avail_out = out_size;
  stream->next_in = stream->input_start = in;
  stream->avail_in = in_size;
  const bool partial = flavour_partial_flush();
  while (stream->avail_out != 0) {
    const deflate_state* s = static_cast<const deflate_state*>(stream->state);
    if (stream->avail_in == 0 && !(partial && s != nullptr && s->pending != 0)) break;
    int r = deflate(stream, partial ? Z_PARTIAL_FLUSH : Z_NO_FLUSH);
    stream->reserved = static_cast<uint32_t>(r);
    if (r < 0) return -1;
  }
  if (finish && stream->avail_in == 0 && stream->avail_out != 0)
    stream->reserved = static_cast<uint32_t>(deflate(stream, Z_FINISH));
  *out_used = out_size - stream->avail_out;
  *in_used = in_size - stream->avail_in;
  return static_cast<int>(stream->reserved);
}

CompressionStream* codec_compress_init(uint16_t descriptor, uint32_t, uint32_t, uint32_t, uint32_t) {
  CompressionStream* stream = eng_ptr<CompressionStream>(mal_allocate_from_end(sizeof(CompressionStream)));
  if (stream == nullptr) return nullptr;
  // A fresh record: no field keeps what the arena held before.
  mem_set(stream, 0, sizeof(*stream));
  if (!codec_apply_descriptor(descriptor)) return nullptr;
  stream->avail_out = 0;
  codec_stream_init(stream, 1, mal_allocate_from_end, mal_set_free_finish);
  if (stream->state == nullptr) return nullptr;
  return stream;
}

void codec_compress_end(CompressionStream* stream) {
  const codec_free_func zfree = stream->zfree;
  codec_stream_end(stream, 1);
  zfree(eng_addr(stream) + sizeof(CompressionStream));
}
