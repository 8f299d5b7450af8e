// The codecs' compressor: a deflate encoder over CompressionStream whose
// output, for each stream variant CompressionFlavour selects, reproduces the
// bytes of the compressor that built the image. The level comes from
// CompressionFlags (the level argument is ignored); strategy is always 0.
#pragma once
#include <stdint.h>

#include "codecs/compression_stream.h"
#include "codecs/zlib_codes.h"

constexpr int LENGTH_CODES = 29;
constexpr int LITERALS = 256;
constexpr int L_CODES = LITERALS + 1 + LENGTH_CODES;
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int HEAP_SIZE = 2 * L_CODES + 1;
constexpr int MAX_BITS = 15;
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;
constexpr int MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;

constexpr int INIT_STATE = 42;
constexpr int EXTRA_STATE = 69;
constexpr int NAME_STATE = 73;
constexpr int COMMENT_STATE = 91;
constexpr int HCRC_STATE = 103;
constexpr int BUSY_STATE = 113;
constexpr int FINISH_STATE = 666;

// deflate_state.end_flags.
constexpr uint32_t DEFLATE_END_TRAILER = 1;  // the 8-byte gzip trailer is in pending_buf
constexpr uint32_t DEFLATE_END_INPUT = 2;    // the end of input was seen (gzip-program window rule)
// Bytes behind the 2 x w_size window, zeroed: where the input ends at the
// window's end, the MIN_MATCH - 1 zero bytes behind the input and the hash
// of the last strings of flavours 7 and 8 lie there.
constexpr uint32_t WINDOW_SLACK = MIN_MATCH - 1;

// Tree node: frequency or code, parent or length.
struct ct_data {
  uint16_t fc;
  uint16_t dl;
};

struct static_tree_desc {
  const ct_data* static_tree;
  const uint8_t* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

struct tree_desc {
  ct_data* dyn_tree;
  int max_code;
  const static_tree_desc* stat_desc;
};

struct deflate_state {
  CompressionStream* strm;
  int status;
  uint8_t* pending_buf;
  uint32_t pending_buf_size;
  uint8_t* pending_out;
  uint32_t pending;
  int wrap;      // 1 zlib, 2 gzip form, 0 none; negated once the trailer is out
  void* gzhead;  // always null
  uint32_t end_flags;  // DEFLATE_END_* (in zlib's gzindex slot)
  uint8_t method;
  int last_flush;
  uint32_t w_size;
  uint32_t w_bits;
  uint32_t w_mask;
  uint8_t* window;
  uint32_t window_size;
  uint16_t* prev;
  uint16_t* head;
  uint32_t ins_h;
  uint32_t hash_size;
  uint32_t hash_bits;
  uint32_t hash_mask;
  uint32_t hash_shift;
  int32_t block_start;
  uint32_t match_length;
  uint32_t prev_match;
  int match_available;
  uint32_t strstart;
  uint32_t match_start;
  uint32_t lookahead;
  uint32_t prev_length;
  uint32_t max_chain_length;
  uint32_t max_lazy_match;
  int level;
  int strategy;
  uint32_t good_match;
  int nice_match;
  ct_data dyn_ltree[HEAP_SIZE];
  ct_data dyn_dtree[2 * D_CODES + 1];
  ct_data bl_tree[2 * BL_CODES + 1];
  tree_desc l_desc;
  tree_desc d_desc;
  tree_desc bl_desc;
  uint16_t bl_count[MAX_BITS + 1];
  int heap[2 * L_CODES + 1];
  int heap_len;
  int heap_max;
  uint8_t depth[2 * L_CODES + 1];
  // Symbols of the current block, 3 bytes each (distance LE, length or
  // literal), inside pending_buf from offset lit_bufsize.
  uint8_t* sym_buf;
  uint32_t lit_bufsize;
  uint32_t last_lit;  // symbols in sym_buf
  uint32_t sym_end;   // reserved: keeps the record's handset size
  uint32_t opt_len;
  uint32_t static_len;
  uint32_t matches;
  int last_eob_len;
  uint32_t compressed_len;  // bits emitted since _tr_init
  uint16_t bi_buf;
  int bi_valid;
};

#if defined(FOTA_TARGET_BUILD)
static_assert(sizeof(deflate_state) == 5828, "deflate_state layout");
#endif

// Z_OK; Z_VERSION_ERROR (version, stream_size); Z_STREAM_ERROR (no stream,
// parameters out of range, level from CompressionFlags above 9);
// Z_MEM_ERROR ("insufficient memory", everything released).
int deflateInit2_(CompressionStream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size);
int deflateInit_(CompressionStream* strm, int level, const char* version, int stream_size);
// Z_OK, or Z_STREAM_ERROR without stream, state or allocator.
int deflateReset(CompressionStream* strm);
// Z_OK (output pending or more input wanted), Z_STREAM_END (stream
// complete, trailer included: a later Z_FINISH call answers it again and
// writes nothing), Z_STREAM_ERROR ("stream error"), Z_BUF_ERROR ("buffer
// error": no progress possible).
int deflate(CompressionStream* strm, int flush);
// Releases the buffers (not the state record, which the caller's arena
// position covers). Z_OK, Z_DATA_ERROR when ended mid-stream, Z_STREAM_ERROR.
int deflateEnd(CompressionStream* strm);

// Block coder.
void _tr_init(deflate_state* s);
int _tr_tally(deflate_state* s, unsigned dist, unsigned lc);
void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, int flush_minus_1, int eof);
void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, int eof);
void _tr_align(deflate_state* s);
