// Platform calls the display stack makes, for unit tests: GPIO output by
// the board's bank table (the panel reset's bank only) and busy waits on the
// virtual clock.
#include "board/platform/delay.h"
#include "board/platform/gpio.h"
#include "board/platform/hw_access.h"
#include "sim/core/sim_clock.h"

void gpio_write(uint32_t n, uint32_t on) {
  if (n < 153 || n > 164) return;
  const uint32_t reg = 0xABC00214;
  const uint32_t bit = 1u << (n - 153);
  const uint32_t v = hw_read_reg(reg);
  hw_write_reg(on ? (v | bit) : (v & ~bit), reg);
}
void gpio_set_output(uint32_t n, uint32_t on) { gpio_write(n, on); }
void delay_us(uint32_t us) { sim_advance_ns(static_cast<uint64_t>(us) * 1000); }
void delay_ms(uint32_t ms) { sim_advance_ns(static_cast<uint64_t>(ms) * 1000000); }
