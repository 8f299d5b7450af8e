// The agent's fatal path in the ARM check programs: prints the code and
// ends the program with status 3, so a run that reaches it fails.
#include "agent/fatal_hooks.h"
#include "tests/arm/target/check.h"
#include "tests/arm/target/semihost.h"

void fatal_error(uint32_t code) {
  note("fatal_error 0x%x", code);
  semihost_exit(3);
}
