// Opens arbitrary flash contents as a unit store (libFuzzer entry and the
// plain driver that runs it over seeds in CI).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes of flash an input carries after its two control bytes (four
// blocks of 8 KiB); operations follow them.
constexpr size_t UNIT_STORE_FUZZ_FLASH_BYTES = 4 * 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A valid store image with a few units, as the fuzz input's layout wants it.
std::vector<uint8_t> unit_store_fuzz_seed();
// The same store behind all four blocks, then a list of operations.
std::vector<uint8_t> unit_store_fuzz_seed_with_operations();
