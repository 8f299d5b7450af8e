// The simulated board's bus: register accesses dispatched by address to the
// peripheral models, and the RAM regions that bus addresses translate through.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sim/core/sim_device.h"

// Map a device over [base, base + size). The bus owns it until sim_bus_reset.
void sim_bus_map(uint32_t base, uint32_t size, std::unique_ptr<SimDevice> device, std::string name);
// Find the device mapped at addr (nullptr when none).
SimDevice* sim_bus_device_at(uint32_t addr);
template <typename T>
T* sim_bus_find(uint32_t addr) { return dynamic_cast<T*>(sim_bus_device_at(addr)); }

// Register host RAM at a chosen bus address (identity when host == bus).
void sim_bus_add_region(uint32_t bus_base, void* host, uint32_t size, std::string name);
// Drop every device and every region (between tests; a new boot starts clean).
void sim_bus_reset();

// What an unmapped access does: by default it stops the run with a message.
// Tests that probe firmware against a partial board may let reads answer 0.
void sim_bus_set_lenient(bool lenient);

// Routines of the simulated boot loader reached through boot_loader_call.
using SimBootLoaderFn = uint32_t (*)(const uint32_t* args, unsigned count);
void sim_boot_loader_register(uint32_t fn_addr, SimBootLoaderFn fn);

[[noreturn]] void sim_fail(const char* fmt, ...);
