// A small delta writer for the image core's tests: the test names the copy
// pieces and the update order by hand; the writer derives the runs, the
// literal and diff bytes, the signatures and a one-period slot plan, and
// lays everything out in the delta format. Host only.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace image_test {

struct Piece {
  uint32_t old_off, new_off, len;
};

struct Range {
  uint32_t old_off, new_off, len;
};

struct DeltaSpec {
  std::vector<uint8_t> old_image, new_image;
  uint32_t sector_size = 0x1000;
  std::vector<Piece> pieces;       // ascending new offset, inside both images
  std::vector<uint16_t> order;     // empty: every sector whose bytes change, ascending
  uint32_t num_buffers = 2;        // the last one never holds data
  std::vector<int16_t> internal;   // internal-buffer sector numbers
  std::vector<Range> excluded;
  uint8_t codec = 0;               // StreamCodec: 0 raw, 0x01 LZMA, 0x81 LZMA whole
  uint32_t extra_flags = 0;        // DeltaFlags bits besides 0x80000000 (0x20000000: no slot plan)
  uint32_t ram_needed = 0;
  // A piece whose last bytes differ keeps them as a diff run (then the
  // piece's empty closing copy run) instead of leaving them to literals.
  bool keep_trailing_diff = false;
  uint32_t version = 62300, scout_version = 62250;
  // Code-reference fix-ups: stream 1's head (CodeRegion lists and fix-up
  // tables) and stream 5 instead of the empty ones, and the bytes the copy
  // runs leave at each new offset once fixed up (empty: the old bytes), which
  // the runs are cut against.
  std::vector<uint8_t> code_tables, stream5, rebuilt;
};

// A stream under construction: little-endian integers and the format's
// escaped integers appended to b.
struct StreamBytes {
  std::vector<uint8_t> b;
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void esc(uint32_t v) {
    if (v < 255) return u8(v);
    u8(255);
    if (v < 65535) return u16(v);
    u16(65535);
    u32(v);
  }
  void sesc(int32_t v) {
    const uint32_t z = v >= 0 ? 2u * static_cast<uint32_t>(v) : 2u * static_cast<uint32_t>(-(v + 1)) + 1;
    esc(z);
  }
  void add(const StreamBytes& o) { b.insert(b.end(), o.b.begin(), o.b.end()); }
};

struct Delta {
  std::vector<uint8_t> bytes;
  uint32_t order_count = 0;
};

Delta write_delta(const DeltaSpec& spec);

// Rewrites deltaSig (word 0) over bytes 4 to deltaSize after a test edit.
void reseal(std::vector<uint8_t>& delta);
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t get32(const std::vector<uint8_t>& b, size_t at);

// CRC-32 of [p, p + n) of an image, leaving out the excluded ranges.
uint32_t sig_without(const std::vector<uint8_t>& img, uint32_t p, uint32_t n, const std::vector<Range>& ex,
                     bool old_side);

}  // namespace image_test

namespace image_test {

// Several sections behind one head (DeltaFlags 0x10). Each section delta
// covers its own stretch of the image: section i starts at bases[i] (a
// multiple of the sector size) in both images.
std::vector<uint8_t> wrap_sections(const std::vector<std::vector<uint8_t>>& sections,
                                   const std::vector<uint32_t>& bases);

}  // namespace image_test
