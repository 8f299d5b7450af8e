#include "agent/update_steps.h"

#include "agent/boot_flags.h"
#include "agent/error_end.h"
#include "agent/fatal_error.h"
#include "agent/package_reader.h"
#include "agent/partition_steps.h"
#include "agent/progress_display.h"
#include "agent/status_word.h"
#include "agent/version_check.h"
#include "board/display/progress_screen.h"
#include "board/unitstore/unit_store.h"
#include "board/platform/le_bytes.h"

namespace {

struct StepEntry {
  uint32_t code;
  StepHandler handler;
  uint32_t next;
};

int32_t step_finish_handler(uint32_t status, const PackageInfo*) { return step_finish(status); }

constexpr StepEntry kSteps[] = {
    {STEP_START, step_start, STEP_CHECK_VERSION},
    {STEP_CHECK_VERSION, step_check_version, STEP_VERIFY_UA},
    {STEP_VERIFY_UA, step_verify_partition, STEP_VERIFY_RECOVERY},
    {STEP_VERIFY_RECOVERY, step_verify_partition, STEP_VERIFY_AMSS_FS},
    {STEP_VERIFY_AMSS_FS, step_verify_partition, STEP_VERIFY_AMSS},
    {STEP_VERIFY_AMSS, step_verify_partition, STEP_VERIFY_DSP},
    {STEP_VERIFY_DSP, step_verify_partition, STEP_VERIFY_BOOT},
    {STEP_VERIFY_BOOT, step_verify_partition, STEP_VERIFIED},
    {STEP_VERIFIED, step_verified, STEP_UPDATE_RECOVERY},
    {STEP_UPDATE_RECOVERY, step_update_partition, STEP_UPDATE_AMSS_FS},
    {STEP_UPDATE_AMSS_FS, step_update_partition, STEP_UPDATE_AMSS},
    {STEP_UPDATE_AMSS, step_update_partition, STEP_UPDATE_DSP},
    {STEP_UPDATE_DSP, step_update_partition, STEP_UPDATE_BOOT},
    {STEP_UPDATE_BOOT, step_update_partition, STEP_UPDATE_UA},
    {STEP_UPDATE_UA, step_update_partition, STEP_DONE},
    {STEP_DONE, step_finish_handler, 0},
};

const StepEntry* find_step(uint32_t step) {
  for (const StepEntry& e : kSteps)
    if (e.code == status_step(step)) return &e;
  return nullptr;
}

}  // namespace

StepHandler update_step_handler(uint32_t step) {
  const StepEntry* e = find_step(step);
  return e ? e->handler : nullptr;
}

uint32_t update_step_next(uint32_t step) {
  const StepEntry* e = find_step(step);
  return e ? e->next : 0;
}

int32_t step_start(uint32_t status, const PackageInfo*) {
  progress_show_step();
  if (!unit_store_write_update_status(status_set_step(status, update_step_next(STEP_START))))
    fatal_error(FATAL_START_WRITE);
  return 0;
}

int32_t step_check_version(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  if (check_versions(info->version_xml, info->version_xml_size) != 0) {
    do_fota_error_end(status, OUTCOME_BAD_VERSION);
    return -1;
  }
  if (!unit_store_write_update_status(status_set_step(status, update_step_next(STEP_CHECK_VERSION))))
    fatal_error(FATAL_CHECK_VERSION_WRITE);
  return 0;
}

int32_t step_verified(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  // A component without a partition here is applied by the software after
  // the reboot: stop with the package kept and the verified mode set.
  if (info->component[IT_EXTERNAL]) {
    boot_flags_update(status);
    return 1;
  }
  if (!unit_store_write_update_status(status_set_step(status, update_step_next(STEP_VERIFIED))))
    fatal_error(FATAL_VERIFIED_WRITE);
  return 0;
}

int32_t step_finish(uint32_t status) {
  progress_show_step();
  if (status_outcome(status) == OUTCOME_FATAL) fatal_error(FATAL_FINISH);
  // Erase, boot flags, then the done word: until the done word is written a
  // cut leaves STEP_DONE running, and the next start finishes again (the
  // erase of an empty cache is harmless). Writing the done word before the
  // flags would let a cut there end the next start on a missing package.
  if (package_erase() != 0) fatal_error(FATAL_FINISH);
  const bool running = status_outcome(status) == OUTCOME_RUNNING;
  const uint32_t word = running ? status_set_outcome(status, OUTCOME_DONE) : status;
  boot_flags_update(word);
  if (running && !unit_store_write_update_status(word)) fatal_error(FATAL_FINISH_WRITE);
  return 1;
}

void agent_close() {
  if (!unit_store_close()) fatal_error(FATAL_CLOSE);
  ui_finish();
}

int32_t engine_error_store(uint32_t error) {
  uint8_t bytes[4];
  put_le32(bytes, error);
  if (!unit_store_write(UNIT_ENGINE_ERROR, bytes, sizeof bytes)) return -1;
  return unit_store_commit() ? 0 : -1;
}
