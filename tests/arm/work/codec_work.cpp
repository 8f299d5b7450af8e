#include "tests/arm/work/codec_work.h"

#include "codecs/codec_glue.h"
#include "codecs/compression_stream.h"
#include "codecs/zlib_codes.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"

namespace {

void arena_over(uint8_t* ram) {
  mal_create(eng_addr(ram), WORK_CODEC_RAM);
  CompressionFlavour = 1;  // zlib streams
}

}  // namespace

uint32_t codec_work_deflate(uint8_t* ram, const uint8_t* in, uint32_t n, uint32_t level, uint8_t* out,
                            uint32_t room) {
  arena_over(ram);
  CompressionFlags = level;
  CompressionStream* s = codec_compress_init(0, 0, 0, 0, 0);
  if (!s) return 0;
  uint32_t in_pos = 0, out_pos = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END && out_pos < room) {
    uint32_t used_out = 0, used_in = 0;
    r = codec_compress(s, in + in_pos, out + out_pos, room - out_pos, n - in_pos, &used_out, &used_in, 1);
    if (r < 0) break;
    in_pos += used_in;
    out_pos += used_out;
  }
  codec_compress_end(s);
  return r == Z_STREAM_END && in_pos == n ? out_pos : 0;
}

uint32_t codec_work_inflate(uint8_t* ram, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room) {
  arena_over(ram);
  return codec_decompress(in, out, nullptr, nullptr, nullptr, nullptr, nullptr, n, 0, mal_allocate_from_end,
                          mal_set_free_finish, room);
}
