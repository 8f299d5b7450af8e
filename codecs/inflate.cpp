// The inflater's state machine. It walks zlib's modes, pulling input bytes
// as each field needs them; LEN has an unrolled path for the common case
// (enough input for a whole symbol and room for a whole match) that pulls
// whole bytes ahead of need, at most 30 bits in hold, and leaves the last
// bytes of each input to the walk. hold, bits and the input position always
// describe one stream position, which is all a checkpoint needs.
#include "codecs/inflate.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"

inflate_state inflate_static_state;

namespace {

// Position i of this table names the code length symbol whose 3-bit length arrives i-th in a
// dynamic header. The symbols least often needed come last, so an encoder can cut the list short
// and LENLENS sets the remaining ones to 0.
constexpr uint16_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline bool gzip_form_flavour() {
  return CompressionFlavour == 2 || CompressionFlavour == 3 || CompressionFlavour == 7 || CompressionFlavour == 9;
}

// Copies the output of this call into the window, allocating the window on
// first use. Returns 1 when it cannot be allocated.
int updatewindow(CompressionStream* strm, uint32_t out) {
  // out is the output room at the start of the span to be saved, so out - avail_out is the number
  // of bytes made since. next_out must already stand behind those bytes, because the copies count
  // backwards from it.
  inflate_state* state = static_cast<inflate_state*>(strm->state);
  if (state->window == nullptr) {
    if (strm->zalloc == nullptr) return 1;
    state->window = eng_ptr<uint8_t>(strm->zalloc(1u << state->wbits));
    if (state->window == nullptr) return 1;
  }
  // A wsize of 0 marks the window content as void. inflateReset sets it and leaves the buffer
  // allocated, so write and whave have to be cleared here before the ring is used again.
  if (state->wsize == 0) {
    state->wsize = 1u << state->wbits;
    state->write = 0;
    state->whave = 0;
  }
  uint32_t copy = out - strm->avail_out;
  // The caller's window may be the output buffer itself, so copies may
  // overlap exactly: mem_move.
  if (copy >= state->wsize) {
    mem_move(state->window, strm->next_out - state->wsize, state->wsize);
    state->write = 0;
    state->whave = state->wsize;
  } else {
    // The ring takes the bytes in up to two pieces. With wsize 32768, write 32000 and 1000 new
    // bytes, 768 go to the end of the window and the last 232 to its start; write becomes 232 and
    // whave 32768.
    uint32_t dist = state->wsize - state->write;
    if (dist > copy) dist = copy;
    mem_move(state->window + state->write, strm->next_out - copy, dist);
    copy -= dist;
    if (copy) {
      mem_move(state->window, strm->next_out - copy, copy);
      state->write = copy;
      state->whave = state->wsize;
    } else {
      state->write += dist;
      if (state->write == state->wsize) state->write = 0;
      if (state->whave < state->wsize) state->whave += dist;
    }
  }
  return 0;
}

// Appends the input consumed since save_start to the saved header bytes.
// False when they would not fit (only a forged checkpoint gets there).
bool save_header_bytes(CompressionStream* strm, const uint8_t* save_start, const uint8_t* next) {
  // save_offset persists in the stream, so a header spread over several calls is gathered piece by
  // piece. The size test comes before the copy, and a refusal leaves both the bytes and the offset
  // as they were.
  uint32_t n = static_cast<uint32_t>(next - save_start);
  if (strm->save_offset + n > CODEC_SAVE_BYTES) return false;
  mem_copy(strm->save_bytes + strm->save_offset, save_start, n);
  strm->save_offset = static_cast<uint16_t>(strm->save_offset + n);
  return true;
}

}  // namespace

// side_out moves on by n, so the pieces of a match that MATCH copies in several passes lie back to
// back. The caller tests side_out for null.
void inflate_side_copy(CompressionStream* strm, const uint8_t* bytes, uint32_t n) {
  mem_copy(strm->side_out, bytes, n);
  strm->side_out += n;
}

// Restarts decoding with the settings kept: wrap, wbits, strict_distance and the window buffer
// survive, while mode, bit buffer and totals start afresh.
int inflateReset(CompressionStream* strm) {
  if (strm == nullptr || strm->state == nullptr) return Z_STREAM_ERROR;
  inflate_state* state = static_cast<inflate_state*>(strm->state);
  strm->total_in = strm->total_out = state->total = 0;
  strm->msg = nullptr;
  state->mode = HEAD;
  state->last = 0;
  state->havedict = 0;
  state->wsize = 0;
  state->whave = 0;
  state->hold = 0;
  state->bits = 0;
  state->lencode = state->distcode = state->next = state->codes;
  return Z_OK;
}

int inflateInit2_(CompressionStream* strm, int windowBits, const char* version, int stream_size) {
  // Just the first character of the version is compared, but the size must match exactly, since
  // both sides access the same stream record.
  if (version == nullptr || version[0] != '1' || stream_size != static_cast<int>(COMPRESSION_STREAM_SIZE))
    return Z_VERSION_ERROR;
  // The state record must be attached by the caller beforehand; this function does not allocate
  // one.
  if (strm == nullptr || strm->state == nullptr) return Z_STREAM_ERROR;
  strm->msg = nullptr;
  if (strm->zalloc == nullptr) strm->opaque = nullptr;
  inflate_state* state = static_cast<inflate_state*>(strm->state);
  // Clears the whole record, so fields such as strict_distance and replaying have to be set after
  // this call, not before it. inflateReset leaves those two alone.
  mem_set(state, 0, sizeof(*state));
  // A negative value asks for raw deflate data: -15 gives wrap 0 and a 15-bit window. In wrap, bit
  // 0 admits a zlib header and bit 1 a gzip header.
  if (windowBits < 0) {
    state->wrap = 0;
    windowBits = -windowBits;
  } else if (gzip_form_flavour()) {
    state->wrap = 2;
  } else if (CompressionFlavour == 8) {
    state->wrap = 0;
  } else {
    // For the values that pass the range check below, 8 to 15, the shift yields 0 and wrap becomes
    // 1, the zlib form.
    state->wrap = (windowBits >> 4) + 1;
  }
  if (windowBits < 8 || windowBits > 15) {
    // Detaching the state makes later inflate, inflateReset and inflateEnd calls answer
    // Z_STREAM_ERROR instead of working with a half-prepared record.
    strm->state = nullptr;
    return Z_STREAM_ERROR;
  }
  state->window = nullptr;
  state->wbits = static_cast<uint32_t>(windowBits);
  return inflateReset(strm);
}

int inflateEnd(CompressionStream* strm) {
  // A stream without zfree is refused even when no window was allocated. The state record is
  // merely detached here, not released.
  if (strm == nullptr || strm->state == nullptr || strm->zfree == nullptr) return Z_STREAM_ERROR;
  inflate_state* state = static_cast<inflate_state*>(strm->state);
  if (state->window != nullptr) strm->zfree(eng_addr(state->window));
  state->window = nullptr;
  strm->state = nullptr;
  return Z_OK;
}

// Bit buffer helpers over the locals of inflate().
#define LOAD()              \
  do {                      \
    put = strm->next_out;   \
    left = strm->avail_out; \
    next = strm->next_in;   \
    have = strm->avail_in;  \
    hold = state->hold;     \
    bits = state->bits;     \
  } while (0)
// Between LOAD and RESTORE the locals hold the real position and the records are stale. An exit
// that has consumed input or made output must pass through here, or that progress is lost.
#define RESTORE()           \
  do {                      \
    strm->next_out = put;   \
    strm->avail_out = left; \
    strm->next_in = next;   \
    strm->avail_in = have;  \
    state->hold = hold;     \
    state->bits = bits;     \
  } while (0)
#define INITBITS() \
  do {             \
    hold = 0;      \
    bits = 0;      \
  } while (0)
// A new byte goes in above the bits already held, since deflate fills bytes from the low bit. With
// 3 bits held and hold 5, a byte of 1 gives hold 13 and 11 bits. On empty input the jump keeps the
// bits pulled so far and leaves mode alone, so the next call repeats the current case from its
// top. A case must therefore not drop bits or change fields ahead of a pull unless repeating that
// is harmless.
#define PULLBYTE()                                  \
  do {                                              \
    if (have == 0) goto inf_leave;                  \
    have--;                                         \
    hold += static_cast<uint32_t>(*next++) << bits; \
    bits += 8;                                      \
  } while (0)
// A request for 32 bits works only from a whole number of bytes in hold. With 3 bits held, the
// fourth byte would be shifted by 27 and lose its top 3 bits. The places that ask for 32 therefore
// clear hold or run BYTEBITS first.
#define NEEDBITS(n)                                     \
  do {                                                  \
    while (bits < static_cast<unsigned>(n)) PULLBYTE(); \
  } while (0)
// Looks at the low n bits without consuming them. n must stay below 32, because the shift is
// undefined at the full width.
#define BITS(n) (hold & ((1u << (n)) - 1))
#define DROPBITS(n) \
  do {              \
    hold >>= (n);   \
    bits -= (n);    \
  } while (0)
// Drops the rest of the current byte but keeps whole bytes already pulled: of 13 bits held, 5 go
// and 8 stay. Running it again changes nothing.
#define BYTEBITS()     \
  do {                 \
    hold >>= bits & 7; \
    bits -= bits & 7;  \
  } while (0)

// Consumes a NUL-terminated gzip header field (name or comment) from the
// input; false when the input ends before its NUL (the rest is consumed).
static bool skip_header_text(const uint8_t*& next, uint32_t& have) {
  // On false the caller leaves with its mode unchanged, so the next call goes on in the middle of
  // the text. Nothing else has to be remembered.
  if (have == 0) return false;
  uint32_t copy = 0;
  uint32_t c;
  do {
    c = next[copy++];
  } while (c && copy < have);
  have -= copy;
  next += copy;
  return c == 0;
}

// Runs the machine until input or output is exhausted, the stream ends, an error occurs or Z_BLOCK
// asks for a stop between blocks. Fields that must outlive a call, such as mode, length, offset
// and have, live in the state; the locals are rebuilt by LOAD.
int inflate(CompressionStream* strm, int flush) {
  if (strm == nullptr || strm->state == nullptr || (strm->next_in == nullptr && strm->avail_in != 0))
    return Z_STREAM_ERROR;
  inflate_state* state = static_cast<inflate_state*>(strm->state);
  // With Z_BLOCK the previous call stopped in TYPE. Without this step the next one would stop
  // there again and never reach the following block.
  if (state->mode == TYPE) state->mode = TYPEDO;
  // Keeps the last four bytes of the input offered to this call, whether or not they get consumed.
  // A shorter input leaves the earlier four in place.
  if (static_cast<int32_t>(strm->avail_in) > 3) mem_copy(state->last_input4, strm->next_in + strm->avail_in - 4, 4);
  const uint8_t* save_start = strm->next_in;

  const uint8_t* next;
  uint8_t* put;
  uint32_t have, left, hold, bits;
  LOAD();
  // in and out are the counts at entry, from which the amounts consumed and made are derived. out
  // is moved in CHECK, in is not.
  const uint32_t in = have;
  uint32_t out = left;
  int ret = Z_OK;
  code here{};
  code last{};
  uint32_t copy;

  for (;;) {
    switch (state->mode) {
      case HEAD:
        if (state->wrap == 0) {
          state->mode = TYPEDO;
          break;
        }
        NEEDBITS(16);
        if (CompressionFlavour != 0) {
          // The two gzip magic bytes 1f 8b read low byte first give 0x8b1f. The second value
          // accepted corresponds to the bytes b8 f1.
          if ((state->wrap & 2) && (hold == 0x8b1f || hold == 0xf1b8)) {
            INITBITS();
            state->mode = FLAGS;
            break;
          }
          // Zero flags mark a zlib stream, which has no length field behind its check value;
          // LENGTH relies on this.
          state->flags = 0;
        }
        // The two header bytes, taken high byte first, must be a multiple of 31. For 78 9c, hold
        // is 0x9c78 and the sum is 0x789c = 30876 = 31 * 996. Without bit 0 in wrap the zlib form
        // is refused whatever the sum.
        if (!(state->wrap & 1) || ((BITS(8) << 8) + (hold >> 8)) % 31) {
          strm->msg = "incorrect header check";
          state->mode = BAD;
          break;
        }
        if (BITS(4) != Z_DEFLATED) {
          strm->msg = "unknown compression method";
          state->mode = BAD;
          break;
        }
        DROPBITS(4);
        // The next four bits are the window's size exponent less 8: a first byte of 78 gives 7 + 8
        // = 15. A stream made for a smaller window than wbits is accepted.
        if (BITS(4) + 8 > state->wbits) {
          strm->msg = "invalid window size";
          state->mode = BAD;
          break;
        }
        // hold has lost 4 bits by now, so 0x200 tests bit 13 of the header, the preset dictionary
        // flag in the second byte.
        state->mode = (hold & 0x200) ? DICTID : TYPE;
        INITBITS();
        break;
      case FLAGS:
        NEEDBITS(16);
        // The method lands in the low byte and the gzip flags in the high byte, hence tests such
        // as 0x0400 for flag bit 2. As the method must be 8, flags is nonzero for every accepted
        // gzip header.
        state->flags = static_cast<int32_t>(hold);
        if ((state->flags & 0xff) != Z_DEFLATED) {
          strm->msg = "unknown compression method";
          state->mode = BAD;
          break;
        }
        if (state->flags & 0xe000) {
          strm->msg = "unknown header flags set";
          state->mode = BAD;
          break;
        }
        INITBITS();
        state->mode = TIME;
        [[fallthrough]];
      case TIME:
        NEEDBITS(32);
        INITBITS();
        // mode advances as soon as a field is consumed, before falling through. If input ends in
        // the next field, the following call resumes there and does not take this one twice.
        state->mode = OS;
        [[fallthrough]];
      case OS:
        NEEDBITS(16);
        INITBITS();
        state->mode = EXLEN;
        [[fallthrough]];
      case EXLEN:
        if (state->flags & 0x0400) {
          NEEDBITS(16);
          state->length = hold;
          INITBITS();
        }
        state->mode = EXTRA;
        [[fallthrough]];
      case EXTRA:
        if (state->flags & 0x0400) {
          copy = state->length;
          if (copy > have) copy = have;
          if (copy) {
            have -= copy;
            next += copy;
            state->length -= copy;
          }
          // length counts the extra bytes still to skip. When some remain, the input is used up
          // and EXTRA goes on from that count.
          if (state->length) goto inf_leave;
        }
        state->mode = NAME;
        [[fallthrough]];
      case NAME:
        if (state->flags & 0x0800) {
          if (!skip_header_text(next, have)) goto inf_leave;
        }
        state->mode = COMMENT;
        [[fallthrough]];
      case COMMENT:
        if (state->flags & 0x1000) {
          if (!skip_header_text(next, have)) goto inf_leave;
        }
        state->mode = HCRC;
        [[fallthrough]];
      case HCRC:
        if (state->flags & 0x0200) {
          NEEDBITS(16);  // header CRC: consumed, not compared
          INITBITS();
        }
        state->mode = TYPE;
        break;
      case DICTID:
        NEEDBITS(32);
        INITBITS();
        state->mode = DICT;
        [[fallthrough]];
      case DICT:
        // mode stays DICT, so further calls give the same answer until havedict is nonzero.
        if (state->havedict == 0) {
          RESTORE();
          return Z_NEED_DICT;
        }
        state->mode = TYPE;
        [[fallthrough]];
      case TYPE:
        if (flush == Z_BLOCK) goto inf_leave;
        [[fallthrough]];
      case TYPEDO:
        // The final block is done. The trailer starts on a byte boundary, so the unused bits of
        // the last byte go first.
        if (state->last) {
          BYTEBITS();
          state->mode = CHECK;
          break;
        }
        NEEDBITS(3);
        // A block header starts here: what a checkpoint replays from.
        strm->save_count = 0;
        {
          uint8_t* b = strm->save_bits;
          uint8_t* h = strm->save_hold;
          // Position and bits are stored low byte first and before the three header bits are
          // dropped, so a replay reads the block header again from its first bit.
          for (int i = 0; i < 4; i++) {
            b[i] = static_cast<uint8_t>(bits >> (8 * i));
            h[i] = static_cast<uint8_t>(hold >> (8 * i));
          }
        }
        state->last = static_cast<int32_t>(BITS(1));
        DROPBITS(1);
        switch (BITS(2)) {
          case 0:
            state->mode = STORED;
            break;
          case 1:
            state->lencode = fixed_tables.lenfix;
            state->lenbits = 9;
            state->distcode = fixed_tables.distfix;
            state->distbits = 5;
            state->mode = LEN;
            break;
          case 2:
            state->mode = TABLE;
            break;
          case 3:
            strm->msg = "invalid block type";
            state->mode = BAD;
        }
        // From here on the pulled bytes belong to the block's header. The bits already in hold are
        // covered by save_hold and must not be saved a second time.
        save_start = next;
        DROPBITS(2);
        break;
      case STORED:
        BYTEBITS();
        NEEDBITS(32);
        // The length is followed by its complement. For 5 bytes the input is 05 00 fa ff, hold is
        // 0xfffa0005, and 0xfffa ^ 0xffff gives 5 again.
        if ((hold & 0xffff) != ((hold >> 16) ^ 0xffff)) {
          strm->msg = "invalid stored block lengths";
          state->mode = BAD;
          break;
        }
        state->length = hold & 0xffff;
        // Exactly 32 bits were held, so hold is now empty and COPY can take bytes straight from
        // next.
        INITBITS();
        state->mode = COPY;
        [[fallthrough]];
      case COPY:
        copy = state->length;
        if (copy) {
          if (copy > have) copy = have;
          if (copy > left) copy = left;
          // Nothing can move because input or output is exhausted. Otherwise the break below
          // re-enters COPY until length is 0.
          if (copy == 0) goto inf_leave;
          mem_copy(put, next, copy);
          have -= copy;
          next += copy;
          left -= copy;
          put += copy;
          state->length -= copy;
          break;
        }
        state->mode = TYPE;
        break;
      case TABLE:
        // All three counts are requested at once, so running out of input cannot leave some of
        // them dropped and others not.
        NEEDBITS(14);
        state->nlen = BITS(5) + 257;
        DROPBITS(5);
        state->ndist = BITS(5) + 1;
        DROPBITS(5);
        state->ncode = BITS(4) + 4;
        DROPBITS(4);
        // Five bits could express up to 288 literal/length and 32 distance codes, but deflate
        // defines just 286 and 30.
        if (state->nlen > 286 || state->ndist > 30) {
          strm->msg = "too many length or distance symbols";
          state->mode = BAD;
          break;
        }
        state->have = 0;
        state->mode = LENLENS;
        [[fallthrough]];
      case LENLENS:
        // have lives in the state, so a call that ran out of input continues with the next length.
        while (state->have < state->ncode) {
          NEEDBITS(3);
          state->lens[kOrder[state->have++]] = static_cast<uint16_t>(BITS(3));
          DROPBITS(3);
        }
        while (state->have < 19) state->lens[kOrder[state->have++]] = 0;
        {
          unsigned nx = 0;
          state->lenbits = 7;
          int r = inflate_table(CODES, state->lens, 19, state->codes, nx, state->lenbits, state->work);
          state->next = state->codes + nx;
          state->lencode = state->codes;
          if (r) {
            strm->msg = "invalid code lengths set";
            state->mode = BAD;
            break;
          }
        }
        state->have = 0;
        state->mode = CODELENS;
        [[fallthrough]];
      case CODELENS:
        while (state->have < state->nlen + state->ndist) {
          for (;;) {
            // The lookup may run with too few bits, the missing ones reading as 0. An entry is
            // accepted once its own length is covered by the bits held, since the missing bits
            // then cannot affect it; otherwise another byte is pulled and the lookup repeated. LEN
            // and DIST use the same method.
            here = state->lencode[BITS(state->lenbits)];
            if (here.bits <= bits) break;
            PULLBYTE();
          }
          if (here.val < 16) {
            DROPBITS(here.bits);
            state->lens[state->have++] = here.val;
          } else {
            uint32_t len;
            if (here.val == 16) {
              // Code and repeat count are requested together before either is dropped, so an exit
              // for lack of input leaves the symbol to be decoded again.
              NEEDBITS(here.bits + 2);
              DROPBITS(here.bits);
              if (state->have == 0) {
                strm->msg = "invalid bit length repeat";
                state->mode = BAD;
                break;
              }
              len = state->lens[state->have - 1];
              // Symbol 16 repeats the previous length 3 to 6 times. Below, 17 writes 3 to 10 zeros
              // and 18 writes 11 to 138.
              copy = 3 + BITS(2);
              DROPBITS(2);
            } else if (here.val == 17) {
              NEEDBITS(here.bits + 3);
              DROPBITS(here.bits);
              len = 0;
              copy = 3 + BITS(3);
              DROPBITS(3);
            } else {
              NEEDBITS(here.bits + 7);
              DROPBITS(here.bits);
              len = 0;
              copy = 11 + BITS(7);
              DROPBITS(7);
            }
            // A repeat may run from the literal/length part into the distance part, but not past
            // the end of both.
            if (state->have + copy > state->nlen + state->ndist) {
              strm->msg = "invalid bit length repeat";
              state->mode = BAD;
              break;
            }
            while (copy--) state->lens[state->have++] = static_cast<uint16_t>(len);
          }
        }
        // The error breaks above leave just the while loop. Without this test the tables would be
        // built from an incomplete set of lengths.
        if (state->mode == BAD) break;
        {
          unsigned nx = 0;
          state->lenbits = 9;
          int r = inflate_table(LENS, state->lens, state->nlen, state->codes, nx, state->lenbits, state->work);
          state->lencode = state->codes;
          if (r) {
            strm->msg = "invalid literal/lengths set";
            state->mode = BAD;
            break;
          }
          state->distcode = state->codes + nx;
          state->distbits = 6;
          // The distance lengths lie directly behind the nlen literal/length ones. nx carries on
          // from the first build, so this table is placed behind the first in codes and does not
          // overwrite it.
          r = inflate_table(DISTS, state->lens + state->nlen, state->ndist, state->codes, nx, state->distbits,
                            state->work);
          state->next = state->codes + nx;
          if (r) {
            strm->msg = "invalid distances set";
            state->mode = BAD;
            break;
          }
        }
        // The whole header is read: keep its bytes for a checkpoint.
        if (!save_header_bytes(strm, save_start, next)) {
          strm->msg = "invalid code lengths set";
          state->mode = BAD;
          break;
        }
        // save_count publishes the size of the complete header, and save_offset returns to 0 so
        // that the next dynamic header starts at the front of save_bytes rather than behind this
        // one.
        strm->save_count = strm->save_offset;
        strm->save_offset = 0;
        state->mode = LEN;
        if (state->replaying) bits = 0;
        [[fallthrough]];
      case LEN:
        // Unrolled path: at least 8 input bytes cover a whole length and
        // distance with their extra bits (at most 7 pulls), so no pull below
        // can fail; 258 bytes of room take any match.
        {
          // Locals: stores through put may alias the state, so nothing the
          // loop reads from it is left in memory.
          const code* const lc = state->lencode;
          const uint32_t lmask = (1u << state->lenbits) - 1;
          const code* const dc = state->distcode;
          const uint32_t dmask = (1u << state->distbits) - 1;
          const uint32_t strict = state->strict_distance;
          // whave cannot change inside the loop, as the window is updated just once, on leaving
          // inflate.
          const uint32_t whave = state->whave;
          // Whole bytes are pulled ahead of need, two at a time: at most 30
          // bits in hold.
#define FAST_PULL()                                    \
  do {                                                 \
    hold += static_cast<uint32_t>(*next++) << bits;    \
    bits += 8;                                         \
    have--;                                            \
  } while (0)
          while (have >= 8 && left >= 258) {
            // At most 14 bits plus two bytes makes 30, so hold cannot overflow, and at least 16
            // are then there for a code of up to 15 bits.
            if (bits < 15) {
              FAST_PULL();
              FAST_PULL();
            }
            here = lc[hold & lmask];
            if (here.op && (here.op & 0xf0) == 0) {
              // Second-level entry: 15 bits cover the longest code.
              last = here;
              // The first entry gives the start of a sub-table in val and its index width in op.
              // With last.bits 9 and last.op 3, bits 9 to 11 of hold select the entry.
              here = lc[last.val + (BITS(last.bits + last.op) >> last.bits)];
              DROPBITS(last.bits);
            }
            DROPBITS(here.bits);
            if (here.op == 0) {
              *put++ = static_cast<uint8_t>(here.val);
              left--;
              continue;
            }
            if (here.op & 32) {
              state->mode = TYPE;
              // A plain break would leave just the while loop and run on into the walk below with
              // the old mode ignored.
              goto next_mode;
            }
            if (here.op & 64) {
              strm->msg = "invalid literal/length code";
              state->mode = BAD;
              goto next_mode;
            }
            uint32_t length = here.val;
            uint32_t ex = here.op & 15;
            if (ex) {
              // A length has at most 5 extra bits, so one byte is enough even when the code used
              // up hold. A distance has up to 13 and may need two, as handled further down.
              if (bits < ex) FAST_PULL();
              length += BITS(ex);
              DROPBITS(ex);
            }
            if (bits < 15) {
              FAST_PULL();
              FAST_PULL();
            }
            here = dc[hold & dmask];
            // A distance table has no literals, so unlike above an op of 0 is not singled out
            // here.
            if ((here.op & 0xf0) == 0) {
              last = here;
              here = dc[last.val + (BITS(last.bits + last.op) >> last.bits)];
              DROPBITS(last.bits);
            }
            DROPBITS(here.bits);
            if (here.op & 64) {
              strm->msg = "invalid distance code";
              state->mode = BAD;
              goto next_mode;
            }
            uint32_t dist = here.val;
            ex = here.op & 15;
            if (ex) {
              if (bits < ex) {
                FAST_PULL();
                if (bits < ex) FAST_PULL();
              }
              dist += BITS(ex);
              DROPBITS(ex);
            }
#undef FAST_PULL
            const uint32_t written = out - left;
            // Reach is the window content plus this call's output: with whave 100 and written 50,
            // a distance of 150 passes and 151 fails.
            if (strict && dist > whave + written) {
              strm->msg = "invalid distance too far back";
              state->mode = BAD;
              goto next_mode;
            }
            if (dist > written) {
              // Source in the window or the external source: MATCH does it.
              state->length = length;
              state->offset = dist;
              state->mode = MATCH;
              goto next_mode;
            }
            const uint8_t* from = put - dist;
            left -= length;
            // Without overlap a block copy will do. A shorter distance repeats bytes just written,
            // so it has to go byte by byte: distance 1 and length 5 writes the previous byte five
            // times.
            if (dist >= length) {
              mem_copy(put, from, length);
              put += length;
            } else {
              uint8_t* end = put + length;
              while (put < end) *put++ = *from++;
            }
          }
        }
        for (;;) {
          here = state->lencode[BITS(state->lenbits)];
          if (here.bits <= bits) break;
          PULLBYTE();
        }
        if (here.op && (here.op & 0xf0) == 0) {
          last = here;
          for (;;) {
            here = state->lencode[last.val + (BITS(last.bits + last.op) >> last.bits)];
            // Both levels must be covered by the bits held before the first is dropped; otherwise
            // a call that runs out of input here could not restart LEN from the first lookup.
            if (static_cast<unsigned>(last.bits + here.bits) <= bits) break;
            PULLBYTE();
          }
          DROPBITS(last.bits);
        }
        DROPBITS(here.bits);
        state->length = here.val;
        if (here.op == 0) {
          // The literal waits in length, so when the output is full LIT can be resumed without
          // decoding it again.
          state->mode = LIT;
          break;
        }
        if (here.op & 32) {
          state->mode = TYPE;
          break;
        }
        if (here.op & 64) {
          strm->msg = "invalid literal/length code";
          state->mode = BAD;
          break;
        }
        // The extra bits get a mode of their own because the code is already dropped; a later call
        // must not decode it again.
        state->extra = here.op & 15;
        state->mode = LENEXT;
        [[fallthrough]];
      case LENEXT:
        if (state->extra) {
          NEEDBITS(state->extra);
          state->length += BITS(state->extra);
          DROPBITS(state->extra);
        }
        state->mode = DIST;
        [[fallthrough]];
      case DIST:
        for (;;) {
          here = state->distcode[BITS(state->distbits)];
          if (here.bits <= bits) break;
          PULLBYTE();
        }
        if ((here.op & 0xf0) == 0) {
          last = here;
          for (;;) {
            here = state->distcode[last.val + (BITS(last.bits + last.op) >> last.bits)];
            if (static_cast<unsigned>(last.bits + here.bits) <= bits) break;
            PULLBYTE();
          }
          DROPBITS(last.bits);
        }
        DROPBITS(here.bits);
        if (here.op & 64) {
          strm->msg = "invalid distance code";
          state->mode = BAD;
          break;
        }
        state->offset = here.val;
        state->extra = here.op & 15;
        state->mode = DISTEXT;
        [[fallthrough]];
      case DISTEXT:
        if (state->extra) {
          NEEDBITS(state->extra);
          state->offset += BITS(state->extra);
          DROPBITS(state->extra);
        }
        if (state->strict_distance && state->offset > state->whave + out - left) {
          strm->msg = "invalid distance too far back";
          state->mode = BAD;
          break;
        }
        state->mode = MATCH;
        [[fallthrough]];
      case MATCH: {
        if (left == 0) goto inf_leave;
        const uint32_t written = out - left;
        // Source position relative to the start of the run's output.
        const int32_t pos = static_cast<int32_t>(strm->total_out + written - state->offset);
        const uint8_t* from;
        if (state->offset > written) {
          const uint32_t back = state->offset - written;
          const bool external = state->strict_distance == 0 && pos < strm->ext_limit;
          if (external) {
            // External bytes up to the run's first output byte.
            copy = static_cast<uint32_t>(strm->ext_limit - pos);
            // ext_src is read in sequence and not computed from pos, so it must already stand at
            // the right byte. With ext_limit 0, pos -80 and length 100, this pass takes at most 80
            // bytes and the next finds pos at 0.
            from = strm->ext_src;
          } else if (back > state->whave) {
            // Only reachable without the distance test and with no external
            // source for the position: the window does not hold it.
            strm->msg = "invalid distance too far back";
            state->mode = BAD;
            break;
          } else if (back > state->write) {
            // The source wraps in the ring window: copy up to its end now,
            // the rest from its start on the next pass.
            copy = back - state->write;
            // With wsize 32768, write 100 and back 300, the first 200 bytes come from offset
            // 32568; the next pass finds back at 100 and reads from the window's start.
            from = state->window + (state->wsize - copy);
          } else {
            copy = back;
            from = state->window + (state->write - back);
          }
          if (copy > state->length) copy = state->length;
          if (copy > left) copy = left;
          if (external) strm->ext_src += copy;
        } else {
          from = put - state->offset;
          copy = state->length;
          if (copy > left) copy = left;
        }
        // This has to precede the copy loop, which moves from and uses up copy.
        if (strm->side_out != nullptr && pos < strm->ext_limit) inflate_side_copy(strm, from, copy);
        left -= copy;
        state->length -= copy;
        while (copy--) *put++ = *from++;
        // A remainder keeps mode at MATCH, and the next pass works out the source anew, as it may
        // have moved from window to output.
        if (state->length == 0) state->mode = LEN;
        break;
      }
      case LIT:
        if (left == 0) goto inf_leave;
        *put++ = static_cast<uint8_t>(state->length);
        left--;
        state->mode = LEN;
        break;
      case CHECK:
        if (state->wrap) {
          NEEDBITS(32);  // check value: consumed, not compared
          // The output so far is booked now and out is moved to the current room, so inf_leave
          // counts nothing twice. If input runs out in the pull above, this has not happened yet
          // and inf_leave books it instead.
          out -= left;
          strm->total_out += out;
          state->total += out;
          out = left;
          INITBITS();
        }
        // Flavour 0 ends the stream right after the check value.
        state->mode = CompressionFlavour != 0 ? LENGTH : DONE;
        break;
      case LENGTH:
        if (state->wrap && state->flags) {
          NEEDBITS(32);  // gzip length: consumed, not compared
          INITBITS();
        }
        state->mode = DONE;
        [[fallthrough]];
      case DONE:
        // mode stays DONE, so a later call gives Z_STREAM_END again without consuming anything.
        ret = Z_STREAM_END;
        goto inf_leave;
      case BAD:
        // The error is lasting: mode stays BAD until a reset.
        ret = Z_DATA_ERROR;
        goto inf_leave;
      case MEM:
        return Z_MEM_ERROR;
      default:
        return Z_STREAM_ERROR;
    }
  next_mode:;
  }

inf_leave:
  // This must come first, since updatewindow and the accounting below read next_out and the
  // remaining counts from the stream.
  RESTORE();
  // A window already in use is kept current. A new one is set up just when output was made and
  // decoding is unfinished, as later matches may then refer back to it.
  if (state->wsize || (state->mode < CHECK && out != strm->avail_out)) {
    if (updatewindow(strm, out)) {
      state->mode = MEM;
      return Z_MEM_ERROR;
    }
  }
  {
    uint32_t used_in = in - strm->avail_in;
    uint32_t made = out - strm->avail_out;
    strm->total_in += used_in;
    strm->total_out += made;
    state->total += made;
    // The low part is the number of unused bits in hold, 64 marks the final block and 128 a stop
    // between blocks. With 5 bits left in the final block the value is 69, and 197 when mode is
    // TYPE.
    strm->data_type = static_cast<int32_t>(state->bits + (state->last ? 64 : 0) + (state->mode == TYPE ? 128 : 0));
    // Input ran out inside a dynamic block header: keep what was read.
    if (strm->avail_in == 0 && (state->mode == TABLE || state->mode == LENLENS || state->mode == CODELENS)) {
      if (!save_header_bytes(strm, save_start, strm->next_in)) {
        strm->msg = "invalid code lengths set";
        state->mode = BAD;
        return Z_DATA_ERROR;
      }
      // save_offset is not cleared here, unlike after a complete header, so the next call appends
      // its bytes to these.
      strm->save_count = strm->save_offset;
    }
    // Z_BUF_ERROR reports a call without progress, or Z_FINISH before the stream's end. mode is
    // untouched, so decoding can go on with more input or room.
    if (((used_in == 0 && made == 0) || flush == Z_FINISH) && ret == Z_OK) ret = Z_BUF_ERROR;
  }
  return ret;
}
