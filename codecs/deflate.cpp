// The compressor: window and hash chains, the lazy and fast match searches,
// the stored-block path, and deflate()'s header, flush and trailer rules per
// stream variant. Flavours 3, 7 and 8 keep the tail of each partial-flush
// call in the window and close no block until Z_FINISH.
#include "codecs/deflate.h"

#include "board/platform/mem_ops.h"
#include "codecs/codec_checksum.h"
#include "codecs/comp_image_desc.h"
#include "engine/engine_addr.h"

namespace {

// What a block function tells deflate(): need_more ends the call until more input or output room
// arrives, block_done lets it add a flush marker, and the two finish values put the stream in
// FINISH_STATE. finish_started means that the output was full after the last block.
enum block_state { need_more = 0, block_done = 1, finish_started = 2, finish_done = 3 };

using compress_func = block_state (*)(deflate_state* s, int flush);

// Search effort for one level. longest_match quarters the chain length once the previous match
// reaches good_length and stops at a match of nice_length. From max_lazy on, deflate_slow skips
// the search for a better match; in deflate_fast it is the longest match whose inner positions are
// hashed.
struct config {
  uint16_t good_length;
  uint16_t max_lazy;
  uint16_t nice_length;
  uint16_t max_chain;
  compress_func func;
};

constexpr int TOO_FAR = 4096;
// Position 0 doubles as the end of a chain, so a string at the very start of the window is never
// offered as a match.
constexpr uint32_t NIL = 0;
constexpr int PRESET_DICT = 0x20;

const char* const kMsgStream = "stream error";
const char* const kMsgBuf = "buffer error";
const char* const kMsgMem = "insufficient memory";

block_state deflate_stored(deflate_state* s, int flush);
block_state deflate_fast(deflate_state* s, int flush);
block_state deflate_slow(deflate_state* s, int flush);

// Writable: deflate_config_init stores the block functions at every init.
config configuration_table[10] = {
    {0, 0, 0, 0, nullptr},         {4, 4, 8, 4, nullptr},        {4, 5, 16, 8, nullptr},     {4, 6, 32, 32, nullptr},
    {4, 4, 16, 16, nullptr},       {8, 16, 32, 32, nullptr},     {8, 16, 128, 128, nullptr}, {8, 32, 128, 256, nullptr},
    {32, 128, 258, 1024, nullptr}, {32, 258, 258, 4096, nullptr}};

void deflate_config_init() {
  configuration_table[0].func = deflate_stored;
  for (int i = 1; i <= 3; i++) configuration_table[i].func = deflate_fast;
  for (int i = 4; i <= 9; i++) configuration_table[i].func = deflate_slow;
}

// These streams end in a CRC-32 and a length instead of a big-endian Adler-32.
inline bool gzip_trailer_flavour() {
  return CompressionFlavour == 2 || CompressionFlavour == 3 || CompressionFlavour == 7 || CompressionFlavour == 8 ||
         CompressionFlavour == 9;
}
// The gzip-program flavours: no clamp of the match search to the input.
inline bool search_past_input() { return gzip_trailer_flavour(); }
inline bool insert_all_flavour() { return CompressionFlavour == 7 || CompressionFlavour == 8; }

inline uint32_t max_dist(const deflate_state* s) { return s->w_size - MIN_LOOKAHEAD; }

// Rolls one byte into the hash. MIN_MATCH shifts push a byte wholly out of the mask, so the hash
// depends on the last MIN_MATCH bytes alone.
inline void update_hash(deflate_state* s, uint32_t& h, uint8_t c) { h = ((h << s->hash_shift) ^ c) & s->hash_mask; }

// Inserts the string at str into the hash chains; returns the previous head.
inline uint32_t insert_string(deflate_state* s, uint32_t str) {
  // ins_h must already cover the bytes before this one, so callers advance str one by one or prime
  // ins_h again after a jump.
  update_hash(s, s->ins_h, s->window[str + (MIN_MATCH - 1)]);
  uint32_t match_head = s->head[s->ins_h];
  s->prev[str & s->w_mask] = static_cast<uint16_t>(match_head);
  s->head[s->ins_h] = static_cast<uint16_t>(str);
  return match_head;
}

inline void clear_hash(deflate_state* s) {
  // prev needs no clearing, because its links are reached only through head.
  s->head[s->hash_size - 1] = NIL;
  mem_set(s->head, 0, (s->hash_size - 1) * sizeof(*s->head));
}

void putShortMSB(deflate_state* s, uint32_t b) {
  s->pending_buf[s->pending++] = static_cast<uint8_t>(b >> 8);
  s->pending_buf[s->pending++] = static_cast<uint8_t>(b & 0xff);
}

// Hands over as much as fits. After a partial copy pending_out points at the first unsent byte,
// and it returns to the buffer's start only when all is sent. New bytes are indexed from the
// buffer's start, so nothing may be appended while a rest is waiting; this is why callers return
// once avail_out is 0.
void flush_pending(CompressionStream* strm) {
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  uint32_t len = s->pending;
  if (len > strm->avail_out) len = strm->avail_out;
  if (len == 0) return;
  mem_copy(strm->next_out, s->pending_out, len);
  strm->next_out += len;
  s->pending_out += len;
  strm->total_out += len;
  strm->avail_out -= len;
  s->pending -= len;
  if (s->pending == 0) s->pending_out = s->pending_buf;
}

void lm_init(deflate_state* s) {
  // Leaves out WINDOW_SLACK, which serves reads past the data and is never filled with input.
  s->window_size = 2 * s->w_size;
  clear_hash(s);
  s->max_lazy_match = configuration_table[s->level].max_lazy;
  s->good_match = configuration_table[s->level].good_length;
  s->nice_match = configuration_table[s->level].nice_length;
  s->max_chain_length = configuration_table[s->level].max_chain;
  s->strstart = 0;
  s->block_start = 0;
  s->lookahead = 0;
  // MIN_MATCH - 1 stands for "no match". longest_match takes prev_length as the length to beat,
  // and deflate_fast never changes it.
  s->match_length = s->prev_length = MIN_MATCH - 1;
  s->match_available = 0;
  s->ins_h = 0;
}

// Moves input into the window, updating the running check value.
uint32_t read_buf(CompressionStream* strm, uint8_t* buf, uint32_t size) {
  uint32_t len = strm->avail_in;
  if (len > size) len = size;
  if (len == 0) return 0;
  strm->avail_in -= len;
  if (CompressionFlavour != 0) {
    deflate_state* s = static_cast<deflate_state*>(strm->state);
    // The check function must agree with the seed chosen in deflateReset. Once deflate() has
    // queued a stored gzip header, wrap is 0, which leads to CRC-32 here.
    if (s->wrap == 1)
      strm->checksum = static_cast<uint32_t>(adler32(strm->checksum, strm->next_in, len));
    else
      strm->checksum = static_cast<uint32_t>(crc32(strm->checksum, strm->next_in, len));
  }
  mem_copy(buf, strm->next_in, len);
  strm->next_in += len;
  strm->total_in += len;
  return len;
}

void fill_window(deflate_state* s) {
  const uint32_t wsize = s->w_size;
  do {
    uint32_t more = s->window_size - s->lookahead - s->strstart;
    // From this point on, everything below wsize is out of match reach, so the lower half can be
    // dropped. Positions, block_start and both hash arrays have to move by the same wsize;
    // block_start may become negative.
    if (s->strstart >= wsize + max_dist(s)) {
      mem_copy(s->window, s->window + wsize, wsize);
      s->match_start -= wsize;
      s->strstart -= wsize;
      s->block_start -= static_cast<int32_t>(wsize);
      for (uint32_t n = 0; n < s->hash_size; n++) {
        // Entries in the dropped half become NIL: with a 32768-byte window, 40000 turns into 7232
        // and 30000 into NIL.
        uint32_t m = s->head[n];
        s->head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : NIL);
      }
      for (uint32_t n = 0; n < wsize; n++) {
        uint32_t m = s->prev[n];
        s->prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : NIL);
      }
      more += wsize;
    }
    if (s->strm->avail_in == 0) return;
    uint32_t n = read_buf(s->strm, s->window + s->strstart + s->lookahead, more);
    s->lookahead += n;
    // Primes ins_h with two bytes so that the next insert_string can add the third.
    if (s->lookahead >= MIN_MATCH) {
      s->ins_h = s->window[s->strstart];
      update_hash(s, s->ins_h, s->window[s->strstart + 1]);
    }
  } while (s->lookahead < MIN_LOOKAHEAD && s->strm->avail_in != 0);
}

// A match search reads up to MAX_MATCH bytes from strstart: only while a
// whole lookahead's room is left in the window. Always so where the window
// slides up to the end (zlib); once a gzip-program window has stopped
// sliding, the last strings near its end are sent as literals, as that
// program sends them.
inline bool search_room(const deflate_state* s) { return s->strstart <= s->window_size - MIN_LOOKAHEAD; }

// Tops up a short lookahead. The zlib and raw flavours follow zlib: the
// window fills, and slides when due, at every short lookahead, also once
// the input has ended. The flavours that search past the input follow the
// gzip program: once the end of input is known (Z_FINISH with no input
// left) the window gets one last slide check and MIN_MATCH - 1 zero bytes
// behind the input, then stays as it is.
void top_up_window(deflate_state* s, int flush) {
  if (!search_past_input() || s->strm->avail_in != 0) {
    fill_window(s);
    return;
  }
  // DEFLATE_END_INPUT blocks a second pass, and after any flush other than Z_FINISH more input may
  // still follow.
  if (flush != Z_FINISH || (s->end_flags & DEFLATE_END_INPUT)) return;
  fill_window(s);
  mem_set(s->window + s->strstart + s->lookahead, 0, MIN_MATCH - 1);
  s->end_flags |= DEFLATE_END_INPUT;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "match_length_from reads little-endian words");

// Index of the first byte from index 3 on where a and b differ, or
// MAX_MATCH.
inline int match_length_from(const uint8_t* a, const uint8_t* b) {
  // The index runs 3, 11 and so on up to 251, so the last load ends at index 258, which is
  // MAX_MATCH; a difference there still counts as a full match.
  for (int i = 3; i < MAX_MATCH; i += 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, a + i, 8);
    __builtin_memcpy(&y, b + i, 8);
    const uint64_t d = x ^ y;
    if (d != 0) {
      // The lowest set bit lies in the first differing byte: with i = 11 and bit 17 the lowest, 17
      // >> 3 is 2 and the length is 13.
      const int at = i + (__builtin_ctzll(d) >> 3);
      return at < MAX_MATCH ? at : MAX_MATCH;
    }
  }
  return MAX_MATCH;
}

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}

// Walks the hash chain from cur_match for a match longer than prev_length. match_start changes
// only when one is found; otherwise the result is prev_length, cut to lookahead, which
// deflate_slow reads as no improvement.
uint32_t longest_match(deflate_state* s, uint32_t cur_match) {
  uint32_t chain_length = s->max_chain_length;
  const uint8_t* const window = s->window;
  const uint8_t* const scan = window + s->strstart;
  int best_len = static_cast<int>(s->prev_length);
  int nice_match = s->nice_match;
  // The walk ends at positions at or below limit. Near the window's start the limit is NIL, so
  // there the chain's own end stops it.
  const uint32_t limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : NIL;
  const uint16_t* prev = s->prev;
  const uint32_t wmask = s->w_mask;
  // Bytes 0-1 and the two bytes that end a match one longer than the best,
  // compared two at a time.
  const uint16_t scan_start = load16(scan);
  uint16_t scan_end = load16(scan + best_len - 1);

  // A good match is already in hand, so a quarter of the chain is enough: at level 9, 4096 steps
  // become 1024.
  if (s->prev_length >= s->good_match) chain_length >>= 2;
  // The gzip-program flavours search beyond the end of the input.
  if (!search_past_input() && static_cast<uint32_t>(nice_match) > s->lookahead)
    nice_match = static_cast<int>(s->lookahead);

  do {
    const uint8_t* match = window + cur_match;
    // continue jumps to the loop condition, so a rejected candidate still moves along the chain
    // and uses up a step.
    if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;
    // Bytes 0 and 1 are equal, and byte 2 is (same hash): the length is the
    // index of the first difference from byte 3 on, at most MAX_MATCH.
    // Compared eight bytes at a time; bytes up to index MAX_MATCH may be
    // read, as the byte-by-byte form does.
    int len = match_length_from(scan, match);
    if (len > best_len) {
      s->match_start = cur_match;
      best_len = len;
      if (len >= nice_match) break;
      scan_end = load16(scan + best_len - 1);
    }
  } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

  // The comparison can run past the input, so the result is cut to the bytes that exist.
  if (static_cast<uint32_t>(best_len) <= s->lookahead) return static_cast<uint32_t>(best_len);
  return s->lookahead;
}

// Longest run of the byte just before strstart (Z_RLE).
uint32_t longest_match_fast(deflate_state* s, uint32_t cur_match) {
  const uint8_t* scan = s->window + s->strstart;
  const uint8_t* match = s->window + cur_match;
  const uint8_t* strend = s->window + s->strstart + MAX_MATCH;
  if (match[0] != scan[0] || match[1] != scan[1]) return MIN_MATCH - 1;
  scan += 2, match += 2;
  // Byte 2 is not compared, because equal first bytes and an equal hash imply it. At most 32
  // rounds of eight take scan from index 2 to 258, which is exactly strend.
  do {
  } while (*++scan == *++match && *++scan == *++match && *++scan == *++match && *++scan == *++match &&
           *++scan == *++match && *++scan == *++match && *++scan == *++match && *++scan == *++match && scan < strend);
  uint32_t len = MAX_MATCH - static_cast<uint32_t>(strend - scan);
  if (len < MIN_MATCH) return MIN_MATCH - 1;
  s->match_start = cur_match;
  return len <= s->lookahead ? len : s->lookahead;
}

// Closes the block from block_start to strstart.
void flush_block_only(deflate_state* s, int flush, int eof) {
  // block_start is negative once the window has slid past the block's beginning. The text is then
  // incomplete and a null pointer goes out in its place, but the length stays right: from -100 to
  // 500 is 600 bytes.
  _tr_flush_block(s, s->block_start >= 0 ? s->window + s->block_start : nullptr,
                  static_cast<uint32_t>(static_cast<int32_t>(s->strstart) - s->block_start), flush - 1, eof);
  s->block_start = static_cast<int32_t>(s->strstart);
  flush_pending(s->strm);
}

// Returns from the calling block function when the output is full, and uses that function's flush
// argument. The block has been handed over by then, so the next call starts behind it.
#define FLUSH_BLOCK(s, eof)                                                   \
  do {                                                                        \
    flush_block_only(s, flush, eof);                                          \
    if ((s)->strm->avail_out == 0) return (eof) ? finish_started : need_more; \
  } while (0)

block_state deflate_stored(deflate_state* s, int flush) {
  uint32_t max_block_size = 0xffff;
  // Leaves room for the five header bytes of a stored block, whose 16-bit length field sets the
  // other limit: a 65536-byte pending buffer gives 65531.
  if (max_block_size > s->pending_buf_size - 5) max_block_size = s->pending_buf_size - 5;
  for (;;) {
    if (s->lookahead <= 1) {
      fill_window(s);
      if (s->lookahead == 0 && flush == Z_NO_FLUSH) return need_more;
      if (s->lookahead == 0) break;
    }
    s->strstart += s->lookahead;
    s->lookahead = 0;
    const uint32_t max_start = static_cast<uint32_t>(s->block_start) + max_block_size;
    if (s->strstart == 0 || s->strstart >= max_start) {
      // Gives the excess back: with block_start 0, a limit of 65531 and strstart 65536, the block
      // ends at 65531 and 5 bytes return to lookahead.
      s->lookahead = s->strstart - max_start;
      s->strstart = max_start;
      FLUSH_BLOCK(s, 0);
    }
    // A stored block is copied from the window, so it has to go out before a slide could discard
    // its first byte.
    if (s->strstart - static_cast<uint32_t>(s->block_start) >= max_dist(s)) FLUSH_BLOCK(s, 0);
  }
  FLUSH_BLOCK(s, flush == Z_FINISH);
  return flush == Z_FINISH ? finish_done : block_done;
}

// Sends each match as soon as it is found, without trying the next position for a longer one.
block_state deflate_fast(deflate_state* s, int flush) {
  uint32_t hash_head = NIL;
  for (;;) {
    if (s->lookahead < MIN_LOOKAHEAD) {
      top_up_window(s, flush);
      if (s->lookahead < MIN_LOOKAHEAD && flush == Z_NO_FLUSH) return need_more;
      if (s->lookahead == 0) break;
    }
    // With fewer than MIN_MATCH bytes left, hash_head keeps an older value. The search result is
    // capped at lookahead, so these bytes still go out as literals.
    if (s->lookahead >= MIN_MATCH) hash_head = insert_string(s, s->strstart);
    if (hash_head != NIL && s->strstart - hash_head <= max_dist(s) && search_room(s)) {
      if (s->strategy != 2 && s->strategy != 3)
        s->match_length = longest_match(s, hash_head);
      else if (s->strategy == 3 && s->strstart - hash_head == 1)
        s->match_length = longest_match_fast(s, hash_head);
    }
    int bflush;
    if (s->match_length >= MIN_MATCH) {
      bflush = _tr_tally(s, s->strstart - s->match_start, s->match_length - MIN_MATCH);
      s->lookahead -= s->match_length;
      // Short matches hash each position they cover: a match of 4 at 100 inserts 101 to 103, since
      // 100 is already in, and leaves strstart at 104. Longer ones skip this to save time.
      if (s->match_length <= s->max_lazy_match && s->lookahead >= MIN_MATCH) {
        s->match_length--;
        do {
          s->strstart++;
          hash_head = insert_string(s, s->strstart);
        } while (--s->match_length != 0);
        s->strstart++;
      } else {
        s->strstart += s->match_length;
        s->match_length = 0;
        // The inner positions were skipped, so the rolling hash is stale and is primed again from
        // the new position.
        s->ins_h = s->window[s->strstart];
        update_hash(s, s->ins_h, s->window[s->strstart + 1]);
      }
    } else {
      bflush = _tr_tally(s, 0, s->window[s->strstart]);
      s->lookahead--;
      s->strstart++;
    }
    if (bflush) FLUSH_BLOCK(s, 0);
  }
  FLUSH_BLOCK(s, flush == Z_FINISH);
  return flush == Z_FINISH ? finish_done : block_done;
}

// Delays each decision by one byte: the match found at strstart - 1 is sent only if the one at
// strstart is no longer, otherwise the earlier byte becomes a literal. The waiting match and
// match_available live in the state, so a call that returned need_more resumes where it stopped.
block_state deflate_slow(deflate_state* s, int flush) {
  uint32_t hash_head = NIL;
  const bool insert_all = insert_all_flavour();
  for (;;) {
    if (s->lookahead < MIN_LOOKAHEAD) {
      top_up_window(s, flush);
      // Flavours 3, 7 and 8 keep a partial flush's tail for the next call.
      if (s->lookahead < MIN_LOOKAHEAD && (flush == Z_NO_FLUSH || (flush == Z_PARTIAL_FLUSH && flavour_partial_flush())))
        return need_more;
      if (s->lookahead == 0) break;
    }
    // With insert_all the last strings are hashed too, which takes in bytes behind the input.
    // Those bytes affect the chains and so must have defined values.
    if (s->lookahead >= MIN_MATCH || insert_all) hash_head = insert_string(s, s->strstart);

    s->prev_length = s->match_length;
    s->prev_match = s->match_start;
    s->match_length = MIN_MATCH - 1;

    // A previous match of at least max_lazy_match is accepted without a search; match_length then
    // stays at its no-match value.
    if (hash_head != NIL && s->prev_length < s->max_lazy_match && s->strstart - hash_head <= max_dist(s) &&
        search_room(s)) {
      if (s->strategy != 2 && s->strategy != 3)
        s->match_length = longest_match(s, hash_head);
      else if (s->strategy == 3 && s->strstart - hash_head == 1)
        s->match_length = longest_match_fast(s, hash_head);
      // A three-byte match from more than TOO_FAR back can cost more than three literals, so it is
      // dropped. Strategy 1 also drops matches of up to five bytes, a rule the insert_all flavours
      // do not apply.
      if (insert_all) {
        if (s->match_length > s->lookahead) s->match_length = s->lookahead;
        if (s->match_length == MIN_MATCH && s->strstart - s->match_start > TOO_FAR) s->match_length = MIN_MATCH - 1;
      } else if (s->match_length <= 5 &&
                 (s->strategy == 1 || (s->match_length == MIN_MATCH && s->strstart - s->match_start > TOO_FAR))) {
        s->match_length = MIN_MATCH - 1;
      }
    }

    if (s->prev_length >= MIN_MATCH && s->match_length <= s->prev_length) {
      // The last position at which MIN_MATCH bytes of input still start; it must be taken before
      // lookahead shrinks.
      const uint32_t max_insert = s->strstart + s->lookahead - MIN_MATCH;
      int bflush = _tr_tally(s, s->strstart - 1 - s->prev_match, s->prev_length - MIN_MATCH);
      // The match began one byte back, and its first two positions are already hashed. For a match
      // of 5 at 100, strstart is 101: the loop inserts 102 to 104, and the step after it gives
      // 105.
      s->lookahead -= s->prev_length - 1;
      s->prev_length -= 2;
      do {
        if (++s->strstart <= max_insert || insert_all) hash_head = insert_string(s, s->strstart);
      } while (--s->prev_length != 0);
      s->match_available = 0;
      s->match_length = MIN_MATCH - 1;
      s->strstart++;
      if (bflush) FLUSH_BLOCK(s, 0);
    } else if (s->match_available) {
      int bflush = _tr_tally(s, 0, s->window[s->strstart - 1]);
      // FLUSH_BLOCK could return before strstart and lookahead advance, and the next call would
      // send this literal again. The check for output room therefore comes after both updates.
      if (bflush) flush_block_only(s, flush, 0);
      s->strstart++;
      s->lookahead--;
      if (s->strm->avail_out == 0) return need_more;
    } else {
      // No earlier byte is waiting, so this one is held until the next position has been searched.
      s->match_available = 1;
      s->strstart++;
      s->lookahead--;
    }
  }
  // The byte before strstart may still be held back when the input runs out, and it has to be
  // tallied before the block closes.
  if (s->match_available) {
    _tr_tally(s, 0, s->window[s->strstart - 1]);
    s->match_available = 0;
  }
  FLUSH_BLOCK(s, flush == Z_FINISH);
  return flush == Z_FINISH ? finish_done : block_done;
}

#undef FLUSH_BLOCK

// Appends checksum and total_in, both little-endian, once per stream; a
// later call only drains what is still pending.
int write_gzip_trailer(CompressionStream* strm, deflate_state* s) {
  // A block function reports finish_done only with output room left, which means that pending is
  // empty and the eight bytes fit.
  if (!(s->end_flags & DEFLATE_END_TRAILER)) {
    const uint32_t c = strm->checksum;
    const uint32_t t = strm->total_in;
    for (int i = 0; i < 4; i++) s->pending_buf[s->pending++] = static_cast<uint8_t>(c >> (8 * i));
    for (int i = 0; i < 4; i++) s->pending_buf[s->pending++] = static_cast<uint8_t>(t >> (8 * i));
    s->end_flags |= DEFLATE_END_TRAILER;
  }
  flush_pending(strm);
  // A negative wrap marks a finished trailer; it is already 0 if deflate() wrote a stored gzip
  // header. Z_OK asks for another call with more room.
  if (s->wrap > 0) s->wrap = -s->wrap;
  return s->pending != 0 ? Z_OK : Z_STREAM_END;
}

}  // namespace

int deflateEnd(CompressionStream* strm) {
  if (strm == nullptr || strm->state == nullptr) return Z_STREAM_ERROR;
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  const int status = s->status;
  if (status != INIT_STATE && status != EXTRA_STATE && status != NAME_STATE && status != COMMENT_STATE &&
      status != HCRC_STATE && status != BUSY_STATE && status != FINISH_STATE)
    return Z_STREAM_ERROR;
  // Released in the reverse order of allocation, because freeing a position in the arena also
  // releases what was allocated after it.
  if (s->pending_buf) strm->zfree(eng_addr(s->pending_buf));
  if (s->head) strm->zfree(eng_addr(s->head));
  if (s->prev) strm->zfree(eng_addr(s->prev));
  if (s->window) strm->zfree(eng_addr(s->window));
  strm->state = nullptr;
  // BUSY_STATE here means the stream was ended before Z_FINISH took effect; the buffers are
  // released all the same.
  return status == BUSY_STATE ? Z_DATA_ERROR : Z_OK;
}

// Prepares the stream for new data and keeps its buffers. deflateInit2_ ends with it, so a fresh
// stream and a reused one share this setup.
int deflateReset(CompressionStream* strm) {
  if (strm == nullptr || strm->state == nullptr || strm->zalloc == nullptr || strm->zfree == nullptr)
    return Z_STREAM_ERROR;
  strm->total_in = strm->total_out = 0;
  strm->msg = nullptr;
  strm->data_type = Z_UNKNOWN;
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  s->pending = 0;
  s->pending_out = s->pending_buf;
  // Undoes the negation that marked the previous stream's trailer as written.
  if (s->wrap < 0) s->wrap = -s->wrap;
  s->status = s->wrap ? INIT_STATE : BUSY_STATE;
  if (CompressionFlavour != 0) {
    // CRC-32 starts from 0 and Adler-32 from 1, so this choice has to match the one in read_buf.
    if (flavour_partial_flush() || s->wrap == 2)
      strm->checksum = static_cast<uint32_t>(crc32(0, nullptr, 0));
    else
      strm->checksum = static_cast<uint32_t>(adler32(0, nullptr, 0));
  }
  s->last_flush = Z_NO_FLUSH;
  s->end_flags = 0;
  _tr_init(s);
  lm_init(s);
  return Z_OK;
}

int deflateInit2_(CompressionStream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
  deflate_config_init();
  if (version == nullptr || version[0] != '1' || stream_size != static_cast<int>(COMPRESSION_STREAM_SIZE))
    return Z_VERSION_ERROR;
  if (strm == nullptr) return Z_STREAM_ERROR;
  strm->msg = nullptr;
  if (strm->zalloc == nullptr) {
    strm->opaque = nullptr;
    return Z_STREAM_ERROR;  // no default allocator
  }
  // Replaces the caller's level: flags of 0x89 give level 9 and, through bit 7, the doubled
  // literal buffer below.
  level = static_cast<int>(CompressionFlags & 15);
  int wrap = 1;
  // Negative windowBits ask for a raw stream, and values above 15 for gzip: 31 gives wrap 2 with
  // 15 bits. In flavour 0 the latter fail the range check.
  if (windowBits < 0) {
    wrap = 0;
    windowBits = -windowBits;
  } else if (windowBits > 15 && CompressionFlavour != 0) {
    wrap = 2;
    windowBits -= 16;
  }
  if (memLevel < 1 || memLevel > 9 || method != Z_DEFLATED || windowBits < 8 || windowBits > 15 || level < 0 ||
      level > 9 || strategy < 0 || strategy > 4)
    return Z_STREAM_ERROR;
  // A 256-byte window would be smaller than zlib's MIN_LOOKAHEAD of 262, and max_dist would wrap
  // around.
  if (windowBits == 8) windowBits = 9;

  deflate_state* s = eng_ptr<deflate_state>(strm->zalloc(sizeof(deflate_state)));
  if (s == nullptr) return Z_MEM_ERROR;
  mem_set(s, 0, sizeof(*s));
  strm->state = s;
  s->strm = strm;
  s->wrap = wrap;
  // These flavours are gzip whatever windowBits said; wrap 2 selects the CRC-32 seed and the
  // stored header.
  if (CompressionFlavour == 2 || CompressionFlavour == 9) s->wrap = 2;
  s->gzhead = nullptr;
  s->w_bits = static_cast<uint32_t>(windowBits);
  s->w_size = 1u << s->w_bits;
  s->w_mask = s->w_size - 1;
  s->hash_bits = static_cast<uint32_t>(memLevel) + 7;
  s->hash_size = 1u << s->hash_bits;
  s->hash_mask = s->hash_size - 1;
  // Rounds up so that MIN_MATCH shifts cover all hash bits: memLevel 8 gives 15 bits and a shift
  // of 5.
  s->hash_shift = (s->hash_bits + MIN_MATCH - 1) / MIN_MATCH;

  s->window = eng_ptr<uint8_t>(strm->zalloc(s->w_size * 2 + WINDOW_SLACK));
  s->prev = eng_ptr<uint16_t>(strm->zalloc(s->w_size * 2));
  s->head = eng_ptr<uint16_t>(strm->zalloc(s->hash_size * 2));
  // memLevel 8 gives 16384 symbols, or 32768 with bit 7 set.
  s->lit_bufsize = 1u << (memLevel + 6 + ((CompressionFlags & 0x80) ? 1 : 0));
  s->pending_buf = eng_ptr<uint8_t>(strm->zalloc(s->lit_bufsize * 4));
  s->pending_buf_size = s->lit_bufsize * 4;
  if (s->window == nullptr || s->prev == nullptr || s->head == nullptr || s->pending_buf == nullptr) {
    // deflateEnd rejects an unknown status, so a valid one is set first; it then releases
    // whichever buffers were obtained.
    s->status = FINISH_STATE;
    strm->msg = kMsgMem;
    deflateEnd(strm);
    return Z_MEM_ERROR;
  }
  // The arena holds whatever it held before: bytes beyond the input in the
  // window feed the hash and the match search of some flavours, so they are
  // zeroed to make the output depend on the input alone.
  mem_set(s->window, 0, s->w_size * 2 + WINDOW_SLACK);
  // head is left out, because deflateReset clears it through lm_init.
  mem_set(s->prev, 0, s->w_size * 2);
  // Symbols take three bytes each and share the buffer with the pending output, which has the
  // first quarter to itself. With 16384 symbols sym_buf starts at 16384 and sym_end is 49149, one
  // symbol short of full.
  s->sym_buf = s->pending_buf + s->lit_bufsize;
  s->sym_end = (s->lit_bufsize - 1) * 3;
  s->level = level;
  s->strategy = strategy;
  s->method = static_cast<uint8_t>(method);
  return deflateReset(strm);
}

int deflateInit_(CompressionStream* strm, int level, const char* version, int stream_size) {
  return deflateInit2_(strm, level, Z_DEFLATED, 15, 8, 0, version, stream_size);
}

// Queues the header on the first call, drains what is pending, runs the level's block function and
// then adds a flush marker or the trailer. Whenever output room runs out it returns Z_OK, and the
// caller repeats the call with more room.
int deflate(CompressionStream* strm, int flush) {
  if (strm == nullptr || strm->state == nullptr || flush > Z_FINISH || flush < 0) return Z_STREAM_ERROR;
  deflate_state* s = static_cast<deflate_state*>(strm->state);
  if (strm->next_out == nullptr || (strm->next_in == nullptr && strm->avail_in != 0) ||
      (s->status == FINISH_STATE && flush != Z_FINISH && !flavour_partial_flush())) {
    strm->msg = kMsgStream;
    return Z_STREAM_ERROR;
  }
  if (strm->avail_out == 0) {
    strm->msg = kMsgBuf;
    return Z_BUF_ERROR;
  }
  s->strm = strm;
  const int old_flush = s->last_flush;
  s->last_flush = flush;

  if (s->status == INIT_STATE) {
    if (flavour_partial_flush() || ((CompressionFlavour == 2 || CompressionFlavour == 9) && s->wrap == 2)) {
      // 1F 8B 08, then the image's stored gzip header tail.
      const uint8_t* blob = eng_ptr<uint8_t>(comp_new_desc.gzipHeader);
      const uint32_t blob_len = comp_new_desc.gzipHeaderLength;
      // The blob's last two bytes are flavour and flags, not header: a 9-byte blob gives a tail of
      // 7 and a gzip header of 10 bytes.
      const uint32_t tail = (blob != nullptr && blob_len >= 2) ? blob_len - 2 : 0;
      if (tail + 3 > s->pending_buf_size - s->pending) {
        strm->msg = kMsgStream;
        return Z_STREAM_ERROR;
      }
      s->pending_buf[s->pending++] = 0x1f;
      s->pending_buf[s->pending++] = 0x8b;
      s->pending_buf[s->pending++] = Z_DEFLATED;
      if (tail) mem_copy(s->pending_buf + s->pending, blob, tail);
      s->pending += tail;
      s->status = BUSY_STATE;
      // Makes read_buf keep a CRC-32, which deflateReset has already seeded; the trailer then
      // depends on end_flags, not on wrap.
      s->wrap = 0;
    } else if (CompressionFlavour != 0) {
      // For a 15-bit window this is 0x7800. Level 9 adds 0xC0, and raising the sum to a multiple
      // of 31 gives 0x78DA.
      uint32_t header = (Z_DEFLATED + ((s->w_bits - 8) << 4)) << 8;
      uint32_t level_flags;
      if (s->strategy >= 2 || s->level < 2)
        level_flags = 0;
      else if (s->level < 6)
        level_flags = 1;
      else if (s->level == 6)
        level_flags = 2;
      else
        level_flags = 3;
      header |= level_flags << 6;
      if (s->strstart != 0) header |= PRESET_DICT;
      header += 31 - (header % 31);
      s->status = BUSY_STATE;
      putShortMSB(s, header);
      if (s->strstart != 0) {
        putShortMSB(s, strm->checksum >> 16);
        putShortMSB(s, strm->checksum & 0xffff);
      }
      strm->checksum = static_cast<uint32_t>(adler32(0, nullptr, 0));
    } else {
      s->status = BUSY_STATE;
    }
  }

  if (s->pending != 0) {
    flush_pending(strm);
    if (strm->avail_out == 0) {
      // Lets the next call repeat the same flush value without being rejected below as a
      // duplicate.
      s->last_flush = -1;
      return Z_OK;
    }
  } else if (strm->avail_in == 0 && flush <= old_flush && flush != Z_FINISH) {
    strm->msg = kMsgBuf;
    return Z_BUF_ERROR;
  }

  // The last block is closed, so further input could not be coded.
  if (s->status == FINISH_STATE && strm->avail_in != 0) {
    strm->msg = kMsgBuf;
    return Z_BUF_ERROR;
  }

  if (strm->avail_in != 0 || s->lookahead != 0 || (flush != Z_NO_FLUSH && s->status != FINISH_STATE)) {
    const block_state bstate = configuration_table[s->level].func(s, flush);
    if (bstate == finish_started || bstate == finish_done) s->status = FINISH_STATE;
    if (bstate == need_more || bstate == finish_started) {
      if (strm->avail_out == 0) s->last_flush = -1;
      return Z_OK;
    }
    // The partial-flush flavours get no marker between blocks. For the others Z_PARTIAL_FLUSH
    // aligns the stream, and the stronger flushes append an empty stored block.
    if (bstate == block_done && !flavour_partial_flush()) {
      if (flush == Z_PARTIAL_FLUSH) {
        _tr_align(s);
      } else {
        _tr_stored_block(s, nullptr, 0, 0);
        // Forgets all earlier strings, so that decoding can restart here without the data before
        // it.
        if (flush == Z_FULL_FLUSH) clear_hash(s);
      }
      flush_pending(strm);
      if (strm->avail_out == 0) {
        s->last_flush = -1;
        return Z_OK;
      }
    }
  }

  if (flush != Z_FINISH) {
    // The partial-flush flavours write their trailer behind a complete
    // stream only: a call whose block function closed a block mid-stream
    // (levels 0-3) goes on with deflate data.
    if (flavour_partial_flush() && s->status == FINISH_STATE) return write_gzip_trailer(strm, s);
    return Z_OK;
  }
  if (CompressionFlavour == 0) {
    if (s->wrap <= 0) return Z_STREAM_END;
    flush_pending(strm);
    s->wrap = -s->wrap;
    return s->pending != 0 ? Z_OK : Z_STREAM_END;
  }
  if (gzip_trailer_flavour()) return write_gzip_trailer(strm, s);
  // wrap is 0 for a raw stream and negative once the trailer is written, so repeated calls do not
  // add a second one.
  if (s->wrap <= 0) return Z_STREAM_END;
  putShortMSB(s, strm->checksum >> 16);
  putShortMSB(s, strm->checksum & 0xffff);
  flush_pending(strm);
  s->wrap = -s->wrap;
  return s->pending != 0 ? Z_OK : Z_STREAM_END;
}
