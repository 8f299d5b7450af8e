// GPIO output through the bank table.
#pragma once
#include <stdint.h>

struct GpioBank {
  uint32_t output;
  uint32_t input;
  uint32_t interrupt_control[5];
  uint32_t output_enable;
};

// The bank of GPIO n and its bit mask; nullptr above 164.
const GpioBank* gpio_bank_lookup(uint32_t n, uint32_t* mask);
void gpio_set_output(uint32_t n, uint32_t on);
void gpio_write(uint32_t n, uint32_t on);
