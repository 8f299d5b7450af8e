// The update status word (unit 2401): bits 8-31 the step code (after a fatal
// stop the fatal code), bits 4-7 the outcome, bit 0 the current agent slot
// (0 "fota0", 1 "fota1"). Bits 1-3 carry no meaning and are kept.
#pragma once
#include <stdint.h>

constexpr uint32_t STATUS_IDLE = 0xFFFFFFFE;

// Step codes; the low byte of each is 0.
constexpr uint32_t STEP_START = 0xFFFFFC00;
constexpr uint32_t STEP_CHECK_VERSION = 0xFFFFF800;
constexpr uint32_t STEP_VERIFY_UA = 0xFFFFF000;
constexpr uint32_t STEP_VERIFY_RECOVERY = 0xFFFFE000;
constexpr uint32_t STEP_VERIFY_AMSS_FS = 0xFFFFC000;
constexpr uint32_t STEP_VERIFY_AMSS = 0xFFFFA000;
constexpr uint32_t STEP_VERIFY_DSP = 0xFFFF8000;
constexpr uint32_t STEP_VERIFY_BOOT = 0xFFFF0000;
constexpr uint32_t STEP_VERIFIED = 0xFFFE0000;
constexpr uint32_t STEP_UPDATE_RECOVERY = 0xFFF80000;
constexpr uint32_t STEP_UPDATE_AMSS_FS = 0xFFF00000;
constexpr uint32_t STEP_UPDATE_AMSS = 0xFFD00000;
constexpr uint32_t STEP_UPDATE_DSP = 0xFFE00000;
constexpr uint32_t STEP_UPDATE_BOOT = 0xFFC00000;
constexpr uint32_t STEP_UPDATE_UA = 0xFF800000;
constexpr uint32_t STEP_DONE = 0xFF000000;
constexpr uint32_t STEP_IDLE = 0xFFFFFF00;
// No name and no handler: meeting it in the loop is fatal.
constexpr uint32_t STEP_RESERVED = 0xFFFFFE00;

// Outcome nibble (bits 4-7).
constexpr uint32_t OUTCOME_RUNNING = 0xF0;
constexpr uint32_t OUTCOME_DONE = 0x00;
constexpr uint32_t OUTCOME_FATAL = 0x10;
constexpr uint32_t OUTCOME_ERROR = 0x20;
constexpr uint32_t OUTCOME_BAD_SIGNATURE = 0x30;
constexpr uint32_t OUTCOME_NO_SPACE = 0x40;
constexpr uint32_t OUTCOME_ENGINE_ERROR = 0x50;
constexpr uint32_t OUTCOME_BAD_VERSION = 0x70;

constexpr uint32_t status_step(uint32_t w) { return w & 0xFFFFFF00u; }
constexpr uint32_t status_outcome(uint32_t w) { return w & 0xF0u; }
constexpr uint32_t status_ua_slot(uint32_t w) { return w & 1u; }
constexpr uint32_t status_low_byte(uint32_t w) { return w & 0xFFu; }
constexpr uint32_t status_set_step(uint32_t w, uint32_t step) { return (step & 0xFFFFFF00u) | (w & 0xFFu); }
constexpr uint32_t status_set_outcome(uint32_t w, uint32_t outcome) { return (w & ~0xF0u) | (outcome & 0xF0u); }
constexpr uint32_t status_set_ua_slot(uint32_t w, uint32_t slot) { return (w & ~1u) | (slot & 1u); }

// The six steps that rewrite flash (one real engine pass each).
constexpr bool step_is_update_family(uint32_t step) {
  switch (step & 0xFFFFFF00u) {
    case STEP_UPDATE_RECOVERY:
    case STEP_UPDATE_AMSS_FS:
    case STEP_UPDATE_AMSS:
    case STEP_UPDATE_DSP:
    case STEP_UPDATE_BOOT:
    case STEP_UPDATE_UA:
      return true;
    default:
      return false;
  }
}
