// GPIO output through the bank table.
#pragma once
#include <stdint.h>

// Register addresses of one bank, in table order.
struct GpioBank {
  uint32_t output;
  uint32_t input;
  uint32_t interrupt_control[5];  // never touched: no interrupts run
  uint32_t output_enable;
};

// The bank of GPIO n and, in *mask, its bit; nullptr (mask untouched) above 164.
const GpioBank* gpio_bank_lookup(uint32_t n, uint32_t* mask);
// Read-modify-write of the bank's output register: set the bit for on != 0,
// clear it for 0. No effect above 164.
void gpio_set_output(uint32_t n, uint32_t on);
// The same operation as gpio_set_output.
void gpio_write(uint32_t n, uint32_t on);
