// The update package as the reader leaves it in RAM: the decoded header and
// the description of where each part of the image lies.
#pragma once
#include <stdint.h>

#include "board/platform/le_bytes.h"

enum ImageType : uint32_t {
  IT_UA = 0,        // "fota0" / "fota1"
  IT_RECOVERY = 1,  // "ramdump"
  IT_AMSS = 2,      // "amss"
  IT_AMSS_FS = 3,   // "amss_fs"
  IT_DSP = 4,       // "dsp1"
  IT_BOOT = 5,      // "boot"
  IT_EXTERNAL = 6,  // a component without a partition here
};
constexpr uint32_t IMAGE_TYPE_COUNT = 7;

// 36 bytes at the start of "cache", decoded from little-endian.
struct RadioUpdateHeader {
  char magic[16];  // "MSM-RADIO-UPDATE", no NUL of its own
  uint32_t version;
  uint32_t image_size;
  uint32_t flag;
  uint32_t area_size;
  uint32_t layout;
};
constexpr uint32_t RADIO_UPDATE_HEADER_BYTES = 36;

// One 16-byte component entry of the table.
struct RadioUpdateEntry {
  uint32_t image_type;
  uint32_t delta_size;
  uint32_t target_size;
  uint32_t last;
};
constexpr uint32_t RADIO_UPDATE_ENTRY_BYTES = 16;

inline RadioUpdateEntry radio_update_entry(const uint8_t* p) {
  return {get_le32(p), get_le32(p + 4), get_le32(p + 8), get_le32(p + 12)};
}

// Every address points into the one package image in RAM; 0/nullptr when absent.
struct PackageInfo {
  const uint8_t* table;
  uint32_t area_size;
  const uint8_t* component[IMAGE_TYPE_COUNT];  // the entry of each ImageType
  uint32_t pre_xml_size;
  uint32_t version_xml_size;
  const uint8_t* delta[IMAGE_TYPE_COUNT];
  const uint8_t* pre_xml;
  const uint8_t* version_xml;
  uint32_t post_xml_size;      // layout 1: size of the signature
  const uint8_t* post_xml;     // layout 1: the signature
  uint32_t signature_size;     // layout 1: 0
  const uint8_t* signature;    // layout 1: nullptr
  uint32_t start_word;
};
#if defined(FOTA_TARGET_BUILD)
static_assert(sizeof(PackageInfo) == 25 * 4);
#endif

// True when the package has a component of an ImageType from 0 to 5.
inline bool package_has_image_component(const PackageInfo* info) {
  for (uint32_t t = IT_UA; t <= IT_BOOT; ++t)
    if (info->component[t]) return true;
  return false;
}
