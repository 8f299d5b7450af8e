// LZMA-alone streams for the delta: liblzma's raw LZMA1 encoder without an end
// marker, behind a 13-byte header that carries the exact size.
#include <lzma.h>

#include <stdexcept>

#include "board/platform/le_bytes.h"
#include "tools/delta_builder/delta_internal.h"

namespace delta_builder {

std::vector<uint8_t> lzma_alone_encode(const std::vector<uint8_t>& data) {
  uint32_t dict = 4096;
  while (dict < data.size() && dict < (1u << 20)) dict <<= 1;
  std::vector<uint8_t> out(13);
  out[0] = 93;  // (pb 2 * 5 + lp 0) * 9 + lc 3
  put_le32(&out[1], dict);
  put_le32(&out[5], static_cast<uint32_t>(data.size()));
  put_le32(&out[9], 0);
  if (data.empty()) return out;

  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 6)) throw std::runtime_error("lzma preset");
  opt.dict_size = dict;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.ext_flags = 0;  // no end marker: the header carries the size
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::vector<uint8_t> buf(data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = buf.data();
  strm.avail_out = buf.size();
  lzma_ret r;
  do {
    r = lzma_code(&strm, LZMA_FINISH);
    if (r == LZMA_OK && strm.avail_out == 0) {
      size_t used = buf.size();
      buf.resize(buf.size() * 2);
      strm.next_out = buf.data() + used;
      strm.avail_out = buf.size() - used;
    }
  } while (r == LZMA_OK);
  if (r != LZMA_STREAM_END) {
    lzma_end(&strm);
    throw std::runtime_error("lzma encode failed");
  }
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(strm.total_out));
  lzma_end(&strm);
  return out;
}

}  // namespace delta_builder
