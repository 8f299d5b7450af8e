// A minimal ELF image for the source-size pass: one program header whose
// segment ends at `file_size`; every other byte is `fill`.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<uint8_t> single_segment_elf(uint32_t file_size, uint8_t fill) {
  std::vector<uint8_t> b(file_size, fill);
  const uint8_t head[] = {0x7F, 'E', 'L', 'F'};
  std::memcpy(b.data(), head, 4);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(28, 52, 4);   // program header table offset
  put(42, 32, 2);   // entry size
  put(44, 1, 2);    // one entry
  put(52 + 4, 0, 4);
  put(52 + 16, file_size, 4);
  return b;
}
