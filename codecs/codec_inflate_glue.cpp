// Block decompression with checkpoints. A run inflates one input buffer in
// one inflate call (the output room is the caller's whole buffer); when the
// input ends inside the stream the inflater's position is saved as an
// InflateCheckpoint, and the next run replays the block header from it to
// rebuild the Huffman tables before restoring the exact bit position.
#include "board/platform/mem_ops.h"
#include "codecs/codec_glue.h"
#include "codecs/deflate.h"
#include "board/platform/le_bytes.h"

void codec_stream_clear(CompressionStream* stream) {
  stream->next_in = nullptr;
  stream->avail_in = 0;
  stream->zalloc = nullptr;
  stream->zfree = nullptr;
  stream->opaque = nullptr;
  stream->reserved = 0;
  stream->ext_limit = 0;
  stream->ext_src = nullptr;
  stream->input_start = nullptr;
  stream->side_out = nullptr;
  stream->save_count = 0;
  stream->save_offset = 0;
}

int codec_inflate(CompressionStream* stream, int flush) { return inflate(stream, flush); }

void inflate_checkpoint_save(uint8_t* record, const CompressionStream* stream) {
  const inflate_state* state = static_cast<const inflate_state*>(stream->state);
  record[2] = state->mode;
  record[3] = static_cast<uint8_t>(state->extra);
  record[4] = static_cast<uint8_t>(state->wrap);
  put_le32(record + 5, state->bits);
  put_le32(record + 9, state->hold);
  put_le32(record + 13, state->length);
  put_le32(record + 17, state->offset);
  put_le32(record + 21, static_cast<uint32_t>(state->last));
  mem_copy(record + 25, state->last_input4, 4);
  // The reserved word carries the gzip header flags, which a run cut inside
  // a gzip header needs to skip its optional fields; the rest is zeroed so
  // that the same run always writes the same record.
  put_le16(record + 29, static_cast<uint16_t>(state->flags));
  put_le16(record + 31, 0);
  const uint16_t n = static_cast<uint16_t>(stream->save_count + 8);
  put_le16(record + 33, n);
  mem_copy(record + INFLATE_CHECKPOINT_HEAD, stream->save_bits, n);
  // Length last: a record is complete once it is there.
  put_le16(record, static_cast<uint16_t>(33 + n));
}

int inflate_checkpoint_replay(const uint8_t* record, CompressionStream* stream) {
  inflate_state* state = static_cast<inflate_state*>(stream->state);
  const uint32_t n = get_le16(record + 33);
  if (n < 8 || n > 8 + CODEC_SAVE_BYTES) return Z_DATA_ERROR;
  stream->avail_in = n - 8;
  state->bits = get_le32(record + 35);
  state->hold = get_le32(record + 39);
  if (state->bits > 32) return Z_DATA_ERROR;
  stream->next_in = record + 43;
  state->mode = HEAD;
  state->wrap = 0;
  state->last = 0;
  state->strict_distance = 1;
  state->replaying = 1;
  if (n == 8) {
    // A stored or fixed block: nothing to rebuild, whatever inflate says.
    codec_inflate(stream, Z_NO_FLUSH);
    stream->reserved = Z_OK;
  } else {
    stream->reserved = static_cast<uint32_t>(codec_inflate(stream, Z_NO_FLUSH));
  }
  state->replaying = 0;
  stream->next_in = stream->input_start;
  return static_cast<int>(stream->reserved);
}

int inflate_checkpoint_restore(const uint8_t* record, inflate_state* state) {
  const uint32_t extra = record[3];
  const uint32_t bits = get_le32(record + 5);
  const uint32_t offset = get_le32(record + 17);
  const uint32_t length = get_le32(record + 13);
  if (bits > 32 || extra > 15 || offset > 32768) return Z_DATA_ERROR;
  // A match in progress has bytes left to copy from a real distance.
  if (record[2] == MATCH && (length == 0 || offset == 0)) return Z_DATA_ERROR;
  state->mode = static_cast<inflate_mode>(record[2]);
  state->extra = extra;
  state->wrap = record[4];
  state->bits = bits;
  state->hold = get_le32(record + 9);
  state->length = length;
  state->offset = offset;
  state->last = static_cast<int32_t>(get_le32(record + 21));
  state->flags = get_le16(record + 29);
  mem_copy(state->last_input4, record + 25, 4);
  return 0;
}

int codec_stream_open(CompressionStream* stream, int direction) {
  const int window_bits = (CompressionFlavour == 0 || CompressionFlavour == 8) ? -15 : 15;
  if (direction == 0) {
    int r = inflateInit2_(stream, window_bits, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE));
    if (r == Z_OK) {
      inflate_state* state = static_cast<inflate_state*>(stream->state);
      state->strict_distance = 1;
      state->replaying = 0;
      state->hold = 0;
      state->bits = 0;
      state->length = 0;
      state->mode = HEAD;
    }
    return r;
  }
  return deflateInit2_(stream, 1, Z_DEFLATED, window_bits, 8, 0, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE));
}

int codec_stream_init(CompressionStream* stream, int direction, codec_alloc_func zalloc, codec_free_func zfree) {
  codec_stream_clear(stream);
  stream->zalloc = zalloc;
  stream->zfree = zfree;
  codec_stream_open(stream, direction);
  return 0;
}

void codec_stream_end(CompressionStream* stream, int direction) {
  if (direction == 1) {
    stream->saved_next_out = nullptr;
    deflateEnd(stream);
  } else {
    inflateEnd(stream);
  }
}

namespace {

constexpr uint32_t kUnbounded = 0x7FFFFFFF;

// The window contract of a run: a window that overlaps the output must be
// the output itself, on a fresh run whose output fits the window.
bool window_usable(const uint8_t* out, uint32_t out_size, const uint8_t* window, const uint8_t* resume,
                   uint32_t wsize) {
  if (window == nullptr) return true;
  const uintptr_t o = reinterpret_cast<uintptr_t>(out);
  const uintptr_t w = reinterpret_cast<uintptr_t>(window);
  const bool overlap = w < o + out_size && o < w + wsize;
  if (!overlap) return true;
  return w == o && resume == nullptr && out_size <= wsize;
}

// The inflater stopped with output it could not write: only LIT, MATCH and
// a stored block's COPY hold bytes for the output.
bool output_pending(const inflate_state* state) {
  return state->mode == LIT || state->mode == MATCH || (state->mode == COPY && state->length != 0);
}

}  // namespace

int codec_inflate_run(CompressionStream* stream, const uint8_t* next_in, uint8_t* out, const uint8_t* resume,
                      const uint8_t* ext_src, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t out_size) {
  inflate_state* state = static_cast<inflate_state*>(stream->state);
  if (!window_usable(out, out_size, window, resume, 1u << state->wbits)) return -1;
  state->window = window;
  if (resume != nullptr) {
    int r = inflate_checkpoint_replay(resume, stream);
    if (r != 0) return r;
    if (inflate_checkpoint_restore(resume, state) != 0) return Z_DATA_ERROR;
    if (ext_src == nullptr) {
      // The caller's window holds the 32 KiB before out, ending at its last
      // byte. Without one there is no history: a match that reaches before
      // out fails as too far back.
      state->write = 0;
      state->wsize = 1u << state->wbits;
      state->whave = window != nullptr ? state->wsize : 0;
    } else {
      stream->ext_src = ext_src;
    }
  }
  stream->next_in = stream->input_start = next_in;
  stream->avail_in = avail_in;
  state->strict_distance = (ext_src == nullptr || resume == nullptr) ? 1 : 0;
  if (side != nullptr) stream->side_out = side;
  stream->total_out = 0;
  const uint32_t room = out_size < kUnbounded ? out_size : kUnbounded;
  stream->next_out = stream->saved_next_out = out;
  stream->avail_out = stream->saved_avail_out = room;
  while (stream->avail_in != 0 && stream->reserved == Z_OK) {
    int r = codec_inflate(stream, Z_NO_FLUSH);
    // Out of room with input left or bytes still to write (the rest of the
    // stream may already sit in the bit buffer): the block is larger than
    // its buffer.
    const bool overflow =
        r == Z_OK && stream->avail_out == 0 && (stream->avail_in != 0 || output_pending(state));
    stream->next_out = stream->saved_next_out;
    stream->avail_out = stream->saved_avail_out;
    stream->reserved = static_cast<uint32_t>(r);
    if (r < 0 || overflow) return -1;
  }
  stream->next_in = stream->input_start;
  return 0;
}

CodecInflateOutcome codec_inflate_block_outcome(const uint8_t* next_in, uint8_t* out, const uint8_t* resume,
                                                const uint8_t* ext_src, uint8_t* save, uint8_t* side, uint8_t* window,
                                                uint32_t avail_in, codec_alloc_func zalloc, codec_free_func zfree,
                                                uint32_t out_size) {
  const uint32_t arena_end = zalloc != nullptr ? zalloc(0) : 0;
  CompressionStream stream;
  mem_set(&stream, 0, sizeof(stream));
  stream.state = &inflate_static_state;
  codec_stream_init(&stream, 0, zalloc, zfree);
  CodecInflateOutcome result{};
  const int r =
      codec_inflate_run(&stream, next_in, out, resume, ext_src, side ? side + 2 : nullptr, window, avail_in, out_size);
  if (r == 0) {
    if (side != nullptr && window != nullptr) put_le16(side, static_cast<uint16_t>(stream.side_out - side - 2));
    const int last = static_cast<int>(stream.reserved);
    if (save != nullptr && last == Z_OK) inflate_checkpoint_save(save, &stream);
    result.written = stream.total_out;
    result.consumed = stream.total_in;
    // Z_NEED_DICT: a preset dictionary, which no caller can give.
    result.end = last == Z_OK ? CODEC_INFLATE_NEEDS_INPUT
                 : last == Z_STREAM_END ? CODEC_INFLATE_FINISHED
                                        : CODEC_INFLATE_FAILED;
    result.code = last == Z_NEED_DICT ? Z_NEED_DICT : 0;
    if (window != nullptr) inflate_static_state.window = nullptr;
    codec_stream_end(&stream, 0);
  } else {
    result.end = CODEC_INFLATE_FAILED;
    result.code = r;
  }
  if (zfree != nullptr) zfree(arena_end);
  return result;
}

uint32_t codec_inflate_block(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                             uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                             codec_alloc_func zalloc, codec_free_func zfree, uint32_t* consumed, uint32_t out_size) {
  const CodecInflateOutcome r =
      codec_inflate_block_outcome(next_in, out, resume, ext_src, save, side, window, avail_in, zalloc, zfree, out_size);
  if (r.end == CODEC_INFLATE_FAILED && r.code != Z_NEED_DICT) return static_cast<uint32_t>(r.code);
  if (consumed != nullptr) *consumed = r.consumed;
  return r.written;
}

uint32_t codec_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                          uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                          codec_alloc_func zalloc, codec_free_func zfree, uint32_t out_size) {
  return codec_inflate_block(next_in, out, resume, ext_src, save, side, window, avail_in, key, zalloc, zfree, nullptr,
                             out_size);
}

uint32_t codec_decompress_count(const uint8_t* next_in, uint8_t* out, uint32_t avail_in, uint32_t key,
                                codec_alloc_func zalloc, codec_free_func zfree, uint32_t* consumed, uint32_t out_size) {
  return codec_inflate_block(next_in, out, nullptr, nullptr, nullptr, nullptr, nullptr, avail_in, key, zalloc, zfree,
                             consumed, out_size);
}
