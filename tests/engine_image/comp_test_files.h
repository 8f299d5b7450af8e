// Small helpers of the compressed-image tests: text made of numbered words,
// whole files read and written, one zlib deflate stream.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace comp_test {

// `n` bytes of words "wK " (K below 300) drawn from `seed`.
std::vector<uint8_t> words(uint32_t n, uint32_t seed);

void write_file(const std::string& path, const std::vector<uint8_t>& b);
// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// `in` deflated at level 9 by the system zlib with `window_bits` (15 a zlib
// stream, -15 raw deflate, 31 a gzip member).
std::vector<uint8_t> deflate_with(const std::vector<uint8_t>& in, int window_bits);

}  // namespace comp_test
