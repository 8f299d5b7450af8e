// The agent's fatal path for engine tests: reports the code and aborts, so
// a death test sees which fatal code stopped the run.
#include <cstdio>
#include <cstdlib>

#include "agent/fatal_hooks.h"

void fatal_error(uint32_t code) {
  std::fprintf(stderr, "fatal_error 0x%06x\n", code);
  std::abort();
}
