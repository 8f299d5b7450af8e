// The partition steps over the step table: each verification or update
// advances to the next step as the real handlers do, and fails the way they
// do when the step faults name its ImageType.
#include "agent/agent_ram.h"
#include "agent/error_end.h"
#include "agent/fatal_error.h"
#include "agent/partition_steps.h"
#include "agent/progress_display.h"
#include "agent/status_word.h"
#include "agent/update_steps.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"

namespace {

// The verify and update steps of one image give the same type, so callers must tell the two
// families apart with step_is_update_family.
int image_type_of(uint32_t step) {
  switch (status_step(step)) {
    case STEP_VERIFY_UA: case STEP_UPDATE_UA: return IT_UA;
    case STEP_VERIFY_RECOVERY: case STEP_UPDATE_RECOVERY: return IT_RECOVERY;
    case STEP_VERIFY_AMSS_FS: case STEP_UPDATE_AMSS_FS: return IT_AMSS_FS;
    case STEP_VERIFY_AMSS: case STEP_UPDATE_AMSS: return IT_AMSS;
    case STEP_VERIFY_DSP: case STEP_UPDATE_DSP: return IT_DSP;
    case STEP_VERIFY_BOOT: case STEP_UPDATE_BOOT: return IT_BOOT;
    default: return -1;
  }
}

void event(const char* kind, uint32_t status) {
  char text[48];
  std::snprintf(text, sizeof text, "%s 0x%08x", kind, status_step(status));
  record_event(text);
}

}  // namespace

// Bad steps, missing RAM and engine failures go through do_fota_error_end and return -1; only a
// failed status write is fatal. step_update_partition instead treats its failures as fatal.
int32_t step_verify_partition(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  const int type = image_type_of(status);
  if (type < 0 || step_is_update_family(status)) {
    do_fota_error_end(status, OUTCOME_ERROR);
    return -1;
  }
  if (!image_ram || !engine_ram) {
    do_fota_error_end(status, OUTCOME_ERROR);
    return -1;
  }
  // Without a delta there is no event and no injected failure, yet the status still advances.
  if (info->delta[type]) {
    event("verify", status);
    // The areas the procedure reserved: block-aligned, the buffer as large as
    // the plan asked for.
    const bool aligned = reinterpret_cast<uintptr_t>(image_ram) % 0x20000 == 0 &&
                         reinterpret_cast<uintptr_t>(engine_ram) % 0x20000 == 0;
    // With both areas on 128 KiB boundaries and image_ram_bytes at 262144, the event reads "ram
    // aligned 262144".
    record_event(std::string("ram ") + (aligned ? "aligned " : "unaligned ") + std::to_string(image_ram_bytes));
    if (world().steps.verify_fail_type == type) {
      engine_error_store(0x80010001);
      do_fota_error_end(status, OUTCOME_ENGINE_ERROR);
      return -1;
    }
  }
  // The step advances last, so a boot that ends earlier in this function has not stored the next
  // step.
  if (!unit_store_write_update_status(status_set_step(status, update_step_next(status))))
    fatal_error(FATAL_VERIFY_WRITE);
  return 0;
}

int32_t step_update_partition(uint32_t status, const PackageInfo* info) {
  progress_show_step();
  const int type = image_type_of(status);
  if (type < 0 || !step_is_update_family(status)) fatal_error(FATAL_UPDATE_BAD_STEP);
  if (!image_ram || !engine_ram) fatal_error(FATAL_UPDATE_NO_RAM);
  uint32_t next = status_set_step(status, update_step_next(status));
  if (info->delta[type]) {
    event("update", status);
    if (world().steps.update_fail_type == type) {
      engine_error_store(0x80010002);
      // fatal_error does not return, so a failed update never reaches the status write below.
      fatal_error(FATAL_UPDATE_ENGINE);
    }
    // Flips bit 0 of the word about to be stored, and only when a delta was present: a last byte
    // of 0xF0 becomes 0xF1, and 0xF1 becomes 0xF0.
    if (type == IT_UA) next ^= 1;
  }
  if (!unit_store_write_update_status(next)) fatal_error(FATAL_UPDATE_WRITE);
  return 0;
}

uint32_t engine_run(PortContext*) { return 0; }
uint32_t engine_run_verify(PortContext*) { return 0; }
