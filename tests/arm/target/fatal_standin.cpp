// The agent's fatal path in the ARM programs: prints the code and ends the
// program with status 3, so a run that reaches it fails.
#include "agent/fatal_hooks.h"
#include "tests/arm/target/semihost.h"

void fatal_error(uint32_t code) {
  char line[] = "fatal_error 0x00000000\n";
  for (int i = 0; i < 8; i++) line[14 + i] = "0123456789abcdef"[(code >> (28 - 4 * i)) & 0xF];
  semihost_write(line);
  semihost_exit(3);
}
