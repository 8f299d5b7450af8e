// The codecs' face to the delta engine: the block decompressor with
// checkpoint and resume, the compressor driver, and the stream plumbing
// under both. One decompression at a time (one static inflater state).
//
// Every decompressing call takes out_size, the room at out: a stream that
// would write more fails (-1) instead of running past the buffer.
#pragma once
#include <stdint.h>

#include "codecs/compression_stream.h"
#include "codecs/inflate.h"

// InflateCheckpoint: little-endian resume record of a decompression that
// stopped inside its stream. u16 length of the rest (33 + n), mode, extra,
// wrap, bits, hold, length, offset, last, last_input4, u16 gzip header flags,
// 2 zero bytes, u16 n,
// then n bytes: save_bits, save_hold and the saved block header bytes.
constexpr uint32_t INFLATE_CHECKPOINT_HEAD = 35;
constexpr uint32_t INFLATE_CHECKPOINT_MAX = INFLATE_CHECKPOINT_HEAD + 8 + CODEC_SAVE_BYTES;

// Inflates avail_in bytes at next_in into out (room out_size).
// resume: an InflateCheckpoint to continue from, or null. ext_src: external
// window source serving matches that reach before out (with resume only).
// save: receives an InflateCheckpoint when the run stops inside the stream
// (room INFLATE_CHECKPOINT_MAX), or null. side: u16 length then the window
// bytes that matches reaching before out fetched, or null; written only when
// window is given too. key: ignored here. zalloc/zfree: the engine
// allocator; everything allocated is released before the call returns.
//
// window: the caller's 32 KiB window buffer, or null. The inflater keeps its
// history there, so the buffer must not overlap out, except that a fresh run
// (no resume) whose out_size is at most 32 KiB may pass out itself; any
// other overlap fails the call (-1) before anything is decoded. A resume
// without ext_src reads the 32 KiB of output before out from it (the byte
// just before out at its last position); with neither, a match that reaches
// before out fails the call as "invalid distance too far back".
//
// The count alone does not say whether the stream ended: the bytes written
// by a run that reached the stream's end and by one whose input ran out
// inside the stream look alike. codec_inflate_block_outcome tells them apart
// (and save, when given, is written only in the second case).
// Returns the bytes written to out; 0xFFFFFFFF (-1) when an inflate call
// fails, the output would exceed out_size, or the window is refused; a
// failing checkpoint replay's zlib result (e.g. Z_DATA_ERROR for a damaged
// record) unchanged.
uint32_t codec_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                          uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                          codec_alloc_func zalloc, codec_free_func zfree, uint32_t out_size);
// As codec_decompress; consumed (when not null) receives the input used.
uint32_t codec_inflate_block(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                             uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                             codec_alloc_func zalloc, codec_free_func zfree, uint32_t* consumed, uint32_t out_size);
// codec_inflate_block without checkpoints, external source, side or window.
uint32_t codec_decompress_count(const uint8_t* next_in, uint8_t* out, uint32_t avail_in, uint32_t key,
                                codec_alloc_func zalloc, codec_free_func zfree, uint32_t* consumed, uint32_t out_size);

// How a block inflate ended.
enum CodecInflateEnd : uint32_t {
  CODEC_INFLATE_FINISHED = 0,     // the stream's end was reached
  CODEC_INFLATE_NEEDS_INPUT = 1,  // the input ran out inside the stream
  CODEC_INFLATE_FAILED = 2,       // code says why
};
struct CodecInflateOutcome {
  uint32_t written;  // bytes written to out (not meaningful on FAILED but Z_NEED_DICT)
  uint32_t consumed;
  CodecInflateEnd end;
  // FAILED: -1 (corrupt stream, output beyond out_size, refused window),
  // Z_NEED_DICT (a preset dictionary), or a failing replay's zlib result.
  int32_t code;
};
// codec_inflate_block with its end stated.
CodecInflateOutcome codec_inflate_block_outcome(const uint8_t* next_in, uint8_t* out, const uint8_t* resume,
                                                const uint8_t* ext_src, uint8_t* save, uint8_t* side, uint8_t* window,
                                                uint32_t avail_in, codec_alloc_func zalloc, codec_free_func zfree,
                                                uint32_t out_size);

// Drives deflate over one input and one output buffer; finish closes the
// stream once all input is in, over as many calls as the output room needs.
// Returns the last deflate result (Z_STREAM_END when the stream is complete;
// a finish call after that writes nothing and answers it again) or -1 when
// a call of its loop fails; out_used/in_used receive the bytes produced and
// consumed (not on -1).
int codec_compress(CompressionStream* stream, const uint8_t* in, uint8_t* out, uint32_t out_size, uint32_t in_size,
                   uint32_t* out_used, uint32_t* in_used, int finish);
// A compressor stream from the arena's high end, set up by the chunk's
// CompressionDescriptor; null for a refused descriptor, a level above 9 or
// an exhausted arena. The other arguments are the slot's and are unused.
CompressionStream* codec_compress_init(uint16_t descriptor, uint32_t, uint32_t, uint32_t, uint32_t key);
// Ends the compressor stream and moves the arena end back to where it stood
// before the stream was made.
void codec_compress_end(CompressionStream* stream);

// Stream plumbing.
void codec_stream_clear(CompressionStream* stream);
// direction 0 inflate, 1 deflate; the init result.
int codec_stream_open(CompressionStream* stream, int direction);
// Clears, stores the allocator, opens; always 0.
int codec_stream_init(CompressionStream* stream, int direction, codec_alloc_func zalloc, codec_free_func zfree);
void codec_stream_end(CompressionStream* stream, int direction);
int codec_inflate(CompressionStream* stream, int flush);
// 0, or -1 when an inflate call fails, the output would exceed out_size or
// the window breaks codec_decompress's rules; a failing replay's result
// unchanged. stream->reserved then holds the last inflate result (Z_OK: the
// input ran out inside the stream; Z_STREAM_END: the stream is complete).
int codec_inflate_run(CompressionStream* stream, const uint8_t* next_in, uint8_t* out, const uint8_t* resume,
                      const uint8_t* ext_src, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t out_size);
void inflate_checkpoint_save(uint8_t* record, const CompressionStream* stream);
// Rebuilds the interrupted block's tables from the record: Z_OK, or the
// inflate result of the replay; Z_DATA_ERROR for a record whose saved
// header length is out of range.
int inflate_checkpoint_replay(const uint8_t* record, CompressionStream* stream);
// Copies the saved inflater fields back: 0, or Z_DATA_ERROR for values no
// inflater writes (bits above 32, extra above 15, offset beyond 32 KiB, a
// match with nothing to copy or distance 0).
int inflate_checkpoint_restore(const uint8_t* record, inflate_state* state);
