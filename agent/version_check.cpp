/*
 * Decides whether a package fits the handset by comparing two texts cut from the package's version
 * XML with two read from the unit store. check_versions drives the work: package_versions makes a
 * NUL-terminated copy of the XML, and parse_version_xml cuts the texts out of that copy. A missing
 * tag, an overlong text or a mismatch gives -1, while a failed unit read is fatal.
 */
#include "agent/version_check.h"

#include "agent/fatal_error.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/console_log.h"
#include "board/platform/mem_ops.h"
#include "board/unitstore/unit_store.h"

namespace {

const char* find_text(const char* haystack, const char* needle) {
  // Compares byte by byte so that no read passes the text's NUL.
  for (const char* p = haystack; *p; ++p) {
    size_t i = 0;
    while (needle[i] && p[i] == needle[i]) ++i;
    if (!needle[i]) return p;
  }
  return nullptr;
}

bool contains(const char* text, const char* needle) { return find_text(text, needle) != nullptr; }

}  // namespace

int32_t parse_version_xml(const char* text, char* software, char* customization) {
  static constexpr const char* kTags[] = {
      "<source>",  "<software>", "<revision>",  "</revision>", "</software>", "<customization>",
      "<variant>", "</variant>", "<revision>",  "</revision>", "</customization>"};
  const char* at[11];
  const char* from = text;
  for (int i = 0; i < 11; ++i) {
    at[i] = find_text(from, kTags[i]);
    if (!at[i]) return -1;
    // The next search resumes at the tag just found, so the tags must appear in table order. This
    // lets the same "<revision>" text match once at index 2 and again, past "</variant>", at index
    // 8.
    from = at[i];
  }
  const char* sw = at[2] + str_length(kTags[2]);
  const char* variant = at[6] + str_length(kTags[6]);
  const char* revision = at[8] + str_length(kTags[8]);
  const intptr_t sw_length = at[3] - sw;
  const intptr_t variant_length = at[7] - variant;
  const intptr_t revision_length = at[9] - revision;
  if (sw_length < 0 || sw_length > 63) return -1;
  // Both lengths, the joining '_' and the final NUL share 64 bytes, hence 62. A variant "AB" with
  // revision "12" gives "AB_12".
  if (variant_length < 0 || revision_length < 0 || variant_length + revision_length > 62) return -1;

  mem_set(software, 0, VERSION_TEXT_BYTES);
  mem_copy(software, sw, static_cast<size_t>(sw_length));
  mem_set(customization, 0, VERSION_TEXT_BYTES);
  mem_copy(customization, variant, static_cast<size_t>(variant_length));
  customization[variant_length] = '_';
  mem_copy(customization + variant_length + 1, revision, static_cast<size_t>(revision_length));
  return 0;
}

int32_t package_versions(const uint8_t* xml, uint32_t size, char* software, char* customization) {
  if (!xml || size == 0 || size > VERSION_XML_MAX_BYTES) return -1;
  // The working copy comes from the main bump window; the check runs once
  // per update, so the block is taken once.
  auto* copy = static_cast<char*>(bump_alloc(size + 1));
  if (!copy) return -1;
  mem_copy(copy, xml, size);
  copy[size] = 0;
  // Parsing goes to locals first, so a failed parse leaves the caller's buffers untouched.
  char sw[VERSION_TEXT_BYTES], qsd[VERSION_TEXT_BYTES];
  if (parse_version_xml(copy, sw, qsd) != 0) return -1;
  mem_copy(software, sw, VERSION_TEXT_BYTES);
  mem_copy(customization, qsd, VERSION_TEXT_BYTES);
  return 0;
}

int32_t check_versions(const uint8_t* xml, uint32_t size) {
  char pkg_sw[VERSION_TEXT_BYTES] = {};
  char pkg_qsd[VERSION_TEXT_BYTES] = {};
  if (package_versions(xml, size, pkg_sw, pkg_qsd) != 0) return -1;
  LOG("PKG SW Version: %s\n", pkg_sw);
  LOG("PKG QSD Version: %s\n", pkg_qsd);
  if (contains(pkg_sw, "_private")) return 0;

  char kv_sw[VERSION_TEXT_BYTES] = {};
  char kv_qsd[VERSION_TEXT_BYTES] = {};
  if (!unit_store_read_versions(kv_sw, kv_qsd)) fatal_error(FATAL_VERSION_UNITS);
  LOG("KV  SW Version: %s\n", kv_sw);
  LOG("KV  QSD Version: %s\n", kv_qsd);
  if (contains(kv_sw, "_private")) return 0;

  // The comparison skips the first ten characters of the stored text: "0123456789ABC" is compared
  // as "ABC". A text of ten or fewer is refused, since an empty remainder would match an empty
  // package revision.
  if (str_length(kv_sw) <= 10) return -1;
  if (str_compare(pkg_sw, kv_sw + 10) != 0) return -1;
  return str_compare(pkg_qsd, kv_qsd) == 0 ? 0 : -1;
}
