#include "agent/update_procedure.h"

#include "agent/agent_ram.h"
#include "agent/boot_flags.h"
#include "agent/error_end.h"
#include "agent/fatal_error.h"
#include "agent/package_reader.h"
#include "agent/partition_plan.h"
#include "agent/progress_display.h"
#include "agent/signature_check.h"
#include "agent/status_word.h"
#include "agent/update_steps.h"
#include "board/nand/nand_driver.h"
#include "board/platform/bump_alloc.h"
#include "board/unitstore/unit_store.h"

namespace {

PackageInfo g_package;
RadioUpdateHeader g_header;

uint32_t read_status_or(uint32_t fatal_code) {
  uint32_t word = 0;
  if (!unit_store_read_update_status(&word)) fatal_error(fatal_code);
  return word;
}

// A block of `bytes` starting at a multiple of the block size `b` (a power
// of two), carved from a bump block of b + bytes; nullptr when refused.
uint8_t* alloc_block_aligned(uint32_t b, uint32_t bytes) {
  if (bytes > 0xFFFFFFFFu - b) return nullptr;
  auto* raw = static_cast<uint8_t*>(bump_alloc(b + bytes));
  if (!raw) return nullptr;
  const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
  return raw + ((b - (p & (b - 1))) & (b - 1));
}

// The steps before the loop. Answers false when the run ends here.
bool prepare_run() {
  if (!unit_store_open()) fatal_error(FATAL_OPEN);

  uint32_t cancel = 0;
  if (!unit_store_read_update_cancel(&cancel)) fatal_error(FATAL_STATUS_READ_START);
  if ((cancel & 0xFF) == 0xAA) {
    update_state_reset();
    return false;
  }

  if (build_partition_list() != 0) fatal_error(FATAL_PARTITIONS);

  const uint32_t migration = migration_state_read();
  if (migration == MIGRATION_REQUESTED) {
    const int32_t r = migrate_partition_table();
    if (r != MIGRATE_DONE && r != MIGRATE_ALREADY_DONE) fatal_error(FATAL_PARTITIONS);
    if (migration_state_write(r == MIGRATE_ALREADY_DONE ? MIGRATION_FOUND_DONE : MIGRATION_DONE) != 0)
      fatal_error(FATAL_PARTITIONS);
    // Commits the table, the migration state and the flags together.
    boot_flags_write_normal();
    return false;
  }
  if (migration != MIGRATION_NONE && migration != MIGRATION_FOUND_DONE) fatal_error(FATAL_PARTITIONS);

  // Only a status unit that is really absent is created. When the store
  // cannot say, nothing is written: the read below decides, so an update in
  // progress is never replaced by the idle word.
  uint32_t size = 0;
  if (unit_store_probe(UNIT_UPDATE_STATUS, &size) == UNIT_PROBE_ABSENT &&
      !unit_store_write_update_status(STATUS_IDLE))
    fatal_error(FATAL_IDLE_WRITE);

  uint32_t status = read_status_or(FATAL_STATUS_READ_START);

  // An interrupted finish completes without the package.
  if (status_outcome(status) == OUTCOME_RUNNING && status_step(status) == STEP_DONE) return true;

  if (status_outcome(status) == OUTCOME_FATAL) {
    package_parse(&g_package, &g_header);
    end_with_error(status, OUTCOME_FATAL);
  }

  progress_screen_init();

  const uint32_t package_size = package_parse(&g_package, &g_header);
  // A finished update whose last reboot was cut is not turned into a
  // failure by a start that finds its package already erased.
  if (package_size == 0 && status_step(status) == STEP_DONE && status_outcome(status) == OUTCOME_DONE) {
    agent_close();
    return false;
  }
  if (package_size == 0) {
    end_with_error(status, OUTCOME_ERROR);
    agent_close();
    return false;
  }

  // The signature is checked before anything the package says reaches the
  // unit store. A bad one ends the run on the word as it stood. A layout-1
  // package of external components only carries no signature to check.
  if (g_header.layout == 0 || package_has_image_component(&g_package)) {
    if (verify_package_signature(status, &g_package, g_header.layout) != 0) return false;
  }

  const uint32_t start_step = status_step(g_package.start_word);
  if (start_step != STEP_START && start_step != STEP_UPDATE_RECOVERY) fatal_error(FATAL_BAD_START_STEP);

  if (status_outcome(status) != OUTCOME_RUNNING || status_step(status) == STEP_VERIFIED ||
      status_step(status) == STEP_IDLE) {
    status = status_set_ua_slot(g_package.start_word, status_ua_slot(status));
    if (!unit_store_write_update_status(status)) fatal_error(FATAL_ADOPT_WRITE);
    if (status_outcome(status) != OUTCOME_RUNNING) {
      end_with_error(status, status_outcome(status));
      agent_close();
      return false;
    }
  }

  progress_build_table(&g_package);

  const uint32_t ram_bytes = amss_partition_bytes();
  if (ram_bytes == 0) {
    end_with_error(status, OUTCOME_ERROR);
    agent_close();
    return false;
  }
  const uint32_t b = nand_block_size();
  image_ram = alloc_block_aligned(b, ram_bytes);
  image_ram_bytes = image_ram ? ram_bytes : 0;
  engine_ram = alloc_block_aligned(b, ENGINE_RAM_BYTES);

  if (store_src_elf_sizes(status, package_size, &g_package) != 0) {
    end_with_error(status, OUTCOME_ERROR);
    agent_close();
    return false;
  }
  const int32_t carve = carve_image_backup(b + package_size, 4 * b);
  if (carve == -2) {
    end_with_error(status, OUTCOME_NO_SPACE);
    agent_close();
    return false;
  }
  if (carve != 0) {
    agent_close();
    return false;
  }
  restore_bad_blocks(0);
  return true;
}

}  // namespace

void run_update() {
  if (!prepare_run()) return;

  // Each pass acts on the persisted word: a handler persists the next step
  // before it answers, so a cut anywhere resumes at the step that was running.
  for (;;) {
    const uint32_t status = read_status_or(FATAL_STATUS_READ_LOOP);
    const uint32_t step = status_step(status);
    if (step == STEP_IDLE) fatal_error(FATAL_STEP_IDLE);
    if (step == STEP_RESERVED) fatal_error(FATAL_STEP_RESERVED);
    if (step == STEP_DONE) {
      step_finish(status);
      agent_close();
      return;
    }
    const StepHandler handler = update_step_handler(step);
    if (!handler) fatal_error(FATAL_ERROR_END);
    if (handler(status, &g_package) != 0) {
      agent_close();
      return;
    }
  }
}
