/*
 * Controls the backlight through I2C register writes; a failed write does not stop the ones after
 * it.
 */
#include "board/display/display_board.h"
#include "board/display/i2c_backlight.h"

namespace {
constexpr uint32_t kMaxLevel = 128;
}

int32_t backlight_off() {
  const int32_t a = i2c_write(BACKLIGHT_I2C_ADDRESS, 0x56, 0);
  const int32_t b = i2c_write(BACKLIGHT_I2C_ADDRESS, 0x57, 0);
  return (a != 0 || b != 0) ? -1 : 0;
}

// Level 200 is written as 128. Level 0 skips the setup and the wait, and returns the result of its
// single write unchanged.
int32_t backlight_set(uint32_t level) {
  if (level == 0) return i2c_write(BACKLIGHT_I2C_ADDRESS, 0x09, 0);
  int32_t r = 0;
  r |= i2c_write(BACKLIGHT_I2C_ADDRESS, 0x21, 0xC2);
  r |= i2c_write(BACKLIGHT_I2C_ADDRESS, 0x22, 0x8C);
  r |= i2c_write(BACKLIGHT_I2C_ADDRESS, 0x00, 0x0C);
  delay_ms_calibrated(5);
  r |= i2c_write(BACKLIGHT_I2C_ADDRESS, 0x01, 0x01);
  r |= i2c_write(BACKLIGHT_I2C_ADDRESS, 0x09, static_cast<uint8_t>(level > kMaxLevel ? kMaxLevel : level));
  return r != 0 ? -1 : 0;
}
