// Platform calls the display stack makes, for unit tests: GPIO output by
// the board's bank table (the panel reset's bank only). The busy waits come
// from tests/support.
#include "board/platform/gpio.h"
#include "board/platform/hw_access.h"

void gpio_write(uint32_t n, uint32_t on) {
  if (n < 153 || n > 164) return;
  const uint32_t reg = 0xABC00214;
  const uint32_t bit = 1u << (n - 153);
  const uint32_t v = hw_read_reg(reg);
  hw_write_reg(on ? (v | bit) : (v & ~bit), reg);
}
void gpio_set_output(uint32_t n, uint32_t on) { gpio_write(n, on); }
