// Entry points of the simulated board that the host backend of the register
// layer calls. Implemented by sim/core; declared here so firmware sources
// include no simulator header.
#pragma once
#include <stdint.h>

extern "C" {
uint32_t sim_bus_read(uint32_t addr, unsigned bytes);
void sim_bus_write(uint32_t addr, uint32_t value, unsigned bytes);
uint32_t sim_bus_addr_of(const void* ptr);
void* sim_bus_ptr_of(uint32_t addr);
void sim_bus_region_register(void* ptr, uint32_t size);
uint32_t sim_boot_loader_call(uint32_t fn_addr, const uint32_t* args, unsigned count);
}
