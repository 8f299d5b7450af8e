// Huffman decoding tables of the inflater: the table entry, the table
// builder inflate_table and the fixed-code tables lenfix and distfix.
#pragma once
#include <stdint.h>

// One table entry. op: 0 literal; 16 + n length or distance base with n extra
// bits; 32 + 64 end of block; 64 (with other bits) invalid code; 1..15 a
// link to a sub-table of 2^op entries at offset val. bits: bits to drop.
struct code {
  uint8_t op;
  uint8_t bits;
  uint16_t val;
};

// Size of the code table area, and the part the literal/length table may
// use (the rest is the largest distance table).
constexpr unsigned ENOUGH = 2048;
constexpr unsigned MAXD = 592;

enum codetype : uint8_t { CODES, LENS, DISTS };

namespace inftrees_detail {
constexpr unsigned MAXBITS = 15;
// Length and distance bases and (16 + extra bits) per symbol.
inline constexpr uint16_t lbase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                       35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
inline constexpr uint16_t lext[31] = {16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 18, 18, 18, 18,
                                      19, 19, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21, 16, 76, 66};
inline constexpr uint16_t dbase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                       49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                       2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
inline constexpr uint16_t dext[32] = {16, 16, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22,
                                      23, 23, 24, 24, 25, 25, 26, 26, 27, 27, 28, 28, 29, 29, 64, 64};
}  // namespace inftrees_detail

// Builds the canonical decoding table for codes symbols whose bit lengths
// are lens[0..codes-1], at table[next...]. bits: wanted root table bits in,
// used root bits out. next advances by the entries used. work: scratch of
// at least 288 entries. Returns 0 on success, -1 for an over-subscribed or
// incomplete set, 1 when a literal/length table would exceed its space.
// constexpr so that the fixed tables are built at compile time.
constexpr int inflate_table(codetype type, const uint16_t* lens, unsigned codes, code* table, unsigned& next,
                            uint32_t& bits, uint16_t* work) {
  using namespace inftrees_detail;
  uint16_t count[MAXBITS + 1] = {};
  uint16_t offs[MAXBITS + 1] = {};

  for (unsigned sym = 0; sym < codes; sym++) count[lens[sym]]++;

  unsigned root = static_cast<unsigned>(bits);
  unsigned max = MAXBITS;
  while (max >= 1 && count[max] == 0) max--;
  if (root > max) root = max;
  if (max == 0) {
    // No symbols at all: two entries that fail any decode.
    table[next++] = code{64, 1, 0};
    table[next++] = code{64, 1, 0};
    bits = 1;
    return 0;
  }
  unsigned min = 1;
  while (min < MAXBITS && count[min] == 0) min++;
  if (root < min) root = min;

  int left = 1;
  for (unsigned len = 1; len <= MAXBITS; len++) {
    left <<= 1;
    left -= count[len];
    if (left < 0) return -1;
  }
  // An incomplete code is taken only as a single code of one bit: a lone
  // longer code would need a root table of up to 2^15 entries.
  if (left > 0 && (type == CODES || max != 1)) return -1;

  offs[1] = 0;
  for (unsigned len = 1; len < MAXBITS; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
  for (unsigned sym = 0; sym < codes; sym++)
    if (lens[sym] != 0) work[offs[lens[sym]]++] = static_cast<uint16_t>(sym);

  // base/extra are indexed by symbol - bias for lengths.
  const uint16_t* base = work;
  const uint16_t* extra = work;
  int end = 19;
  unsigned bias = 0;
  if (type == LENS) {
    base = lbase;
    extra = lext;
    bias = 257;
    end = 256;
  } else if (type == DISTS) {
    base = dbase;
    extra = dext;
    end = -1;
  }

  unsigned huff = 0;
  unsigned sym = 0;
  unsigned len = min;
  unsigned cur = next;  // start of the current (sub-)table
  unsigned curr = root;
  unsigned drop = 0;
  unsigned low = ~0u;
  unsigned used = 1u << root;
  unsigned mask = used - 1;
  const unsigned root_at = next;

  if (type == LENS && used >= ENOUGH - MAXD) return 1;

  code here{};
  for (;;) {
    here.bits = static_cast<uint8_t>(len - drop);
    int s = work[sym];
    if (s < end) {
      here.op = 0;
      here.val = work[sym];
    } else if (s > end) {
      here.op = static_cast<uint8_t>(extra[work[sym] - bias]);
      here.val = base[work[sym] - bias];
    } else {
      here.op = 32 + 64;
      here.val = 0;
    }
    unsigned incr = 1u << (len - drop);
    unsigned fill = 1u << curr;
    do {
      fill -= incr;
      table[cur + (huff >> drop) + fill] = here;
    } while (fill != 0);

    incr = 1u << (len - 1);
    while (huff & incr) incr >>= 1;
    if (incr != 0) {
      huff &= incr - 1;
      huff += incr;
    } else {
      huff = 0;
    }

    sym++;
    if (--count[len] == 0) {
      if (len == max) break;
      len = lens[work[sym]];
    }

    if (len > root && (huff & mask) != low) {
      if (drop == 0) drop = root;
      cur += 1u << curr;
      curr = len - drop;
      int room = static_cast<int>(1u << curr);
      while (curr + drop < max) {
        room -= count[curr + drop];
        if (room <= 0) break;
        curr++;
        room <<= 1;
      }
      used += 1u << curr;
      if (type == LENS && used >= ENOUGH - MAXD) return 1;
      low = huff & mask;
      table[root_at + low] =
          code{static_cast<uint8_t>(curr), static_cast<uint8_t>(root), static_cast<uint16_t>(cur - root_at)};
    }
  }

  // Incomplete code: the unused patterns decode as invalid.
  here = code{64, static_cast<uint8_t>(len - drop), 0};
  while (huff != 0) {
    if (drop != 0 && (huff & mask) != low) {
      drop = 0;
      len = root;
      cur = root_at;
      here.bits = static_cast<uint8_t>(len);
    }
    table[cur + (huff >> drop)] = here;
    unsigned incr = 1u << (len - 1);
    while (huff & incr) incr >>= 1;
    if (incr != 0) {
      huff &= incr - 1;
      huff += incr;
    } else {
      huff = 0;
    }
  }

  next = root_at + used;
  bits = root;
  return 0;
}

struct FixedTables {
  code lenfix[512];
  code distfix[32];
};

constexpr FixedTables make_fixed_tables() {
  FixedTables t{};
  uint16_t lens[320] = {};
  uint16_t work[288] = {};
  unsigned sym = 0;
  while (sym < 144) lens[sym++] = 8;
  while (sym < 256) lens[sym++] = 9;
  while (sym < 280) lens[sym++] = 7;
  while (sym < 288) lens[sym++] = 8;
  unsigned next = 0;
  uint32_t bits = 9;
  inflate_table(LENS, lens, 288, t.lenfix, next, bits, work);
  for (sym = 0; sym < 32; sym++) lens[sym] = 5;
  next = 0;
  bits = 5;
  inflate_table(DISTS, lens, 32, t.distfix, next, bits, work);
  return t;
}

// The fixed literal/length (9 bits) and distance (5 bits) tables.
inline constexpr FixedTables fixed_tables = make_fixed_tables();
