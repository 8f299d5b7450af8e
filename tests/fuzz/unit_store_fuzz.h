// Opens arbitrary flash contents as a unit store (libFuzzer entry and the
// plain driver that runs it over seeds in CI).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A valid store image with a few units, as the fuzz input's layout wants it.
std::vector<uint8_t> unit_store_fuzz_seed();
