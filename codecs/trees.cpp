// The block coder: symbol tally, Huffman tree construction and the stored,
// static and dynamic block encodings. compressed_len follows every bit sent
// so that flavours 3, 7 and 8 can byte-align behind a block.
#include "board/platform/mem_ops.h"
#include "codecs/deflate.h"

namespace {

// Code lengths of the bit length tree are themselves sent in 3 bits each, so none may exceed 7.
constexpr int MAX_BL_BITS = 7;
constexpr int END_BLOCK = 256;
constexpr int REP_3_6 = 16;
constexpr int REPZ_3_10 = 17;
constexpr int REPZ_11_138 = 18;
constexpr int STORED_BLOCK = 0;
constexpr int STATIC_TREES = 1;
constexpr int DYN_TREES = 2;
constexpr int Buf_size = 16;

constexpr uint8_t extra_lbits[LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t extra_dbits[D_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t extra_blbits[BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the code length code's own lengths are sent. The repeat codes and middle lengths
// come first, so the lengths least likely to be used end up last, where build_bl_tree can cut off
// trailing zeros.
constexpr uint8_t bl_order[BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Codes are built most significant bit first, but send_bits emits the lowest bit first, so codes
// are stored mirrored: 110 with len 3 becomes 011. The loop shifts once too often, which the final
// shift undoes. len must be at least 1.
constexpr unsigned bi_reverse(unsigned code, int len) {
  unsigned res = 0;
  do {
    res |= code & 1;
    code >>= 1;
    res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

// Canonical codes for tree[0..max_code] from their lengths.
constexpr void gen_codes(ct_data* tree, int max_code, const uint16_t* bl_count) {
  // The first code of a length is twice the code that follows the last one of the previous length.
  // For the static tree, 24 codes of 7 bits start at 0, so the 8-bit codes start at (0 + 24) << 1
  // = 48 and the 9-bit codes at (48 + 152) << 1 = 400. bl_count[0] must be 0, or every later code
  // would shift.
  uint16_t next_code[MAX_BITS + 1] = {};
  unsigned code = 0;
  for (int bits = 1; bits <= MAX_BITS; bits++) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<uint16_t>(code);
  }
  for (int n = 0; n <= max_code; n++) {
    int len = tree[n].dl;
    if (len == 0) continue;
    // This overwrites the symbol's frequency, since fc holds both. Frequencies must therefore be
    // used before this point and reset by init_block before the next block.
    tree[n].fc = static_cast<uint16_t>(bi_reverse(next_code[len]++, len));
  }
}

struct StaticTables {
  ct_data static_ltree[L_CODES + 2];
  ct_data static_dtree[D_CODES];
  // Entries 0..255 are indexed by distance - 1 directly, the upper half by (distance - 1) >> 7.
  uint8_t dist_code[512];
  // Indexed by match length - MIN_MATCH, the same value _tr_tally stores as lc.
  uint8_t length_code[MAX_MATCH - MIN_MATCH + 1];
  int base_length[LENGTH_CODES];
  int base_dist[D_CODES];
};

constexpr StaticTables make_static_tables() {
  StaticTables t{};
  int length = 0;
  int code = 0;
  for (code = 0; code < LENGTH_CODES - 1; code++) {
    t.base_length[code] = length;
    for (int n = 0; n < (1 << extra_lbits[code]); n++) t.length_code[length++] = static_cast<uint8_t>(code);
  }
  // Length 258 has its own code: it overwrites the last entry of code 27.
  t.length_code[length - 1] = static_cast<uint8_t>(code);
  int dist = 0;
  for (code = 0; code < 16; code++) {
    t.base_dist[code] = dist;
    for (int n = 0; n < (1 << extra_dbits[code]); n++) t.dist_code[dist++] = static_cast<uint8_t>(code);
  }
  // From code 16 on, a code covers a multiple of 128 distances, so the unit changes to 128. dist
  // is 256 here and becomes 2, which leaves entries 256 and 257 of dist_code unused.
  dist >>= 7;
  for (; code < D_CODES; code++) {
    t.base_dist[code] = dist << 7;
    for (int n = 0; n < (1 << (extra_dbits[code] - 7)); n++) t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
  }
  uint16_t bl_count[MAX_BITS + 1] = {};
  int n = 0;
  while (n <= 143) t.static_ltree[n++].dl = 8, bl_count[8]++;
  while (n <= 255) t.static_ltree[n++].dl = 9, bl_count[9]++;
  while (n <= 279) t.static_ltree[n++].dl = 7, bl_count[7]++;
  while (n <= 287) t.static_ltree[n++].dl = 8, bl_count[8]++;
  // Symbols 286 and 287 never occur in a block but must be counted: they take the last two 8-bit
  // codes, and without them the 9-bit codes would start at 396 instead of 400.
  gen_codes(t.static_ltree, L_CODES + 1, bl_count);
  for (n = 0; n < D_CODES; n++) {
    t.static_dtree[n].dl = 5;
    t.static_dtree[n].fc = static_cast<uint16_t>(bi_reverse(static_cast<unsigned>(n), 5));
  }
  return t;
}

constexpr StaticTables kTables = make_static_tables();
constexpr const ct_data* static_ltree = kTables.static_ltree;
constexpr const ct_data* static_dtree = kTables.static_dtree;
constexpr const uint8_t* _dist_code = kTables.dist_code;
constexpr const uint8_t* _length_code = kTables.length_code;
constexpr const int* base_length = kTables.base_length;
constexpr const int* base_dist = kTables.base_dist;

constexpr static_tree_desc static_l_desc = {kTables.static_ltree, extra_lbits, LITERALS + 1, L_CODES, MAX_BITS};
constexpr static_tree_desc static_d_desc = {kTables.static_dtree, extra_dbits, 0, D_CODES, MAX_BITS};
// Without a static tree, gen_bitlen and build_tree leave static_len alone for this one, as a
// static block sends no code lengths.
constexpr static_tree_desc static_bl_desc = {nullptr, extra_blbits, 0, BL_CODES, MAX_BL_BITS};

// Takes the distance minus 1. For distance 301 the argument is 300, the index 256 + 2 = 258 and
// the code 16, whose base is 256, leaving 44 for its 7 extra bits.
inline unsigned d_code(unsigned dist) { return dist < 256 ? _dist_code[dist] : _dist_code[256 + (dist >> 7)]; }

// Does no bounds check: the caller must have made sure that pending_buf has room.
inline void put_byte(deflate_state* s, unsigned c) { s->pending_buf[s->pending++] = static_cast<uint8_t>(c); }
inline void put_short(deflate_state* s, unsigned w) {
  put_byte(s, w & 0xff);
  put_byte(s, (w >> 8) & 0xff);
}

// Fills bi_buf from the low end and writes it out only when the new bits don't fit, so it may be
// left holding exactly 16. With bi_valid 14 and length 5, the low 2 bits complete the short and
// the other 3 start the next one. value must have no bits set above length, as they would corrupt
// what follows.
inline void send_bits(deflate_state* s, unsigned value, int length) {
  if (s->bi_valid > Buf_size - length) {
    s->bi_buf = static_cast<uint16_t>(s->bi_buf | (value << s->bi_valid));
    put_short(s, s->bi_buf);
    s->bi_buf = static_cast<uint16_t>(value >> (Buf_size - s->bi_valid));
    s->bi_valid += length - Buf_size;
  } else {
    s->bi_buf = static_cast<uint16_t>(s->bi_buf | (value << s->bi_valid));
    s->bi_valid += length;
  }
}

inline void send_code(deflate_state* s, int c, const ct_data* tree) { send_bits(s, tree[c].fc, tree[c].dl); }

void init_block(deflate_state* s) {
  for (int n = 0; n < L_CODES; n++) s->dyn_ltree[n].fc = 0;
  for (int n = 0; n < D_CODES; n++) s->dyn_dtree[n].fc = 0;
  for (int n = 0; n < BL_CODES; n++) s->bl_tree[n].fc = 0;
  // A block ends with exactly one end-of-block code, counted here because _tr_tally never sees it.
  s->dyn_ltree[END_BLOCK].fc = 1;
  s->opt_len = s->static_len = 0;
  s->last_lit = s->matches = 0;
}

// On equal frequency the shallower subtree goes first, which keeps the longest code short.
inline bool smaller(const ct_data* tree, int n, int m, const uint8_t* depth) {
  return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// Sifts heap[k] down until neither child is smaller. The heap starts at index 1, so the children
// of k are 2k and 2k + 1.
void pqdownheap(deflate_state* s, const ct_data* tree, int k) {
  int v = s->heap[k];
  int j = k << 1;
  while (j <= s->heap_len) {
    if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
    if (smaller(tree, v, s->heap[j], s->depth)) break;
    s->heap[k] = s->heap[j];
    k = j;
    j <<= 1;
  }
  s->heap[k] = v;
}

// Bit lengths from the tree in heap[heap_max..], limited to max_length, and
// opt_len/static_len for this tree.
void gen_bitlen(deflate_state* s, tree_desc* desc) {
  ct_data* tree = desc->dyn_tree;
  const int max_code = desc->max_code;
  const ct_data* stree = desc->stat_desc->static_tree;
  const uint8_t* extra = desc->stat_desc->extra_bits;
  const int base = desc->stat_desc->extra_base;
  const int max_length = desc->stat_desc->max_length;
  int overflow = 0;
  int h;

  for (int bits = 0; bits <= MAX_BITS; bits++) s->bl_count[bits] = 0;
  tree[s->heap[s->heap_max]].dl = 0;  // root
  // heap[heap_max..] lists parents before their children, so one forward pass is enough. On entry
  // dl holds the index of the parent, whose own dl has already been replaced by its length.
  for (h = s->heap_max + 1; h < HEAP_SIZE; h++) {
    int n = s->heap[h];
    int bits = tree[tree[n].dl].dl + 1;
    if (bits > max_length) bits = max_length, overflow++;
    tree[n].dl = static_cast<uint16_t>(bits);
    // Inner nodes keep a length for their children to read but must not be counted, since they get
    // no code.
    if (n > max_code) continue;  // not a leaf
    s->bl_count[bits]++;
    int xbits = 0;
    if (n >= base) xbits = extra[n - base];
    uint32_t f = tree[n].fc;
    s->opt_len += f * static_cast<uint32_t>(bits + xbits);
    if (stree) s->static_len += f * static_cast<uint32_t>(stree[n].dl + xbits);
  }
  if (overflow == 0) return;

  // Each round moves a leaf from the deepest level above the limit one level down and gives it an
  // overflowing leaf as its sibling. The number of leaves stays the same (-1 + 2 - 1), while the
  // code space in use shrinks by one code of max_length bits, until the set is a valid code again.
  do {
    int bits = max_length - 1;
    while (s->bl_count[bits] == 0) bits--;
    s->bl_count[bits]--;
    s->bl_count[bits + 1] = static_cast<uint16_t>(s->bl_count[bits + 1] + 2);
    s->bl_count[max_length]--;
    overflow -= 2;
  } while (overflow > 0);

  // Hands the corrected lengths out again, walking back from the end of the heap array, where the
  // rarest nodes are, so that they get the longest codes. h still equals HEAP_SIZE from the first
  // loop.
  for (int bits = max_length; bits != 0; bits--) {
    int n = s->bl_count[bits];
    while (n != 0) {
      int m = s->heap[--h];
      if (m > max_code) continue;
      if (tree[m].dl != static_cast<unsigned>(bits)) {
        // The difference may be negative; the unsigned addition wraps and still gives the right
        // total.
        s->opt_len += static_cast<uint32_t>((bits - static_cast<int>(tree[m].dl)) * static_cast<int>(tree[m].fc));
        tree[m].dl = static_cast<uint16_t>(bits);
      }
      n--;
    }
  }
}

// Turns the frequencies of one tree into lengths and codes, sets max_code, and adds the cost to
// opt_len and static_len. heap serves two purposes: the priority queue shrinks at its front while
// the finished nodes pile up from its end downwards.
void build_tree(deflate_state* s, tree_desc* desc) {
  ct_data* tree = desc->dyn_tree;
  const ct_data* stree = desc->stat_desc->static_tree;
  const int elems = desc->stat_desc->elems;
  int max_code = -1;

  s->heap_len = 0;
  s->heap_max = HEAP_SIZE;
  for (int n = 0; n < elems; n++) {
    if (tree[n].fc != 0) {
      s->heap[++(s->heap_len)] = max_code = n;
      s->depth[n] = 0;
    } else {
      tree[n].dl = 0;
    }
  }
  // At least two codes of non-zero frequency, so that one bit is sent even
  // for a single code.
  while (s->heap_len < 2) {
    // A block without matches has no distance codes, so 0 and 1 are forced in. gen_bitlen will
    // charge each forced symbol with frequency 1, one bit in its own tree and its static length in
    // static_len, so both costs are taken off in advance.
    int node = s->heap[++(s->heap_len)] = (max_code < 2 ? ++max_code : 0);
    tree[node].fc = 1;
    s->depth[node] = 0;
    s->opt_len--;
    if (stree) s->static_len -= stree[node].dl;
  }
  desc->max_code = max_code;

  for (int n = s->heap_len / 2; n >= 1; n--) pqdownheap(s, tree, n);

  // Inner nodes are numbered from elems upwards, above any max_code, which is how gen_bitlen tells
  // them from leaves.
  int node = elems;
  do {
    int n = s->heap[1];
    s->heap[1] = s->heap[s->heap_len--];
    pqdownheap(s, tree, 1);
    int m = s->heap[1];
    s->heap[--(s->heap_max)] = n;
    s->heap[--(s->heap_max)] = m;
    tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
    s->depth[node] = static_cast<uint8_t>((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
    tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
    // The new node takes the place of m at the top, saving a separate removal and insertion.
    s->heap[1] = node++;
    pqdownheap(s, tree, 1);
  } while (s->heap_len >= 2);
  s->heap[--(s->heap_max)] = s->heap[1];

  gen_bitlen(s, desc);
  gen_codes(tree, max_code, s->bl_count);
}

// Counts the symbols that send_tree will need for these lengths, so that bl_tree can be built
// before anything is sent. Both functions must split runs identically, or send_tree could use a
// symbol that was given no code.
void scan_tree(deflate_state* s, ct_data* tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree[0].dl;
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  // Equals no real length, so the last run ends at max_code. It is left in place, and send_tree
  // relies on it too.
  tree[max_code + 1].dl = 0xffff;  // guard
  for (int n = 0; n <= max_code; n++) {
    int curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      s->bl_tree[curlen].fc = static_cast<uint16_t>(s->bl_tree[curlen].fc + count);
    } else if (curlen != 0) {
      // A repeat code copies the length before it, so a new length is first sent once by itself.
      // Seven 8s in a row become one 8 and one repeat of 6; this is why a new length needs a run
      // of 4 and a continued one only 3.
      if (curlen != prevlen) s->bl_tree[curlen].fc++;
      s->bl_tree[REP_3_6].fc++;
    } else if (count <= 10) {
      s->bl_tree[REPZ_3_10].fc++;
    } else {
      s->bl_tree[REPZ_11_138].fc++;
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0)
      max_count = 138, min_count = 3;
    else if (curlen == nextlen)
      max_count = 6, min_count = 3;
    else
      max_count = 7, min_count = 4;
  }
}

// Needs scan_tree to have run on this tree with the same max_code, and bl_tree to have been built
// since.
void send_tree(deflate_state* s, const ct_data* tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree[0].dl;
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; n++) {
    int curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      do {
        send_code(s, curlen, s->bl_tree);
      } while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        send_code(s, curlen, s->bl_tree);
        count--;
      }
      send_code(s, REP_3_6, s->bl_tree);
      send_bits(s, static_cast<unsigned>(count - 3), 2);
    } else if (count <= 10) {
      send_code(s, REPZ_3_10, s->bl_tree);
      send_bits(s, static_cast<unsigned>(count - 3), 3);
    } else {
      send_code(s, REPZ_11_138, s->bl_tree);
      send_bits(s, static_cast<unsigned>(count - 11), 7);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0)
      max_count = 138, min_count = 3;
    else if (curlen == nextlen)
      max_count = 6, min_count = 3;
    else
      max_count = 7, min_count = 4;
  }
}

// Returns the index in bl_order of the last length to send. The search ends at 3 or above, because
// END_BLOCK always has a non-zero length, which is counted as a symbol of its own. Both main trees
// must be built first.
int build_bl_tree(deflate_state* s) {
  scan_tree(s, s->dyn_ltree, s->l_desc.max_code);
  scan_tree(s, s->dyn_dtree, s->d_desc.max_code);
  build_tree(s, &s->bl_desc);
  int max_blindex;
  for (max_blindex = BL_CODES - 1; max_blindex >= 3; max_blindex--)
    if (s->bl_tree[bl_order[max_blindex]].dl != 0) break;
  // Adds 3 bits per length sent and the three counts of 5, 5 and 4 bits: for max_blindex 17 that
  // is 54 + 14 = 68.
  s->opt_len += 3 * (static_cast<uint32_t>(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void send_all_trees(deflate_state* s, int lcodes, int dcodes, int blcodes) {
  send_bits(s, static_cast<unsigned>(lcodes - 257), 5);
  send_bits(s, static_cast<unsigned>(dcodes - 1), 5);
  send_bits(s, static_cast<unsigned>(blcodes - 4), 4);
  for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[bl_order[rank]].dl, 3);
  send_tree(s, s->dyn_ltree, lcodes - 1);
  send_tree(s, s->dyn_dtree, dcodes - 1);
}

// The bit buffer of compress_block, in locals: stores into pending_buf
// cannot then force the state's fields to be reloaded. Same 16-bit flush
// rule as send_bits, so the same bytes and the same bi_buf/bi_valid result.
struct LocalBits {
  uint32_t buf;
  int valid;
  uint8_t* out;
  void send(unsigned value, int length) {
    buf |= value << valid;
    valid += length;
    // The test is for more than 16, so a full 16 bits may stay, as in send_bits. At most 16 bits
    // wait when a code of up to 15 arrives, so buf can't overflow.
    if (valid > Buf_size) {
      out[0] = static_cast<uint8_t>(buf);
      out[1] = static_cast<uint8_t>(buf >> 8);
      out += 2;
      buf >>= Buf_size;
      valid -= Buf_size;
    }
  }
};

// Replays the symbols recorded by _tr_tally. The block header, and for a dynamic block the trees,
// must already be sent, because b picks up the state's bit position on entry.
void compress_block(deflate_state* s, const ct_data* ltree, const ct_data* dtree) {
  LocalBits b{s->bi_buf, s->bi_valid, s->pending_buf + s->pending};
  const uint8_t* sym = s->sym_buf;
  const uint8_t* const end = sym + 3 * s->last_lit;
  for (; sym < end; sym += 3) {
    // Distance 0 marks a literal. The bytes 2D 01 0D are distance 301 and lc 13: length code 10,
    // sent as symbol 267 with extra bit 1, then distance code 16 with extra bits 44.
    unsigned dist = sym[0] | static_cast<unsigned>(sym[1]) << 8;
    const unsigned lc = sym[2];
    if (dist == 0) {
      b.send(ltree[lc].fc, ltree[lc].dl);
    } else {
      unsigned code = _length_code[lc];
      b.send(ltree[code + LITERALS + 1].fc, ltree[code + LITERALS + 1].dl);
      int extra = extra_lbits[code];
      if (extra != 0) b.send(lc - static_cast<unsigned>(base_length[code]), extra);
      dist--;
      code = d_code(dist);
      b.send(dtree[code].fc, dtree[code].dl);
      extra = extra_dbits[code];
      if (extra != 0) b.send(dist - static_cast<unsigned>(base_dist[code]), extra);
    }
  }
  b.send(ltree[END_BLOCK].fc, ltree[END_BLOCK].dl);
  s->pending = static_cast<uint32_t>(b.out - s->pending_buf);
  s->bi_buf = static_cast<uint16_t>(b.buf);
  s->bi_valid = b.valid;
  // _tr_align uses this to work out how much lookahead the decoder has.
  s->last_eob_len = ltree[END_BLOCK].dl;
}

// Calls the data binary if a literal 0..8 or 14..31 occurred; 9..13, which include tab and line
// ends, don't count against text.
void set_data_type(deflate_state* s) {
  int n;
  for (n = 0; n < 9; n++)
    if (s->dyn_ltree[n].fc != 0) break;
  if (n == 9)
    for (n = 14; n < 32; n++)
      if (s->dyn_ltree[n].fc != 0) break;
  s->strm->data_type = (n == 32) ? Z_TEXT : Z_BINARY;
}

// Writes out the complete bytes only and keeps the remaining 0..7 bits, so the stream isn't
// aligned, unlike after bi_windup.
void bi_flush(deflate_state* s) {
  if (s->bi_valid == 16) {
    put_short(s, s->bi_buf);
    s->bi_buf = 0;
    s->bi_valid = 0;
  } else if (s->bi_valid >= 8) {
    put_byte(s, s->bi_buf & 0xff);
    s->bi_buf = static_cast<uint16_t>(s->bi_buf >> 8);
    s->bi_valid -= 8;
  }
}

// Pads the last partial byte with zero bits: 9 waiting bits become two bytes.
void bi_windup(deflate_state* s) {
  if (s->bi_valid > 8)
    put_short(s, s->bi_buf);
  else if (s->bi_valid > 0)
    put_byte(s, s->bi_buf);
  s->bi_buf = 0;
  s->bi_valid = 0;
}

void copy_block(deflate_state* s, const uint8_t* buf, unsigned len, int header) {
  bi_windup(s);
  s->last_eob_len = 8;
  if (header) {
    put_short(s, len & 0xffff);
    // A stored block carries its length and the complement of it, both 16 bits wide, so len must
    // not exceed 65535.
    put_short(s, ~len & 0xffff);
  }
  if (len) {
    mem_copy(s->pending_buf + s->pending, buf, len);
    s->pending += len;
  }
}


}  // namespace

void _tr_init(deflate_state* s) {
  s->l_desc.dyn_tree = s->dyn_ltree;
  s->l_desc.stat_desc = &static_l_desc;
  s->d_desc.dyn_tree = s->dyn_dtree;
  s->d_desc.stat_desc = &static_d_desc;
  s->bl_desc.dyn_tree = s->bl_tree;
  s->bl_desc.stat_desc = &static_bl_desc;
  s->bi_buf = 0;
  s->bi_valid = 0;
  s->last_eob_len = 8;
  s->compressed_len = 0;
  init_block(s);
}

void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, int eof) {
  send_bits(s, static_cast<unsigned>((STORED_BLOCK << 1) + eof), 3);
  // Rounds up to a byte after the 3 header bits, then adds the 4 length bytes and the data. From
  // 10 bits with 5 bytes stored: 16 + 72 = 88.
  s->compressed_len = ((s->compressed_len + 3 + 7) & ~7u) + ((stored_len + 4) << 3);
  copy_block(s, buf, stored_len, 1);
}

void _tr_align(deflate_state* s) {
  send_bits(s, STATIC_TREES << 1, 3);
  send_code(s, END_BLOCK, static_ltree);
  // 3 header bits plus the 7-bit static end-of-block code.
  s->compressed_len += 10;
  bi_flush(s);
  // Enough lookahead for inflate: a second empty static block when the
  // last real end-of-block code and this one fit in fewer than 9 bits.
  if (1 + s->last_eob_len + 10 - s->bi_valid < 9) {
    send_bits(s, STATIC_TREES << 1, 3);
    send_code(s, END_BLOCK, static_ltree);
    s->compressed_len += 10;
    bi_flush(s);
  }
  s->last_eob_len = 7;
}

void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, int flush_minus_1, int eof) {
  uint32_t opt_lenb, static_lenb;
  int max_blindex = 0;
  if (s->level > 0) {
    // Has to come before build_tree, which replaces the literal frequencies it reads with codes.
    if (stored_len > 0 && s->strm->data_type == Z_UNKNOWN) set_data_type(s);
    build_tree(s, &s->l_desc);
    build_tree(s, &s->d_desc);
    max_blindex = build_bl_tree(s);
    // Adds the 3 header bits and rounds up to whole bytes.
    opt_lenb = (s->opt_len + 3 + 7) >> 3;
    static_lenb = (s->static_len + 3 + 7) >> 3;
    // A tie goes to the static trees, and the comparison of the two sizes below depends on this
    // assignment.
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  } else {
    opt_lenb = static_lenb = stored_len + 5;
  }

  // The 4 are the two length fields. A null buf means the input can't be copied, so one of the
  // coded forms is used even if it is larger; at level 0 the equal sizes then select the static
  // trees.
  if (stored_len + 4 <= opt_lenb && buf != nullptr) {
    _tr_stored_block(s, buf, stored_len, eof);
  } else if (static_lenb == opt_lenb) {
    send_bits(s, static_cast<unsigned>((STATIC_TREES << 1) + eof), 3);
    compress_block(s, static_ltree, static_dtree);
    s->compressed_len += 3 + s->static_len;
  } else {
    send_bits(s, static_cast<unsigned>((DYN_TREES << 1) + eof), 3);
    send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
    compress_block(s, s->dyn_ltree, s->dyn_dtree);
    s->compressed_len += 3 + s->opt_len;
  }
  init_block(s);

  if (eof) {
    bi_windup(s);
    s->compressed_len += 7;
    return;
  }
  // Flavours 3, 7 and 8 byte-align behind every block that a flush other
  // than a partial one closes: an empty non-final stored block.
  if (flavour_partial_flush() && flush_minus_1 != 0 && (s->compressed_len & 7) != 0) {
    send_bits(s, STORED_BLOCK << 1, 3);
    s->compressed_len = (s->compressed_len + 10) & ~7u;
    // With length 0 nothing is read from buf, so it may be null here.
    copy_block(s, buf, 0, 1);
  }
}

// Records one literal (dist 0, lc the byte) or match (dist the distance, lc the length -
// MIN_MATCH) and counts its symbols. A non-zero result tells the caller to close the block; the
// buffer isn't checked before the write, so that must happen before the next call.
int _tr_tally(deflate_state* s, unsigned dist, unsigned lc) {
  uint8_t* sym = s->sym_buf + 3 * s->last_lit;
  sym[0] = static_cast<uint8_t>(dist);
  sym[1] = static_cast<uint8_t>(dist >> 8);
  sym[2] = static_cast<uint8_t>(lc);
  s->last_lit++;
  if (dist == 0) {
    s->dyn_ltree[lc].fc++;
  } else {
    s->matches++;
    dist--;
    s->dyn_ltree[_length_code[lc] + LITERALS + 1].fc++;
    s->dyn_dtree[d_code(dist)].fc++;
  }
  if ((CompressionFlags & 0x40) && (s->last_lit & 0xfff) == 0 && s->level > 2) {
    // Close a block early when it compresses poorly.
    uint32_t out_length = s->last_lit * 8;
    const uint32_t in_length = static_cast<uint32_t>(static_cast<int32_t>(s->strstart) - s->block_start);
    // Estimates the output in bits: 8 per symbol plus 5 and the extra bits per distance. The block
    // ends if fewer than half its symbols are matches and half its input still exceeds that
    // estimate in bytes.
    for (int dcode = 0; dcode < D_CODES; dcode++) out_length += s->dyn_dtree[dcode].fc * (5u + extra_dbits[dcode]);
    if (s->matches < s->last_lit / 2 && in_length / 2 > out_length / 8) return 1;
  }
  return s->last_lit == s->lit_bufsize - 1;
}
