/*
 * Computes the checksum eight bytes per step through compile-time tables, then takes the last zero
 * to seven bytes singly.
 */
#include "engine/image/calc_sig.h"

namespace {

// Eight tables for slicing by eight bytes; built at compile time.
struct SigTables {
  uint32_t t[8][256];
  constexpr SigTables() : t{} {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    // t[k][n] is the remainder of byte n followed by k zero bytes; t[0] must be complete first, as
    // each row looks up in it.
    for (uint32_t n = 0; n < 256; n++)
      for (int k = 1; k < 8; k++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
};

constexpr SigTables kTables;

}  // namespace

uint32_t calc_sig(uint32_t previous, const void* data, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Undoes the closing inversion so a run can continue; previous 0 starts from 0xFFFFFFFF.
  uint32_t c = ~previous;
  const auto& t = kTables.t;
  while (length >= 8) {
    const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // p[0] has seven bytes behind it in this step, hence t[7]; p[7] has none, hence t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}
