/*
 * Loads a package from memory and flattens what the reader found into a row of words and a digest.
 * The package is held in g_pkg and g_size because the read callback takes no context, so calls
 * must not overlap. The order of the word calls is the output format.
 */
#include "tests/arm/work/package_work.h"

#include "agent/package_reader.h"
#include "agent/sha1.h"
#include "board/platform/mem_ops.h"
#include "board/platform/le_bytes.h"

namespace {

const uint8_t* g_pkg;
uint32_t g_size;

// As package_read_cache: n bytes from the package's first byte.
int32_t read_package(void* buffer, uint32_t n) {
  // A request past the end fails whole, with nothing copied.
  if (n > g_size) return -1;
  mem_copy(buffer, g_pkg, n);
  return 0;
}

uint32_t offset_of(const uint8_t* p, const uint8_t* image) {
  // An offset does not depend on where the image lies, so descriptions from different builds can
  // be compared.
  return p ? static_cast<uint32_t>(p - image) + 1 : 0;
}

}  // namespace

uint32_t package_work_describe(const uint8_t* pkg, uint32_t n, uint8_t out[PACKAGE_DESCRIPTION_BYTES]) {
  g_pkg = pkg;
  g_size = n;
  RadioUpdateHeader h{};
  PackageInfo info{};
  const uint8_t* image = nullptr;
  const uint32_t size = radio_update_load(&h, &info, &image, read_package);
  // The digest bytes stay zero when the load is refused or there is no table.
  mem_set(out, 0, PACKAGE_DESCRIPTION_BYTES);
  uint8_t* p = out;
  auto word = [&p](uint32_t v) {
    put_le32(p, v);
    p += 4;
  };
  word(size);
  word(h.version);
  word(h.image_size);
  word(h.flag);
  word(h.area_size);
  word(h.layout);
  word(offset_of(info.table, image));
  word(info.area_size);
  for (const uint8_t* c : info.component) word(offset_of(c, image));
  word(info.pre_xml_size);
  word(info.version_xml_size);
  for (const uint8_t* d : info.delta) word(offset_of(d, image));
  word(offset_of(info.pre_xml, image));
  word(offset_of(info.version_xml, image));
  word(info.post_xml_size);
  word(offset_of(info.post_xml, image));
  word(info.signature_size);
  word(offset_of(info.signature, image));
  word(info.start_word);
  // The signed bytes as the signature check takes them.
  const uint64_t tail = h.layout == 0 ? uint64_t{info.signature_size}
                                      : uint64_t{info.post_xml_size} + info.version_xml_size;
  // The 64-bit tail cannot wrap. An area of 1000 with a tail of 300 signs 700 bytes; a tail of
  // 1000 or more signs none.
  const uint32_t signed_length = info.area_size > tail ? static_cast<uint32_t>(info.area_size - tail) : 0;
  word(signed_length);
  if (size && info.table) sha1_digest(info.table, signed_length, p);
  return size;
}
