/*
 * Builds repeatable test data by appending runs of up to 3000 bytes, then cutting to length.
 */
#include "tests/engine_support/test_bytes.h"

#include <random>

namespace engine_test {

std::vector<uint8_t> mixed_bytes(uint32_t seed, size_t n) {
  std::mt19937 g(seed);
  std::vector<uint8_t> d;
  while (d.size() < n) {
    const uint32_t kind = g() % 3;
    const size_t len = 1 + g() % 3000;
    // Early runs are forced to be random, so a copy always has earlier bytes to draw from.
    if (kind == 0 || d.size() < 10) {
      for (size_t i = 0; i < len; i++) d.push_back(static_cast<uint8_t>(g()));
    } else if (kind == 1) {
      const size_t from = g() % d.size(), span = d.size() - from;
      for (size_t i = 0; i < len; i++) d.push_back(d[from + i % span]);
    } else {
      d.insert(d.end(), len, 0);
    }
  }
  d.resize(n);
  return d;
}

}  // namespace engine_test
