/*
 * Hands one input to radio_update_load through a read callback and aborts if a part it reports
 * lies outside the loaded image. The version text is then parsed, and an unterminated result
 * aborts as well. The callback has no context argument, so package_fuzz_one puts the input into
 * globals before loading, and two calls must not overlap.
 */
#include "tests/fuzz/package_fuzz_body.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/package_reader.h"
#include "agent/version_check.h"
#include "tests/agent/agent_world.h"

namespace {

const uint8_t* g_data;
size_t g_size;

// Reads from the start of the input, as the cache read does from flash.
int32_t read_input(void* buffer, uint32_t n) {
  if (n > g_size) return -1;
  std::memcpy(buffer, g_data, n);
  return 0;
}

void check_inside(const uint8_t* image, uint32_t size, const uint8_t* p, uint64_t n) {
  if (!p) return;
  // Checked in this order, the difference is not negative, and the 64-bit sum does not wrap for
  // 32-bit sizes.
  if (p < image || static_cast<uint64_t>(p - image) + n > size) std::abort();
}

void parse_text(const uint8_t* p, size_t n) {
  std::vector<char> text(p, p + n);
  text.push_back(0);
  char sw[VERSION_TEXT_BYTES], qsd[VERSION_TEXT_BYTES];
  if (parse_version_xml(text.data(), sw, qsd) == 0 && (sw[VERSION_TEXT_BYTES - 1] || qsd[VERSION_TEXT_BYTES - 1]))
    std::abort();
}

}  // namespace

int package_fuzz_one(const uint8_t* data, size_t size) {
  fakes_reset();  // fresh bump windows
  g_data = data;
  g_size = size;
  RadioUpdateHeader header;
  PackageInfo info;
  const uint8_t* image = nullptr;
  const uint32_t n = radio_update_load(&header, &info, &image, read_input);
  if (n) {
    for (uint32_t t = 0; t < IMAGE_TYPE_COUNT; ++t) {
      check_inside(image, n, info.component[t], RADIO_UPDATE_ENTRY_BYTES);
      // The entry itself is checked first, since delta_size is read out of it.
      if (info.component[t]) check_inside(image, n, info.delta[t], radio_update_entry(info.component[t]).delta_size);
    }
    check_inside(image, n, info.pre_xml, info.pre_xml_size);
    check_inside(image, n, info.version_xml, info.version_xml_size);
    check_inside(image, n, info.post_xml, info.post_xml_size);
    check_inside(image, n, info.signature, info.signature_size);
    parse_text(info.version_xml, info.version_xml_size);
  } else {
    // A rejected input still exercises the parser, as plain text.
    parse_text(data, size);
  }
  return 0;
}
