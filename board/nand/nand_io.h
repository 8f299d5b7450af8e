// The NAND driver's register access: every write between a data cache
// invalidate and a write-buffer drain, before and after the store.
#pragma once
#include <stdint.h>

void nand_drain_write_buffer();
void nand_invalidate_dcache();
void nand_write_reg(uint32_t value, uint32_t addr);
uint32_t nand_read_reg(uint32_t addr);
