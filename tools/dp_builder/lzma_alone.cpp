/*
 * Compresses a buffer with liblzma in one call and then writes the decoded size into the header.
 */
#include "tools/dp_builder/lzma_alone.h"

#include <lzma.h>

#include <stdexcept>

namespace dp_builder {

std::vector<uint8_t> lzma_alone_encode(const std::vector<uint8_t>& data, uint32_t preset, uint32_t dict_size) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("lzma preset");
  if (dict_size) opt.dict_size = dict_size;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  // lzma_code runs once, so the whole output must fit here; otherwise it does not answer
  // LZMA_STREAM_END and the function throws.
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  size_t n = out.size() - s.avail_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  out.resize(n);
  // The encoder leaves the size unknown (all ones); the engine's format
  // stores it.
  uint64_t size = data.size();
  // Bytes 5 to 12 follow one properties byte and four dictionary-size bytes; a size of 148 is
  // stored as 0x94 and seven zero bytes.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(size >> (8 * i));
  return out;
}

}  // namespace dp_builder
