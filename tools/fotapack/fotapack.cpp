/*
 * Assembles an update package by appending each part to one byte vector in its final order, noting
 * in Layout where each part starts. Words are stored little-endian whatever the host. The order of
 * steps matters: the signature covers bytes already in the vector, so the table and all signed
 * regions must be complete before signing. The two size words in the header are known last and are
 * patched in place.
 */
#include "tools/fotapack/fotapack.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fotapack {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already exist: at + 4 may not exceed out.size(), as nothing here
// checks it.
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// Hashes the data first and then signs the digest, which is why the signing calls below get digest
// and not data. No password callback is given, so OpenSSL's default one asks for the password of
// an encrypted key.
std::vector<uint8_t> sign(const std::string& key_path, const uint8_t* data, size_t length) {
  FILE* f = std::fopen(key_path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open key " + key_path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("not a private key: " + key_path);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!EVP_Digest(data, length, digest, &digest_length, EVP_sha1(), nullptr))
    throw std::runtime_error("sha1 failed");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t sig_length = 0;
  // These calls report failure as zero or a negative value, hence the <= 0 tests. A key that is
  // not RSA fails at the padding step. The last call passes no buffer and only asks for the
  // largest signature size.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sig_length, digest, digest_length) <= 0)
    throw std::runtime_error("sign set-up failed");
  std::vector<uint8_t> sig(sig_length);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sig_length, digest, digest_length) <= 0)
    throw std::runtime_error("sign failed");
  // The second call sets sig_length to the bytes really written, which may be fewer than the size
  // first reported.
  sig.resize(sig_length);
  return sig;
}

}  // namespace

// The software text and the revision text both land in a revision element; only the enclosing
// software or customization element tells them apart.
std::string version_xml(const std::string& software, const std::string& variant, const std::string& revision) {
  return "<?xml version=\"1.0\"?>\n<source>\n <software><revision>" + software +
         "</revision></software>\n <customization><variant>" + variant + "</variant><revision>" + revision +
         "</revision></customization>\n</source>\n";
}

// Overrides change only the words stored in the image. The regions are still placed by their real
// sizes, and Layout reports those.
Package build(const Spec& spec) {
  Package pkg;
  std::vector<uint8_t>& img = pkg.image;
  Layout& lay = pkg.layout;
  const bool layout1 = spec.layout != 0;

  // Header; image and area sizes are filled in at the end.
  const std::string magic = spec.magic.value_or("MSM-RADIO-UPDATE");
  // The magic field is exactly 16 bytes: "ABC" is followed by 13 zeros, and a longer text is cut.
  for (size_t i = 0; i < 16; ++i) img.push_back(i < magic.size() ? static_cast<uint8_t>(magic[i]) : 0);
  put32(img, spec.header_version.value_or(0x00010000));
  // Placeholder at offset 20 for the image size; the zero after the flag, at offset 28, holds the
  // place of the area size. The header ends at 36, the fixed value of lay.table.
  put32(img, 0);
  put32(img, spec.flag);
  put32(img, 0);
  put32(img, spec.layout);

  // Table.
  const auto count = static_cast<uint32_t>(spec.components.size());
  // Five leading words, four words per component and three region lengths. Two components give 20
  // + 32 + 12 = 64, so their deltas start at 36 + 64 = 100.
  const uint32_t length = 20 + 16 * count + 12;
  put32(img, spec.table_length.value_or(length));
  put32(img, spec.table_word1.value_or(1));
  put32(img, spec.table_word2.value_or(7));
  put32(img, spec.table_version.value_or(0x00020000));
  put32(img, spec.table_count.value_or(count));
  for (const Component& c : spec.components) {
    put32(img, c.image_type);
    put32(img, c.delta_size.value_or(static_cast<uint32_t>(c.delta.size())));
    put32(img, c.target_size);
    put32(img, c.last);
  }
  put32(img, static_cast<uint32_t>(spec.pre_xml.size()));
  put32(img, static_cast<uint32_t>(spec.version_xml.size()));
  put32(img, static_cast<uint32_t>(spec.post_xml.size()));
  lay.table_length = length;

  // Deltas: in layout 1 an external component has no bytes.
  lay.deltas = static_cast<uint32_t>(img.size());
  // A skipped component of type 6 still has its table row, with its delta size.
  for (const Component& c : spec.components)
    if (!(layout1 && c.image_type == 6)) append(img, c.delta);

  if (!layout1) {
    lay.pre_xml = static_cast<uint32_t>(img.size());
    append(img, spec.pre_xml);
  }
  lay.version_xml = static_cast<uint32_t>(img.size());
  img.insert(img.end(), spec.version_xml.begin(), spec.version_xml.end());
  if (!layout1) {
    lay.post_xml = static_cast<uint32_t>(img.size());
    append(img, spec.post_xml);
  }
  // Layout 1 signs table and deltas only; layout 0 everything up to here.
  const uint32_t signed_end = layout1 ? lay.version_xml : static_cast<uint32_t>(img.size());
  // In layout 1, a 64-byte table and 150 bytes of deltas end at 250, so 214 bytes are signed.
  lay.signed_length = signed_end - lay.table;
  // A key path takes precedence over ready signature bytes. With neither, the signature region is
  // empty.
  const std::vector<uint8_t> sig = spec.private_key_pem.empty()
                                       ? spec.signature
                                       : sign(spec.private_key_pem, img.data() + lay.table, lay.signed_length);
  lay.signature = static_cast<uint32_t>(img.size());
  lay.signature_length = static_cast<uint32_t>(sig.size());
  append(img, sig);

  // The start word lies behind the area, outside every region.
  const auto area = static_cast<uint32_t>(img.size()) - lay.table;
  lay.start_word = static_cast<uint32_t>(img.size());
  put32(img, spec.start_word);
  // The image size includes the start word and the area size does not: an area of 300 puts the
  // start word at 336 and makes the image 340 bytes.
  set32(img, 20, spec.image_size.value_or(static_cast<uint32_t>(img.size())));
  set32(img, 28, spec.area_size.value_or(area));
  return pkg;
}

}  // namespace fotapack
