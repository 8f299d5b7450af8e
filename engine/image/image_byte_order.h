// Loads and stores of records inside an image, in the byte order of the
// last parsed delta header (ImageByteOrder: non-zero little-endian, 0
// big-endian), byte by byte so that no alignment is needed.
#pragma once
#include <stdint.h>

extern uint32_t ImageByteOrder;

inline uint32_t get_img32(const uint8_t* p) {
  if (ImageByteOrder)
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[0]) << 24;
}
// Sign-extended.
inline int32_t get_img16(const uint8_t* p) {
  const uint16_t v = ImageByteOrder ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[1] | p[0] << 8);
  return static_cast<int16_t>(v);
}
inline void put_img32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[ImageByteOrder ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}
