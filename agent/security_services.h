// The boot loader's security services, found through its record list and
// reached only through boot_loader_call. The agent holds no key.
#pragma once
#include <stdint.h>

// 0 when the services were found and set up (the agent's allocation
// routines lent to them), 1 when not.
int32_t security_services_init();
// 1 when no services are set up; otherwise the verify routine's answer (0
// good) for the SHA-1 digest of `length` bytes at `data`.
uint32_t security_verify_digest(uint32_t length, const uint8_t* data, uint32_t signature_length,
                                const uint8_t* signature);

// The allocation routines lent to the boot loader. agent_alloc takes from
// the main bump window and records the block's size, so agent_realloc can
// copy exactly the old contents; a block it does not know is refused
// (nullptr, the block untouched).
void* agent_alloc(uint32_t size);
void* agent_realloc(void* pointer, uint32_t size);
