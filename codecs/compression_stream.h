// CompressionStream: the stream record of the codecs' inflate and deflate,
// and the two global words that choose the stream variant and the
// compressor's options.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Allocation callbacks with the engine allocator's signatures
// (mal_allocate_from_end / mal_set_free_finish): sizes and positions are
// 32-bit engine addresses; alloc answers 0 when the arena is exhausted, and
// free (p) releases everything allocated from the end after p.
using codec_alloc_func = uint32_t (*)(uint32_t size);
using codec_free_func = void (*)(uint32_t position);

// Stream variant of every codec call (initially 1: zlib streams).
extern uint32_t CompressionFlavour;
// Flavours 3, 7 and 8: gzip streams written by partial flushes; the
// compressor keeps a flush's tail for the next call and byte-aligns behind
// every block.
inline bool flavour_partial_flush() {
  return CompressionFlavour == 3 || CompressionFlavour == 7 || CompressionFlavour == 8;
}
// Bits 0-3 deflate level, bit 6 block truncation test, bit 7 doubled literal
// buffer (initially 9).
extern uint32_t CompressionFlags;

constexpr uint32_t CODEC_SAVE_BYTES = 504;

struct CompressionStream {
  // zlib's stream fields, in zlib's order.
  const uint8_t* next_in;
  uint32_t avail_in;
  uint32_t total_in;
  uint8_t* next_out;
  uint32_t avail_out;
  uint32_t total_out;
  const char* msg;
  void* state;
  codec_alloc_func zalloc;
  codec_free_func zfree;
  void* opaque;
  int32_t data_type;
  uint32_t adler;     // unused: the check value lives in checksum
  uint32_t reserved;  // result of the glue's last inflate or deflate call

  uint8_t* saved_next_out;  // output position and room of the current run
  uint32_t saved_avail_out;
  int32_t ext_limit;           // positions below it (relative to the run) are external
  const uint8_t* ext_src;      // external window source; advances
  const uint8_t* input_start;  // next_in at the start of the run
  uint8_t* side_out;           // side output, or null; advances
  uint16_t save_count;         // saved header bytes held in save_bytes
  uint16_t save_offset;        // where the next saved header bytes go
  // save_bits, save_hold and save_bytes are contiguous: a checkpoint copies
  // them as one run of 8 + save_count bytes.
  uint8_t save_bits[4];  // bit count at the block header start, LE
  uint8_t save_hold[4];  // bit buffer at the block header start, LE
  uint8_t save_bytes[CODEC_SAVE_BYTES];
  uint32_t checksum;  // compressor's running adler32 or CRC-32
  uint32_t tail_pad;  // keeps the record at 604 bytes on the handset
};

// The record size given to inflateInit2_ and deflateInit2_ (604 on the
// handset; larger on the host, whose pointers are wider).
constexpr uint32_t COMPRESSION_STREAM_SIZE = sizeof(CompressionStream);
#if defined(FOTA_TARGET_BUILD)
static_assert(sizeof(CompressionStream) == 604, "CompressionStream layout");
#endif
static_assert(offsetof(CompressionStream, save_hold) == offsetof(CompressionStream, save_bits) + 4);
static_assert(offsetof(CompressionStream, save_bytes) == offsetof(CompressionStream, save_bits) + 8);
