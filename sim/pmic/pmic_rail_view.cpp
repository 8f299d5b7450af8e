// Regulator levels as the chip's registers set them: control register bits
// 0-4 (or 0-7) hold the code, bit 7 the software enable; the bank register's
// banks 1, 2, 4 and 7 choose range, half step and mode.
#include "sim/pmic/pmic_model.h"

namespace {

// Selects the formula that turns a control code into millivolts.
enum class Rail { Dual, Step25, Mixed, Negative, NoLevel };

struct RailDesc {
  Rail kind;
  uint16_t control;
  uint16_t bank;
};

// The position is the regulator id, so the order must not change. Id 5, for instance, is
// controlled by register 137 with bank register 229.
const RailDesc kRails[37] = {
    {Rail::Dual, 18, 110},    {Rail::Dual, 20, 112},    {Rail::Step25, 9, 101},   {Rail::Dual, 19, 111},
    {Rail::Step25, 290, 298}, {Rail::Dual, 137, 229},   {Rail::Dual, 17, 109},    {Rail::Step25, 10, 102},
    {Rail::Dual, 21, 113},    {Rail::Dual, 138, 230},   {Rail::Dual, 139, 231},   {Rail::Dual, 285, 293},
    {Rail::Dual, 287, 295},   {Rail::Step25, 288, 296}, {Rail::Step25, 289, 297}, {Rail::Step25, 291, 299},
    {Rail::Step25, 292, 300}, {Rail::NoLevel, 0, 0},    {Rail::NoLevel, 0, 0},    {Rail::Mixed, 4, 132},
    {Rail::Mixed, 5, 133},    {Rail::Mixed, 273, 282},  {Rail::Dual, 23, 115},    {Rail::Mixed, 272, 281},
    {Rail::Mixed, 274, 283},  {Rail::NoLevel, 0, 0},    {Rail::Dual, 14, 106},    {Rail::Dual, 13, 105},
    {Rail::Dual, 16, 108},    {Rail::Dual, 15, 107},    {Rail::Dual, 12, 104},    {Rail::Dual, 22, 114},
    {Rail::Dual, 286, 294},   {Rail::Dual, 11, 103},    {Rail::Negative, 144, 0}, {Rail::NoLevel, 301, 0},
    {Rail::NoLevel, 303, 0},
};

}  // namespace

RailReading pmic_rail_view(const PmicModel& m, uint32_t id) {
  RailReading out{false, false, 0};
  if (id >= 37) return out;
  const RailDesc& d = kRails[id];
  // Control 0 marks an id without registers. Ids 35 and 36 do have one, so their enable is
  // reported although the level stays unknown.
  if (d.control == 0) return out;
  const uint8_t ctl = m.reg(d.control);
  out.on = (ctl & 0x80) != 0;
  const int n = ctl & 0x1F;
  switch (d.kind) {
    case Rail::Step25:
      out.known = true;
      // Codes 0 to 31 span 750 to 1525 mV.
      out.mv = 750 + 25 * n;
      break;
    case Rail::Dual: {
      // The enable read above is still returned, but known stays false.
      if (m.bank(d.bank, 2) & 0x04) break;  // range 0: no level
      const bool high = m.bank(d.bank, 4) & 0x01;
      const bool half = m.bank(d.bank, 2) & 0x02;
      out.known = true;
      // Code 11 in the high range with the half step gives 1750 + 1100 + 50 = 2900 mV; code 6 in
      // the low range without it gives 1800 mV.
      out.mv = high ? 1750 + 100 * n + (half ? 50 : 0) : 1500 + 50 * n + (half ? 25 : 0);
      break;
    }
    case Rail::Mixed:
      out.known = true;
      if (m.bank(d.bank, 7) & 0x02) {
        const int c = ctl & 0x3F;
        // The top two bits pick the range and the low six the step: 0x90 is range 2, step 16, so
        // 750 + 200 = 950 mV. The cast drops half millivolts, so step 1 gives 762.
        switch (ctl >> 6) {
          case 1: out.mv = static_cast<int>(375 + 12.5 * c); break;
          case 2: out.mv = static_cast<int>(750 + 12.5 * c); break;
          case 3: out.mv = 1500 + 25 * c; break;
          default: out.known = false; break;
        }
        // In the second mode the code fills the whole byte; the enable is
        // then the mode itself.
        out.on = true;
      } else if (ctl & 0x20) {
        // Code 4 gives 850 mV, or 475 mV when bank 1 selects the lower base.
        out.mv = 25 * n + ((m.bank(d.bank, 1) & 1) ? 375 : 750);
      } else {
        out.mv = 1500 + 50 * n;
      }
      break;
    case Rail::Negative:
      out.known = true;
      // Larger codes go further below zero, down to -3050 mV at 31.
      out.mv = -1500 - 50 * n;
      break;
    case Rail::NoLevel: break;
  }
  return out;
}
