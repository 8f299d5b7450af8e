// The two RAM areas the update procedure reserves once per run, both aligned
// to the NAND block size; nullptr when the allocation was refused.
#pragma once
#include <stdint.h>

extern uint8_t* image_ram;           // holds one source partition read whole
extern uint32_t image_ram_bytes;     // its usable size
extern uint8_t* engine_ram;          // the engine's 8 MiB
constexpr uint32_t ENGINE_RAM_BYTES = 0x800000;
