#include "tools/fota_apply/arena_scan.h"

namespace {

// What the installer's RAM test writes over the free arena before the
// image core runs.
constexpr uint32_t RAM_TEST_FILL = 1234;
constexpr uint32_t RAM_TEST_FIRST = 4321;

}  // namespace

void arena_fill(uint32_t* words, size_t count, uint32_t fill) {
  for (size_t i = 0; i < count; i++) words[i] = fill;
}

uint32_t arena_high_water(const uint32_t* words, size_t count, uint32_t fill) {
  size_t longest = 0, run = 0;
  for (size_t i = 0; i < count; i++) {
    const uint32_t w = words[i];
    if (w == fill || w == RAM_TEST_FILL || w == RAM_TEST_FIRST) {
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  return static_cast<uint32_t>((count - longest) * 4);
}
