// The image's C run-time stand-ins on the ARM core: the byte routines
// against a plain reference, then (argument "heap" or "stack") an
// allocation or a smashed stack, which must end on the fatal path with its
// code. Built with -fstack-protector-explicit: fill_local is guarded.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "tests/arm/target/check.h"
#include "tests/arm/target/semihost.h"

namespace {

uint8_t g_a[300], g_b[300], g_ref[300];

void byte_routine_checks() {
  for (uint32_t i = 0; i < sizeof(g_a); i++) g_a[i] = static_cast<uint8_t>(i * 7 + 1);
  // Every alignment and length pair the word paths split on.
  for (uint32_t s = 0; s < 4; s++)
    for (uint32_t d = 0; d < 4; d++)
      for (uint32_t n = 0; n < 40; n += 3) {
        volatile size_t len = n;  // keeps the calls out of the compiler's hands
        for (uint32_t i = 0; i < sizeof(g_b); i++) g_b[i] = g_ref[i] = 0xEE;
        for (uint32_t i = 0; i < n; i++) g_ref[d + i] = g_a[s + i];
        memcpy(g_b + d, g_a + s, len);
        check(memcmp(g_b, g_ref, sizeof(g_b)) == 0, "memcpy src+%d dst+%d len %d", s, d, n);
        memset(g_b + d, 0x5C, len);
        for (uint32_t i = 0; i < n; i++) g_ref[d + i] = 0x5C;
        check(memcmp(g_b, g_ref, sizeof(g_b)) == 0, "memset dst+%d len %d", d, n);
      }
  // Overlapping moves both ways.
  for (uint32_t i = 0; i < 64; i++) g_b[i] = g_ref[i] = static_cast<uint8_t>(i);
  volatile size_t len = 40;
  memmove(g_b + 5, g_b, len);
  for (uint32_t i = 40; i-- > 0;) g_ref[i + 5] = g_ref[i];
  check(memcmp(g_b, g_ref, 64) == 0, "memmove up");
  memmove(g_b, g_b + 9, len);
  for (uint32_t i = 0; i < 40; i++) g_ref[i] = g_ref[i + 9];
  check(memcmp(g_b, g_ref, 64) == 0, "memmove down");
  const uint8_t x[3] = {1, 2, 3}, y[3] = {1, 2, 4};
  check(memcmp(x, y, 3) < 0 && memcmp(y, x, 3) > 0 && memcmp(x, y, 2) == 0, "memcmp order");
  check(strlen("") == 0 && strlen("handset") == 7, "strlen");
  check(strcmp("abc", "abd") < 0 && strcmp("abd", "abc") > 0 && strcmp("ab", "ab") == 0 && strcmp("a", "ab") < 0,
        "strcmp");
}

// Writes `n` bytes into a 16-byte local: past 16 the guard is overwritten.
__attribute__((noinline, stack_protect)) void fill_local(uint32_t n) {
  uint8_t local[16];
  volatile uint8_t* p = local;  // every store happens, past the end too
  for (uint32_t i = 0; i < n; i++) p[i] = 0x41;
}

}  // namespace

void arm_check_run() {
  byte_routine_checks();
  volatile uint32_t inside = 16, beyond = 40;
  fill_local(inside);  // within the buffer: no fatal path
  char mode[16] = {};
  if (!semihost_argument(mode, sizeof(mode))) return;
  note("runtime stand-ins: %s", mode);
  if (mode[0] == 'h') {
    volatile size_t n = 64;
    void* p = malloc(n);
    check(false, "malloc returned %p", p);
  } else if (mode[0] == 's') {
    fill_local(beyond);
    check(false, "a smashed stack went unnoticed");
  }
}
