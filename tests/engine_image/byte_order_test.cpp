// Image-order loads and stores follow the last parsed header.
#include <gtest/gtest.h>

#include "engine/image/image_byte_order.h"
#include "board/platform/le_bytes.h"

namespace {

TEST(ImageByteOrder, LoadsAndStoresFollowTheHeaderFlag) {
  const uint8_t b[4] = {0x01, 0x02, 0x03, 0x84};
  const uint8_t h[2] = {0x00, 0x80};
  // The top bit set means little-endian: 00 80 reads as 0x8000, which get_img16 returns as the
  // signed -32768. With the bit clear the same bytes give 0x0080, or 128.
  ImageByteOrder = 0x80000000;
  EXPECT_EQ(get_img32(b), 0x84030201u);
  EXPECT_EQ(get_img16(h), -32768);
  ImageByteOrder = 0;
  EXPECT_EQ(get_img32(b), 0x01020384u);
  EXPECT_EQ(get_img16(h), 128);
  for (uint32_t order : {0u, 0x80000000u}) {
    ImageByteOrder = order;
    uint8_t out[4];
    put_img32(out, 0xA1B2C3D4);
    EXPECT_EQ(get_img32(out), 0xA1B2C3D4u);
    // A round trip passes even if load and store share the wrong order, so the first stored byte
    // is checked too.
    EXPECT_EQ(out[0], order ? 0xD4 : 0xA1);
  }
  const uint8_t s[2] = {0xFF, 0x7F};
  EXPECT_EQ(static_cast<int16_t>(get_le16(s)), 32767);
}

}  // namespace
