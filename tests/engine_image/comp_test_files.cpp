/*
 * Makes repeatable test bytes in memory, compresses them and moves them to and from disk, with no
 * state kept between calls.
 */
#include "tests/engine_image/comp_test_files.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

namespace comp_test {

std::vector<uint8_t> words(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    // The upper bits are used because the low bits of this generator repeat with short periods.
    const std::string w = "w" + std::to_string((x >> 16) % 300) + " ";
    v.insert(v.end(), w.begin(), w.end());
  }
  // The last word may overshoot `n` by up to four bytes and is cut here.
  v.resize(n);
  return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  // The temporary stream closes when this statement ends, so the bytes are flushed before a later
  // command opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

std::vector<uint8_t> deflate_with(const std::vector<uint8_t>& in, int window_bits) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound covers the worst case, so one Z_FINISH call has room for the whole stream.
  std::vector<uint8_t> out(deflateBound(&s, in.size()));
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace comp_test
