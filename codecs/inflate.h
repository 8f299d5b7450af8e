// The codecs' inflater: a streaming deflate decoder over CompressionStream
// that reads the stream variant CompressionFlavour selects, computes no
// check value, can stop when its input runs out and be resumed from a saved
// block header, and can serve matches that reach before its output from an
// external window source.
#pragma once
#include <stdint.h>

#include "codecs/compression_stream.h"
#include "codecs/inftrees.h"
#include "codecs/zlib_codes.h"

// Values persisted in InflateCheckpoint records: never renumber.
enum inflate_mode : uint8_t {
  HEAD = 0,
  FLAGS,
  TIME,
  OS,
  EXLEN,
  EXTRA,
  NAME,
  COMMENT,
  HCRC,
  DICTID,
  DICT,
  TYPE,
  TYPEDO,
  STORED,
  COPY,
  TABLE,
  LENLENS,
  CODELENS,
  LEN,
  LENEXT,
  DIST,
  DISTEXT,
  MATCH,
  LIT,
  CHECK,
  LENGTH,
  DONE,
  BAD,
  MEM,
  SYNC
};

struct inflate_state {
  inflate_mode mode;
  int32_t last;  // processing the last block
  int32_t wrap;  // bit 0 zlib header, bit 1 gzip header
  int32_t havedict;
  int32_t flags;   // gzip header FLG (0: no gzip header read)
  uint32_t check;  // never computed
  uint32_t total;
  uint32_t wbits;  // log2 of the window size
  uint32_t wsize;  // window size, 0 until the window is in use
  uint32_t whave;  // valid bytes in the window
  uint32_t write;  // window write index
  uint8_t* window;
  uint32_t hold;    // bit buffer
  uint32_t bits;    // bits in hold
  uint32_t length;  // literal, match length or bytes to copy
  uint32_t offset;  // match distance
  uint32_t extra;   // extra bits still to read
  const code* lencode;
  const code* distcode;
  uint32_t lenbits;
  uint32_t distbits;
  uint32_t ncode;
  uint32_t nlen;
  uint32_t ndist;
  uint32_t have;  // code lengths read so far
  code* next;     // next free entry of codes
  uint16_t lens[320];
  uint16_t work[288];
  code codes[ENOUGH];
  uint32_t strict_distance;  // 1: refuse distances beyond the window
  uint32_t replaying;        // 1 while a checkpoint replays a block header
  uint8_t last_input4[4];    // last 4 input bytes of the last call with 4
  uint32_t tail_pad;         // keeps the block at 9528 bytes on the handset
};

#if defined(FOTA_TARGET_BUILD)
static_assert(sizeof(inflate_state) == 9528, "inflate_state layout");
#endif

// The one inflater state of the system.
extern inflate_state inflate_static_state;

// stream->state must point at inflate_static_state. Z_VERSION_ERROR for a
// null version, one not starting '1', or a stream_size other than
// COMPRESSION_STREAM_SIZE; Z_STREAM_ERROR (state pointer cleared) for a
// window size outside 8..15; else Z_OK. Negative windowBits: raw deflate.
int inflateInit2_(CompressionStream* strm, int windowBits, const char* version, int stream_size);
// Z_OK, or Z_STREAM_ERROR without stream or state.
int inflateReset(CompressionStream* strm);
// zlib's inflate results: Z_OK, Z_STREAM_END, Z_NEED_DICT (a preset
// dictionary, which cannot be given), Z_BUF_ERROR (no progress),
// Z_DATA_ERROR (msg says why), Z_MEM_ERROR, Z_STREAM_ERROR.
int inflate(CompressionStream* strm, int flush);
// Releases the window through zfree; the state block itself stays. Z_OK, or
// Z_STREAM_ERROR without stream, state or zfree.
int inflateEnd(CompressionStream* strm);
// Appends n bytes to the side output.
void inflate_side_copy(CompressionStream* strm, const uint8_t* bytes, uint32_t n);
