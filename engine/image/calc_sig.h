// The engine's signature: the reflected CRC-32 of IEEE 802.3 (the same value
// as zlib's crc32), continuable: calc_sig(calc_sig(0, a), b) == calc_sig(0, a+b).
#pragma once
#include <stdint.h>

uint32_t calc_sig(uint32_t previous, const void* data, uint32_t length);
