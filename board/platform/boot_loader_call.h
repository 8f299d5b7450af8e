// Calls a routine of the boot loader (its security services) by address.
// On the handset the address is called directly; on the host build the
// simulated boot loader serves it. Arguments and result are 32-bit words;
// pointers are passed as bus addresses (bus_addr.h).
#pragma once
#include <stdint.h>

uint32_t boot_loader_call(uint32_t fn_addr, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                          uint32_t a3 = 0, uint32_t a4 = 0);
