// The package in "cache" as a description: what the reader would report,
// and an erase that empties cache (a persistent op).
#include "agent/package_reader.h"
#include "board/platform/mem_ops.h"
#include "tests/agent/agent_world.h"

namespace {

// PackageInfo receives pointers into these arrays, so they must outlive the parse; the next parse
// writes the entries again.
uint8_t g_entries[IMAGE_TYPE_COUNT][RADIO_UPDATE_ENTRY_BYTES];
uint8_t g_delta[IMAGE_TYPE_COUNT][16];
uint8_t g_xml[16] = "<source/>";
uint8_t g_signature[8] = {1};
uint8_t g_table[64];

bool cache_holds_package() { return world().package.present && world().package.valid; }

}  // namespace

uint32_t package_parse(PackageInfo* info, RadioUpdateHeader* header) {
  record_event("parse");
  // A missing and an invalid package look the same to the caller: 0, with info and header
  // untouched.
  if (!cache_holds_package()) return 0;
  const PackageDesc& d = world().package;
  *info = PackageInfo{};
  *header = RadioUpdateHeader{};
  // The text is exactly 16 characters, so no terminating NUL is copied.
  mem_copy(header->magic, "MSM-RADIO-UPDATE", 16);
  header->version = 0x00010000;
  header->layout = d.layout;
  header->image_size = 0x1000;
  info->table = g_table;
  info->area_size = 0x1000 - 40;
  for (uint32_t t : d.components) {
    put_le32(g_entries[t], t);
    put_le32(g_entries[t] + 4, 16);
    put_le32(g_entries[t] + 8, t == IT_EXTERNAL ? 0 : 0x1000);
    info->component[t] = g_entries[t];
    // Components not listed keep null pointers from the cleared info, and the partition steps do
    // no engine work for a null delta.
    if (!(t == IT_EXTERNAL && d.layout != 0)) info->delta[t] = g_delta[t];
  }
  info->version_xml = g_xml;
  info->version_xml_size = sizeof g_xml;
  if (d.layout == 0) {
    info->signature = g_signature;
    info->signature_size = sizeof g_signature;
  } else {
    info->post_xml = g_signature;
    info->post_xml_size = sizeof g_signature;
  }
  info->start_word = d.start_word;
  return header->image_size;
}

int32_t package_erase() {
  if (world().erase_fails) {
    record_event("erase-failed");
    return -1;
  }
  record_event("erase cache");
  // The erase is noted before persistent_op, which may end the boot; a cut at this op then still
  // reports an empty cache.
  set_cache_erased();
  persistent_op();
  return 0;
}
