// Host backend of the register layer: every access goes to the simulated bus.
#include "board/platform/boot_loader_call.h"
#include "board/platform/bus_addr.h"
#include "board/platform/hw_access.h"
#include "board/platform/host/host_bus.h"

uint32_t hw_read_reg(uint32_t addr) { return sim_bus_read(addr, 4); }
void hw_write_reg(uint32_t value, uint32_t addr) { sim_bus_write(addr, value, 4); }
uint16_t hw_read_reg16(uint32_t addr) { return static_cast<uint16_t>(sim_bus_read(addr, 2)); }
void hw_write_reg16(uint16_t value, uint32_t addr) { sim_bus_write(addr, value, 2); }
uint8_t hw_read_reg8(uint32_t addr) { return static_cast<uint8_t>(sim_bus_read(addr, 1)); }
void hw_write_reg8(uint8_t value, uint32_t addr) { sim_bus_write(addr, value, 1); }

// The simulated core has no cache; maintenance has nothing to do.
void cpu_invalidate_dcache() {}
void cpu_drain_write_buffer() {}

uint32_t bus_addr(const void* ptr) { return sim_bus_addr_of(ptr); }
void* bus_ptr(uint32_t addr) { return sim_bus_ptr_of(addr); }
void bus_region_register(void* ptr, uint32_t size) { sim_bus_region_register(ptr, size); }

uint32_t boot_loader_call(uint32_t fn_addr, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                          uint32_t a4) {
  const uint32_t args[5] = {a0, a1, a2, a3, a4};
  return sim_boot_loader_call(fn_addr, args, 5);
}
