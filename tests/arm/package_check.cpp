// The package reader and SHA-1 on the ARM core: packages that fotapack
// built on the host (both signature layouts, and one the reader refuses)
// load into the high bump window with the host's description and digest.
#include "tests/arm/target/check.h"
#include "tests/arm/work/cases.h"
#include "tests/arm/work/package_work.h"

// The high bump window at its handset address (check.ld places it).
__attribute__((section(".bump_high"))) uint8_t g_bump_high[1 << 20];

namespace {

uint8_t g_pkg[64 * 1024];
uint8_t g_want[PACKAGE_DESCRIPTION_BYTES], g_got[PACKAGE_DESCRIPTION_BYTES];

}  // namespace

void arm_check_run() {
  for (uint32_t i = 0; i < PACKAGE_CASE_COUNT; i++) {
    char path[32] = "package_0.bin";
    path[8] = static_cast<char>('0' + i);
    const int32_t n = load_fixture(path, g_pkg, sizeof(g_pkg));
    char expect[32] = "package_0.expect";
    expect[8] = static_cast<char>('0' + i);
    if (n < 0 || load_fixture(expect, g_want, sizeof(g_want)) != sizeof(g_want)) continue;
    const uint32_t size = package_work_describe(g_pkg, static_cast<uint32_t>(n), g_got);
    check((size != 0) == PACKAGE_CASES_LOAD[i], "%s: load answered %d", path, size);
    check_bytes(g_got, g_want, sizeof(g_want), path);
  }
}
