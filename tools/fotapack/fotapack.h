// Builds update packages: header, component table, deltas, version XML, the
// pre- and post-XML regions, either signature layout, and the start word.
// Overrides make the malformed variants that tests need.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fotapack {

struct Component {
  uint32_t image_type = 0;
  std::vector<uint8_t> delta;
  uint32_t target_size = 0;
  uint32_t last = 0;
  // The table's delta_size; defaults to delta.size().
  std::optional<uint32_t> delta_size;
};

struct Spec {
  uint32_t layout = 0;
  uint32_t flag = 0;
  std::vector<Component> components;
  std::vector<uint8_t> pre_xml;
  std::string version_xml;
  std::vector<uint8_t> post_xml;
  uint32_t start_word = 0xFFFFFCF0;
  std::string private_key_pem;  // path; empty leaves the signature as `signature`
  std::vector<uint8_t> signature;
  // Overrides of header and table words, for malformed packages.
  std::optional<uint32_t> header_version, table_version, table_word1, table_word2, table_count,
      table_length, area_size, image_size;
  std::optional<std::string> magic;
};

// Where each part landed in the image (offsets from its first byte).
struct Layout {
  uint32_t table = 36, table_length = 0;
  uint32_t deltas = 0;
  uint32_t pre_xml = 0, version_xml = 0, post_xml = 0;
  uint32_t signature = 0, signature_length = 0;
  uint32_t signed_length = 0;  // from the table
  uint32_t start_word = 0;
};

struct Package {
  std::vector<uint8_t> image;
  Layout layout;
};

// The version XML with the given texts.
std::string version_xml(const std::string& software, const std::string& variant, const std::string& revision);
// Builds the package; the signature is RSA PKCS#1 v1.5 over the SHA-1
// digest of the signed bytes. Throws std::runtime_error on a key problem.
Package build(const Spec& spec);

}  // namespace fotapack
