#include "agent/error_end.h"

#include "agent/boot_flags.h"
#include "agent/fatal_error.h"
#include "agent/package_reader.h"
#include "agent/status_word.h"
#include "board/platform/console_log.h"
#include "board/unitstore/unit_store.h"

int32_t do_fota_error_end(uint32_t status, uint32_t kind) {
  LOG("do_fota_error_end\n");
  // The update family has begun rewriting flash: no orderly way back.
  if (kind == OUTCOME_FATAL || step_is_update_family(status)) fatal_error(FATAL_ERROR_END);

  // Outcome, boot flags, then the erase: until the package is gone a cut
  // makes the next start adopt it again and end on the same error; erasing
  // first would let a cut there turn the recorded outcome into a general
  // failure for want of a package.
  const uint32_t word = status_set_outcome(status, kind);
  if (!unit_store_write_update_status(word)) fatal_error(FATAL_ERROR_END_WRITE);
  const int32_t result = boot_flags_update(word);
  if (package_erase() != 0) fatal_error(FATAL_ERROR_END);
  return result;
}

int32_t end_with_error(uint32_t status, uint32_t kind) {
  if (step_is_update_family(status)) fatal_error(FATAL_END_KIND);
  switch (kind) {
    case OUTCOME_ERROR:
    case OUTCOME_BAD_SIGNATURE:
    case OUTCOME_NO_SPACE:
    case OUTCOME_ENGINE_ERROR:
    case OUTCOME_BAD_VERSION:
      return do_fota_error_end(status, kind);
    case OUTCOME_DONE:
    case OUTCOME_FATAL:
      fatal_error(FATAL_END_KIND);
    default:
      fatal_error(FATAL_END_BAD_KIND);
  }
}
