/*
 * Works out which bytes of the package area are signed and has the security services check them. A
 * good result is remembered for the rest of the run; until then each call sets the services up
 * again.
 */
#include "agent/signature_check.h"

#include "agent/error_end.h"
#include "agent/security_services.h"
#include "agent/status_word.h"

uint32_t package_signature_pending = 0xFFFFFFFF;

int32_t verify_package_signature(uint32_t status, const PackageInfo* info, uint32_t layout) {
  if (package_signature_pending == 0) return 0;

  // Layout 0 signs everything before the signature; layout 1 keeps its
  // signature where layout 0 has the post-XML region and leaves the version
  // XML unsigned.
  const uint8_t* signature;
  uint64_t signature_length, unsigned_tail;
  if (layout == 0) {
    signature = info->signature;
    signature_length = info->signature_size;
    unsigned_tail = info->signature_size;
  } else {
    signature = info->post_xml;
    signature_length = info->post_xml_size;
    unsigned_tail = uint64_t{info->post_xml_size} + info->version_xml_size;
  }
  // An area of 1000 bytes with a tail of 128 has 872 signed bytes. A tail as large as the area
  // gives 0 instead of wrapping, and 0 is refused below.
  const uint64_t signed_length = info->area_size > unsigned_tail ? info->area_size - unsigned_tail : 0;

  if (info->table && signature && signed_length != 0 && signature_length != 0 &&
      security_services_init() == 0 &&
      security_verify_digest(static_cast<uint32_t>(signed_length), info->table,
                             static_cast<uint32_t>(signature_length), signature) == 0) {
    package_signature_pending = 0;
    return 0;
  }
  do_fota_error_end(status, OUTCOME_BAD_SIGNATURE);
  return -1;
}
