#include "board/display/display_board.h"

namespace {
constexpr uint32_t kIterationsPerMs = 96000;
}

// One millisecond per spin keeps the count within 32 bits for any ms.
void delay_ms_calibrated(uint32_t ms) {
  for (uint32_t i = 0; i < ms; i++) calibrated_spin(kIterationsPerMs);
}
