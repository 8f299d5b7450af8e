// The chipset's I2C controller and the backlight controller behind it.
// Every wait is bounded; each routine answers 0 or -1.
#pragma once
#include <stdint.h>

constexpr uint8_t BACKLIGHT_I2C_ADDRESS = 0x80;

// Once: pins 70 and 71, the clock, the controller settings.
void i2c_init();
// 0 when the write buffer has room (within 100 waits of 20 ms), else -1.
int32_t i2c_wait_ready();
// 0 when the bus is free, -1 after nine re-initialisations.
int32_t i2c_recover();
// One register write to the device at the address byte.
int32_t i2c_write(uint8_t address, uint8_t reg, uint8_t value);
// Registers 0x56 and 0x57 = 0.
int32_t backlight_off();
// 0 writes register 0x09 = 0 only; any other level programs the controller
// and sets the level, capped at 128.
int32_t backlight_set(uint32_t level);
