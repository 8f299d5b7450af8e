// The display's own pin set-up over the GPIO registers, with its bank split.
#include "board/display/display.h"
#include "board/display/display_board.h"
#include "board/display/display_regs.h"
#include "board/platform/hw_access.h"

namespace {

struct ConfigureBank {
  uint16_t first, last;
  uint32_t output, output_enable;
};

constexpr ConfigureBank kBanks[] = {
    {0, 15, 0xABC00000, 0xABC00010},    {44, 67, 0xABC00004, 0xABC00014},   {68, 94, 0xABC00008, 0xABC00018},
    {95, 106, 0xABC0000C, 0xABC0001C},  {107, 133, 0xABC00050, 0xABC00054}, {134, 150, 0xABC000C4, 0xABC000C8},
    {151, 181, 0xABC00214, 0xABC00218},
};

// The panel's reset line is GPIO 157 on bit 4 of its output register, where
// the board's GPIO table places it; this split would say bit 6.
constexpr int32_t kPanelResetPin = 157;
constexpr uint32_t kPanelResetBit = 4;

void read_modify_write(uint32_t reg, uint32_t mask, bool set) {
  const uint32_t v = hw_read_reg(reg);
  hw_write_reg(set ? (v | mask) : (v & ~mask), reg);
}

}  // namespace

void gpio_configure(int32_t n, int32_t output_enable, int32_t function, int32_t output_value) {
  const ConfigureBank* bank = nullptr;
  for (const ConfigureBank& b : kBanks)
    if (n >= b.first && n <= b.last) bank = &b;
  if (bank == nullptr) return;
  const uint32_t bit = n == kPanelResetPin ? kPanelResetBit : static_cast<uint32_t>(n - bank->first);
  const uint32_t mask = 1u << bit;
  if (output_value != -1) read_modify_write(bank->output, mask, output_value != 0);
  if (output_enable != -1) read_modify_write(bank->output_enable, mask, output_enable != 0);
  if (function >= 0) {
    hw_write_reg(static_cast<uint32_t>(n), GPIO_FUNC_SELECT);
    hw_write_reg((static_cast<uint32_t>(function) * 4) & 0x3C, GPIO_FUNC);
  }
}

void board_pre_reset_gpio() {
  const uint32_t bit = 1u << 13;  // GPIO 29
  hw_write_reg(hw_read_reg(GPIO_BANK1_OUT) & ~bit, GPIO_BANK1_OUT);
  hw_write_reg(hw_read_reg(GPIO_BANK1_OE) | bit, GPIO_BANK1_OE);
  hw_write_reg(29, GPIO_BANK1_SELECT);
  hw_write_reg(0, GPIO_BANK1_FUNC);
}
