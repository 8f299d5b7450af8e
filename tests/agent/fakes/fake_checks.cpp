// Signature and version checks as the package description decides them,
// with the real checks' effects: the error end, the pending word, the reads
// of the handset's version units.
#include "agent/error_end.h"
#include "agent/fatal_error.h"
#include "agent/signature_check.h"
#include "agent/status_word.h"
#include "agent/version_check.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"

uint32_t package_signature_pending = 0xFFFFFFFF;

int32_t verify_package_signature(uint32_t status, const PackageInfo*, uint32_t layout) {
  record_event("signature layout " + std::to_string(layout));
  if (package_signature_pending == 0) return 0;
  if (world().package.signature_good) {
    package_signature_pending = 0;
    return 0;
  }
  do_fota_error_end(status, OUTCOME_BAD_SIGNATURE);
  return -1;
}

int32_t check_versions(const uint8_t*, uint32_t) {
  record_event("check-versions");
  char sw[64] = {}, qsd[64] = {};
  if (!unit_store_read_versions(sw, qsd)) fatal_error(FATAL_VERSION_UNITS);
  return world().package.versions_fit ? 0 : -1;
}
