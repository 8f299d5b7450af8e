/*
 * Passes register accesses on to the platform layer; a write has cache and write-buffer
 * maintenance on both sides, a read has none.
 */
#include "board/nand/nand_io.h"

#include "board/platform/hw_access.h"

void nand_drain_write_buffer() { cpu_drain_write_buffer(); }
void nand_invalidate_dcache() { cpu_invalidate_dcache(); }

void nand_write_reg(uint32_t value, uint32_t addr) {
  nand_invalidate_dcache();
  nand_drain_write_buffer();
  hw_write_reg(value, addr);
  nand_invalidate_dcache();
  nand_drain_write_buffer();
}

uint32_t nand_read_reg(uint32_t addr) { return hw_read_reg(addr); }
