// Old/new image pairs for delta tests (the builder's and the engine's), made
// at test time from a fixed seed.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct DeltaFixture {
  std::string name;
  std::vector<uint8_t> old_image, new_image;
  uint32_t sector_size;
};

inline std::vector<uint8_t> fixture_bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 8);
  }
  return v;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t a, size_t b) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(a), v.begin() + static_cast<long>(b));
}

// The fixture family; S is the sector size.
inline std::vector<DeltaFixture> delta_fixtures(uint32_t S = 512) {
  std::vector<DeltaFixture> f;
  auto old = fixture_bytes(8 * S, 1);
  f.push_back({"odd_insertion", old, cat({slice(old, 0, 3 * S + 17), fixture_bytes(37, 2), slice(old, 3 * S + 17, old.size())}), S});
  {
    uint32_t h = 3 * S / 2;
    auto o = fixture_bytes(6 * S, 3);
    f.push_back({"swap_1_5_sectors", o, cat({slice(o, h, 2 * h), slice(o, 0, h), slice(o, 2 * h, o.size())}), S});
  }
  {
    auto n = old;
    for (uint32_t s = 1; s < 8; ++s)
      for (uint32_t i = s * S - 3; i < s * S + 3; i += 2) n[i] = static_cast<uint8_t>(n[i] + 1 + s);
    f.push_back({"diff_across_sectors", old, n, S});
  }
  {
    auto n = old;
    auto lit = fixture_bytes(S + 300, 4);
    std::copy(lit.begin(), lit.end(), n.begin() + 2 * S + 100);
    f.push_back({"literal_region", old, n, S});
  }
  f.push_back({"growth", old, cat({slice(old, 0, 5 * S), fixture_bytes(2 * S + 77, 5), slice(old, 5 * S, old.size()), slice(old, 0, S)}), S});
  f.push_back({"shrinkage", old, cat({slice(old, 0, S + 50), slice(old, 3 * S + 9, old.size())}), S});
  {
    auto o = fixture_bytes(5 * S + 100, 6);
    auto n = cat({slice(o, 0, 2 * S), fixture_bytes(99, 7), slice(o, 2 * S, o.size()), fixture_bytes(134, 8)});
    f.push_back({"partial_last_sector", o, n, S});
  }
  f.push_back({"unrelated", old, fixture_bytes(5 * S + 3, 9), S});
  f.push_back({"identical", old, old, S});
  {
    // Sector 0 moves to the end and everything else one sector up: a long
    // chain in which each sector reads the next one's old bytes.
    auto n = cat({slice(old, S, old.size()), slice(old, 0, S)});
    f.push_back({"rotate_one_sector", old, n, S});
  }
  {
    // Chunks of 1.3 sectors in a shuffled order, a few bytes changed in each:
    // several cycles competing for the one data slot.
    const uint32_t c = 13 * S / 10;
    auto o = fixture_bytes(8 * c, 10);
    std::vector<uint8_t> n;
    for (uint32_t k : {5u, 2u, 7u, 0u, 3u, 6u, 1u, 4u}) {
      auto part = slice(o, k * c, (k + 1) * c);
      part[k * 7 % c] ^= 0x40;
      n.insert(n.end(), part.begin(), part.end());
    }
    f.push_back({"shuffled_chunks", o, n, S});
  }
  return f;
}
