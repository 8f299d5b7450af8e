/*
 * Records how far the two ends of the engine arena have advanced. Each wrapper calls the real
 * routine first and then samples mal_state, so the new allocation is included. Freeing needs no
 * hook, since a mark falls only on reset.
 */
#include "tests/arm/work/arena_peak.h"

#include "engine/installer/mal.h"

namespace {

uint32_t g_low, g_high;

void note() {
  // The low end grows up and the high end down: start 0x1000 with curr_start 0x1400 gives 0x400
  // bytes.
  const uint32_t low = mal_state.curr_start - mal_state.start;
  const uint32_t high = mal_state.finish - mal_state.curr_finish;
  if (low > g_low) g_low = low;
  if (high > g_high) g_high = high;
}

}  // namespace

void arena_peak_reset() { g_low = g_high = 0; }
uint32_t arena_peak_low() { return g_low; }
uint32_t arena_peak_high() { return g_high; }

// The wrapped routines by their linker names: uint32_t is unsigned long
// ("m") on the handset build and unsigned int ("j") on the host.
#if defined(FOTA_TARGET_BUILD)
#define U32_CODE "m"
#else
#define U32_CODE "j"
#endif
// With --wrap the linker sends calls to the __wrap_ symbol, and __real_ reaches the original. The
// labels spell mangled names, so they must follow a change of name or parameter type.
uint32_t real_allocate(uint32_t size) asm("__real__Z12mal_allocate" U32_CODE);
uint32_t real_allocate_from_end(uint32_t size) asm("__real__Z21mal_allocate_from_end" U32_CODE);
uint32_t real_allocate_sub(uint32_t size) asm("__real__Z16mal_allocate_sub" U32_CODE);
uint32_t wrap_allocate(uint32_t size) asm("__wrap__Z12mal_allocate" U32_CODE);
uint32_t wrap_allocate_from_end(uint32_t size) asm("__wrap__Z21mal_allocate_from_end" U32_CODE);
uint32_t wrap_allocate_sub(uint32_t size) asm("__wrap__Z16mal_allocate_sub" U32_CODE);

uint32_t wrap_allocate(uint32_t size) {
  const uint32_t r = real_allocate(size);
  note();
  return r;
}
uint32_t wrap_allocate_from_end(uint32_t size) {
  const uint32_t r = real_allocate_from_end(size);
  note();
  return r;
}
uint32_t wrap_allocate_sub(uint32_t size) {
  const uint32_t r = real_allocate_sub(size);
  note();
  return r;
}
