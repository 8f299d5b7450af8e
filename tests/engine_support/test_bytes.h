// Byte patterns the engine tests feed to the compressors.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace engine_test {

// Random runs, copies of earlier bytes and zero runs, the same for a seed:
// compresses to a stream whose decoder holds back its last bytes.
std::vector<uint8_t> mixed_bytes(uint32_t seed, size_t n);

}  // namespace engine_test
