/*
 * Independent helpers for paths, stored zlib data, inflate streams and output bounds. The stream
 * helper uses the shared static inflater, so its stream must not overlap another decompression.
 */
#include "codecs/codec_extras.h"

#include "board/platform/mem_ops.h"
#include "codecs/codec_checksum.h"
#include "codecs/codec_glue.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"

const char* path_basename(const char* text) {
  const char* base = text;
  for (const char* p = text; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

uint32_t codec_make_stored_zlib(uint8_t* buffer, uint32_t n) {
  const uint32_t check = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), buffer, n));
  // The checksum comes first because this move overwrites the input's start; the 7-byte gap takes
  // the zlib and stored-block headers.
  mem_move(buffer + 7, buffer, n);
  buffer[0] = 0x78;
  buffer[1] = 0xDA;
  buffer[2] = 0x01;
  // Length, then its complement, low byte first: n = 5 gives 05 00 FA FF.
  buffer[3] = static_cast<uint8_t>(n);
  buffer[4] = static_cast<uint8_t>(n >> 8);
  buffer[5] = static_cast<uint8_t>(~n);
  buffer[6] = static_cast<uint8_t>(~n >> 8);
  uint8_t* t = buffer + 7 + n;
  t[0] = static_cast<uint8_t>(check >> 24);
  t[1] = static_cast<uint8_t>(check >> 16);
  t[2] = static_cast<uint8_t>(check >> 8);
  t[3] = static_cast<uint8_t>(check);
  return n + 11;
}

CompressionStream* codec_inflate_stream_new() {
  CompressionStream* stream = eng_ptr<CompressionStream>(mal_allocate(sizeof(CompressionStream)));
  if (stream == nullptr) return nullptr;
  mem_set(stream, 0, sizeof(*stream));
  // Must follow the zeroing; codec_stream_clear leaves this pointer alone.
  stream->state = &inflate_static_state;
  codec_stream_init(stream, 0, mal_allocate_from_end, mal_set_free_finish);
  return stream;
}

uint32_t compressBound(uint32_t n) { return n + 11 + (n >> 12) + (n >> 14); }
