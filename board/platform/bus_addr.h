// 32-bit bus addresses of RAM that devices (data mover, MDDI host) or the
// boot loader read and write.
//
// On the handset a bus address is the pointer itself. On the host build the
// simulator translates through the RAM regions it knows (the DMA section, the
// bump windows, the boot loader area, and blocks registered below); a pointer
// outside every region stops the run, so a DMA buffer on the stack shows.
#pragma once
#include <stdint.h>

uint32_t bus_addr(const void* ptr);
void* bus_ptr(uint32_t addr);

// Declare a static RAM block that a device reads or writes. No effect on the
// handset; on the host the block gets a bus address.
void bus_region_register(void* ptr, uint32_t size);
