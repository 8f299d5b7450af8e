// One fuzz input: the bytes of "cache" given to the package reader, and the
// version XML parser over what it found (or over the input as text).
#pragma once
#include <cstddef>
#include <cstdint>

int package_fuzz_one(const uint8_t* data, size_t size);
