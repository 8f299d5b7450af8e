/*
 * Drives the zlib compressor and decompressor over memory buffers, creating the arena anew in the
 * caller's RAM on each call. Deflate steps the compression stream until it ends, while both
 * inflate functions give the decoder the arena's own allocation routines. The piecewise one also
 * carries a window and a checkpoint from one run to the next.
 */
#include "tests/arm/work/codec_work.h"

#include "board/platform/mem_ops.h"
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
  // Filling the room before the stream ends, or ending with input unread, answers 0.
  return r == Z_STREAM_END && in_pos == n ? out_pos : 0;
}

uint32_t codec_work_inflate(uint8_t* ram, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room) {
  arena_over(ram);
  return codec_decompress(in, out, nullptr, nullptr, nullptr, nullptr, nullptr, n, 0, mal_allocate_from_end,
                          mal_set_free_finish, room);
}

uint32_t codec_work_inflate_pieces(uint8_t* ram, const uint8_t* in, uint32_t n, uint32_t piece, uint8_t* out,
                                   uint32_t room, uint8_t* records, uint32_t records_room, uint32_t* records_size) {
  constexpr uint32_t kWindow = 32768;
  // Static storage keeps 32 KiB off the stack, but calls share it and must not overlap.
  static uint8_t window[kWindow];
  static uint8_t save[INFLATE_CHECKPOINT_MAX], next_save[INFLATE_CHECKPOINT_MAX];
  arena_over(ram);
  *records_size = 0;
  uint32_t produced = 0;
  bool have_save = false;
  for (uint32_t from = 0; from < n; from += piece) {
    // The latest output sits at the window's end with zeros before it: after 1000 bytes, they
    // start at index 31768.
    const uint32_t keep = produced < kWindow ? produced : kWindow;
    mem_set(window, 0, kWindow - keep);
    mem_copy(window + kWindow - keep, out + produced - keep, keep);
    // Clearing the length bytes lets a run that saves no checkpoint be told apart below.
    mem_set(next_save, 0, sizeof(next_save));
    // The last piece may be shorter: 2000 bytes in pieces of 777 run as 777, 777 and 446.
    const uint32_t len = n - from < piece ? n - from : piece;
    const uint32_t got = codec_decompress(in + from, out + produced, have_save ? save : nullptr, nullptr, next_save,
                                          nullptr, window, len, 0, mal_allocate_from_end, mal_set_free_finish,
                                          room - produced);
    if (got > room - produced) return 0xFFFFFFFFu;
    produced += got;
    // The length is little-endian and leaves out its own two bytes: 0x10 0x01 means 272, a record
    // of 274.
    const uint32_t record = 2u + (next_save[0] | next_save[1] << 8);
    if (record == 2) break;  // the stream ended in this piece
    if (record > INFLATE_CHECKPOINT_MAX || record > records_room - *records_size) return 0xFFFFFFFFu;
    mem_copy(records + *records_size, next_save, record);
    *records_size += record;
    // Two buffers let the next run read this checkpoint while writing its own.
    mem_copy(save, next_save, sizeof(save));
    have_save = true;
  }
  return produced;
}
