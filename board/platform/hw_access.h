// Register access: the only way firmware reaches a device register.
//
// On the handset these are volatile accesses; a write is wrapped in a data
// cache invalidate and a write-buffer drain before and after the store, so it
// reaches the device in program order. On the host build they are calls into
// the simulated board's bus, which hands them to the model at that address.
#pragma once
#include <stdint.h>

uint32_t hw_read_reg(uint32_t addr);
void hw_write_reg(uint32_t value, uint32_t addr);

uint16_t hw_read_reg16(uint32_t addr);
void hw_write_reg16(uint16_t value, uint32_t addr);

uint8_t hw_read_reg8(uint32_t addr);
void hw_write_reg8(uint8_t value, uint32_t addr);

// Invalidate the whole data cache (CP15 c7, c6, 0).
void cpu_invalidate_dcache();
// Drain the write buffer (CP15 c7, c10, 4).
void cpu_drain_write_buffer();
