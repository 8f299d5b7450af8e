#pragma once
// Bounds-checked little-endian reader over one delta stream, shared by the
// independent decoders (host only). Every read past the end throws
// DecodeFail naming the stream; callers catch it at their entry point.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace delta_builder {

struct DecodeFail {
  std::string what;
};

inline uint32_t read_le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class StreamReader {
 public:
  StreamReader(const std::vector<uint8_t>& b, const char* name) : b_(b), name_(name) {}
  uint8_t u8() {
    need(1);
    return b_[pos_++];
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>(b_[pos_] | b_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    need(4);
    uint32_t v = read_le32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // The format's escaped integer: u8; 0xFF then u16; 0xFFFF then u32.
  uint32_t esc() {
    uint32_t v = u8();
    if (v < 255) return v;
    v = u16();
    if (v < 65535) return v;
    return u32();
  }
  // Signed: zigzag over esc; 0xFFFFFFFF then the value as a raw u32.
  int32_t sesc() {
    uint32_t v = esc();
    if (v == 0xFFFFFFFFu) return static_cast<int32_t>(u32());
    return (v & 1) ? -static_cast<int32_t>((v + 1) / 2) : static_cast<int32_t>(v / 2);
  }
  // The next n bytes, valid while the stream lives.
  const uint8_t* take(uint64_t n) {
    need(n);
    const uint8_t* p = b_.data() + pos_;
    pos_ += static_cast<size_t>(n);
    return p;
  }
  void skip(uint64_t n) { take(n); }
  size_t pos() const { return pos_; }
  // Moves to offset at; throws past the end.
  void seek(size_t at) {
    if (at > b_.size()) fail();
    pos_ = at;
  }
  size_t left() const { return b_.size() - pos_; }

 private:
  void need(uint64_t n) {
    if (b_.size() - pos_ < n) fail();
  }
  [[noreturn]] void fail() const { throw DecodeFail{std::string("read past the end of ") + name_}; }
  const std::vector<uint8_t>& b_;
  const char* name_;
  size_t pos_ = 0;
};

}  // namespace delta_builder
