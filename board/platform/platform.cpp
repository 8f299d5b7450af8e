#include "board/platform/platform.h"

#include "board/display/display.h"
#include "board/nand/raw_partition.h"
#include "board/platform/hw_access.h"
#include "board/platform/memory_map.h"
#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"

uint32_t platform_ready = 0;

namespace {

// Registered in this order when the table is empty; an empty name ends the list.
constexpr RawPartition DEFAULT_RAW_PARTITIONS[] = {
    {"k7_boot", 0, 1, ECC_LAYOUT_BOOT, 2048},
    {"kv", 8, 8, ECC_LAYOUT_BOOT, 2048},
    {"", 0, 0, 0, 0},
};

// An empty endless loop may be assumed to end; the barrier keeps it a spin.
[[noreturn]] void spin_forever() {
  for (;;) asm volatile("" ::: "memory");
}

[[noreturn]] void reset_forever() {
  for (;;) hw_write_reg(1, RESET_REGISTER);
}

void write_restart_words(uint32_t reason) {
  hw_write_reg(RESTART_MAGIC, RESTART_MAGIC_ADDR);
  hw_write_reg(reason, RESTART_REASON_ADDR);
}

}  // namespace

int32_t platform_init() {
  if (raw_partition_count() == 0)
    for (const RawPartition* p = DEFAULT_RAW_PARTITIONS; p->name[0] != '\0'; p++) raw_partition_add(p);
  dal_env_init(0);
  const int32_t status = pmic_init();
  if (status == 0) platform_ready = 1;
  return status;
}

void reboot_with_reason(uint32_t kind) {
  const uint32_t reason = REBOOT_REASON_NORMAL;
  if (platform_ready == 0) {
    // The PMIC never came up: leave it alone, one reset write.
    write_restart_words(reason);
    hw_write_reg(1, RESET_REGISTER);
    spin_forever();
  }
  // Both reset-control bits are set before the restart words are written.
  pmic_stub_ok();
  pmic_reset_ctl2_set(1);
  pmic_reset_ctl_set(1);
  write_restart_words(reason);
  board_pre_reset_gpio();
  reset_forever();
}

void hard_reset() {
  pmic_stub_ok();
  pmic_reset_ctl2_set(0);
  pmic_reset_ctl_set(0);
  pmic_reset_hook();
  pmic_stub_ok();
  board_pre_reset_gpio();
  reset_forever();
}
