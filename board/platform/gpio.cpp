/*
 * Turns a GPIO number into a bank and a bit through a table of first numbers, then changes that
 * bit in the bank's output register.
 */
#include "board/platform/gpio.h"

#include "board/platform/gpio_regs.h"
#include "board/platform/hw_access.h"

const GpioBank* gpio_bank_lookup(uint32_t n, uint32_t* mask) {
  // Rejecting large numbers first keeps the bank walk inside its table.
  if (n > GPIO_LAST) return nullptr;
  uint32_t bank = 0;
  while (n >= GPIO_BANK_FIRST[bank + 1]) bank++;
  *mask = 1u << (n - GPIO_BANK_FIRST[bank]);
  return &GPIO_BANK_TABLE[bank];
}

void gpio_set_output(uint32_t n, uint32_t on) {
  uint32_t mask = 0;
  const GpioBank* bank = gpio_bank_lookup(n, &mask);
  if (!bank) return;
  uint32_t value = hw_read_reg(bank->output);
  value = on ? (value | mask) : (value & ~mask);
  hw_write_reg(value, bank->output);
}

void gpio_write(uint32_t n, uint32_t on) { gpio_set_output(n, on); }
