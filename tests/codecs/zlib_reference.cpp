// The system zlib, kept in its own translation unit so that its names do
// not meet the codecs' own inflate and deflate.
#include <zlib.h>

#include "tests/codecs/codec_test_support.h"

// Runs whole buffers through the system zlib to compress, inflate or checksum them, with a fresh
// stream state per call; window_bits picks the framing: 15 for zlib, -15 for raw deflate, 31 for
// gzip.
Bytes ref_deflate(const Bytes& in, int level, int window_bits, int mem_level, int strategy) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK) test_fail("deflateInit2");
  // Sized from the bound so that a single Z_FINISH call can end the stream.
  Bytes out(deflateBound(&s, in.size()) + 64);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) test_fail("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes ref_deflate_dict(const Bytes& in, const Bytes& dict) {
  z_stream s{};
  deflateInit(&s, 6);
  // Must come between init and the first deflate; with a non-empty dictionary the header asks for
  // it, so ref_inflate, which supplies none, returns false.
  deflateSetDictionary(&s, dict.data(), static_cast<uInt>(dict.size()));
  Bytes out(deflateBound(&s, in.size()) + 64);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

bool ref_inflate(const Bytes& in, int window_bits, Bytes& out) {
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  out.clear();
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[65536];
  int r;
  // Truncated input ends the loop with Z_BUF_ERROR once a pass makes no progress; out keeps the
  // bytes decoded so far.
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
  } while (r == Z_OK);
  inflateEnd(&s);
  return r == Z_STREAM_END;
}

uint32_t ref_crc32(const Bytes& in) { return static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size()))); }
uint32_t ref_adler32(const Bytes& in) {
  return static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
}
