// The bench's ARM program: icount_arm MODE, in the fixture folder. Prints
// "MODE out_bytes in_bytes"; exit 0 only when the work gave the expected
// bytes.
#include "bench/arm_icount/icount_work.h"
#include "tests/arm/target/check.h"
#include "tests/arm/target/semihost.h"

namespace {

alignas(8) uint8_t g_ram[0x800000];

}  // namespace

void arm_check_run() {
  char mode[16];
  if (!semihost_argument(mode, sizeof(mode))) semihost_exit(2);
  const IcountResult r = icount_run(mode, semihost_read_file, g_ram);
  note("%s %d %d", mode, r.out_bytes, r.in_bytes);
  semihost_exit(r.ok ? 0 : 1);
}
