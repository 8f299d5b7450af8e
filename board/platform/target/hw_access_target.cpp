// Handset backend of the register layer.
#include "board/platform/boot_loader_call.h"
#include "board/platform/bus_addr.h"
#include "board/platform/hw_access.h"

void cpu_invalidate_dcache() {
  // The memory clobber stops the compiler from moving loads and stores across this instruction,
  // which would defeat its place in the sequence.
  asm volatile("mcr p15, 0, %0, c7, c6, 0" ::"r"(0) : "memory");
}

void cpu_drain_write_buffer() {
  asm volatile("mcr p15, 0, %0, c7, c10, 4" ::"r"(0) : "memory");
}

// The data cache is write-through, so invalidating it around a device store
// loses nothing; draining makes the store leave the core before the next one.
static inline void barrier_before_store() {
  cpu_invalidate_dcache();
  cpu_drain_write_buffer();
}

// Volatile makes each call a real load, so a loop polling a status register sees it change.
uint32_t hw_read_reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
uint16_t hw_read_reg16(uint32_t addr) { return *reinterpret_cast<volatile uint16_t*>(addr); }
uint8_t hw_read_reg8(uint32_t addr) { return *reinterpret_cast<volatile uint8_t*>(addr); }

void hw_write_reg(uint32_t value, uint32_t addr) {
  barrier_before_store();
  *reinterpret_cast<volatile uint32_t*>(addr) = value;
  // This second pass pushes the store out before the function returns; without it the value could
  // still sit in the write buffer while the caller starts a delay.
  barrier_before_store();
}

void hw_write_reg16(uint16_t value, uint32_t addr) {
  barrier_before_store();
  *reinterpret_cast<volatile uint16_t*>(addr) = value;
  barrier_before_store();
}

void hw_write_reg8(uint8_t value, uint32_t addr) {
  barrier_before_store();
  *reinterpret_cast<volatile uint8_t*>(addr) = value;
  barrier_before_store();
}

// Here a pointer and its bus address are the same number, so both conversions are casts and there
// is no region to record.
uint32_t bus_addr(const void* ptr) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)); }
void* bus_ptr(uint32_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }
void bus_region_register(void*, uint32_t) {}

uint32_t boot_loader_call(uint32_t fn_addr, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                          uint32_t a4) {
  using Fn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  // Under the ARM calling standard a0 to a3 travel in registers and a4 on the stack.
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(fn_addr))(a0, a1, a2, a3, a4);
}
