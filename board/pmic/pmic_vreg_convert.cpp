// Level converters between millivolts and a regulator's level code.
// Divisions truncate toward zero, as C++ integer division does.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_vreg_tables.h"

// Byte 3 is the one read here: while it is zero, pmic_vreg_conv_mixed keeps to its coarse coding
// whatever flag says.
uint8_t g_regulator_flags[4];

// The flag shifts only the decoded level. In range 1, 1825 mV encodes as 325 / 50 = 6, and 6
// decodes to 1825 with flag set but to 1800 without it.
int32_t pmic_vreg_conv_dual_range(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range,
                                  uint32_t flag) {
  if (direction == 1) {
    if (range == 1) *code = static_cast<uint8_t>((*mv - 1500) / 50);
    else if (range == 2) *code = static_cast<uint8_t>((*mv - 1750) / 100);
    else return PMIC_NOT_SUPPORTED;
    return PMIC_OK;
  }
  const int32_t n = *code & 0x1F;
  if (range == 1) *mv = static_cast<int16_t>((flag ? 1525 : 1500) + 50 * n);
  else if (range == 2) *mv = static_cast<int16_t>((flag ? 1800 : 1750) + 100 * n);
  else if (range == 0) return PMIC_NOT_SUPPORTED;
  return PMIC_OK;
}

// Encoding rounds down to a 25 mV step: 1210 mV gives 460 / 25 = 18, which decodes to 1200.
int32_t pmic_vreg_conv_25mv(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t, uint32_t) {
  if (direction == 1) *code = static_cast<uint8_t>((*mv - 750) / 25);
  else *mv = static_cast<int16_t>(750 + 25 * (*code & 0x1F));
  return PMIC_OK;
}

int32_t pmic_vreg_conv_negative(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t, uint32_t) {
  // Dividing by -50 makes the code grow as the level falls: -1800 mV gives -300 / -50 = 6.
  if (direction == 1) *code = static_cast<uint8_t>((*mv + 1500) / -50);
  else *mv = static_cast<int16_t>(-1500 - 50 * (*code & 0x1F));
  return PMIC_OK;
}

int32_t pmic_vreg_conv_mixed(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range, uint32_t flag) {
  const bool second_mode = flag != 0 && g_regulator_flags[3] != 0;
  if (direction == 1) {
    const int32_t v = *mv;
    uint32_t c;
    if (second_mode) {
      // Bits 7 and 6 name the segment and the low six bits count its steps: 1200 mV gives 36 |
      // 0x80 = 0xA4. Levels must start at 375, since a negative quotient has no uint32_t value.
      if (v < 750) c = static_cast<uint32_t>((v - 375) / 12.5) | 0x40;
      else if (v <= 1500) c = static_cast<uint32_t>((v - 750) / 12.5) | 0x80;
      else c = static_cast<uint32_t>((v - 1500) / 25) | 0xC0;
    } else {
      // Both lower segments set the same bit 0x20, so 600 and 975 mV both become 0x29. The code
      // alone cannot tell them apart; decoding needs range for that.
      if (v < 750) c = static_cast<uint32_t>((v - 375) / 25) | 0x20;
      else if (v <= 1500) c = static_cast<uint32_t>((v - 750) / 25) | 0x20;
      else c = static_cast<uint32_t>((v - 1500) / 50);
    }
    *code = static_cast<uint8_t>(c);
    return PMIC_OK;
  }
  const uint8_t c = *code;
  if (second_mode) {
    switch (c >> 6) {
      // Half millivolts are dropped: step 1 decodes to 387, and encoding 387 again gives step 0.
      case 1: *mv = static_cast<int16_t>((c & 0x3F) * 12.5 + 375.0); break;
      case 2: *mv = static_cast<int16_t>((c & 0x3F) * 12.5 + 750.0); break;
      case 3: *mv = static_cast<int16_t>(1500 + 25 * (c & 0x3F)); break;
      default: break;
    }
    return PMIC_OK;
  }
  // Code 0x2A reads as 625 mV in range 1 and as 1000 mV in any other range.
  if ((c & 0x20) == 0) *mv = static_cast<int16_t>(1500 + 50 * (c & 0x1F));
  else *mv = static_cast<int16_t>(25 * (c & 0x1F) + (range == 1 ? 375 : 750));
  return PMIC_OK;
}
