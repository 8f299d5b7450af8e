// Shorthands over the codecs for the tests.
#pragma once
#include "codecs/codec_glue.h"
#include "codecs/inflate.h"
#include "engine/installer/mal.h"
#include "tests/codecs/codec_test_support.h"

// Sets CompressionFlavour and CompressionFlags for one test's scope.
struct FlavourScope {
  uint32_t flavour, flags;
  FlavourScope(uint32_t fl, uint32_t fg = 9) : flavour(CompressionFlavour), flags(CompressionFlags) {
    CompressionFlavour = fl;
    CompressionFlags = fg;
  }
  ~FlavourScope() {
    CompressionFlavour = flavour;
    CompressionFlags = flags;
  }
};

// One-shot block inflate with the arena allocator into room bytes; returns
// codec_decompress's result and leaves the output in out.
inline uint32_t decode_block(const Bytes& stream, Bytes& out, size_t room) {
  out.assign(room, 0);
  return codec_decompress(stream.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          static_cast<uint32_t>(stream.size()), 0, mal_allocate_from_end, mal_set_free_finish,
                          static_cast<uint32_t>(room));
}

// Direct inflate over the static state: result of one inflate call with all
// input and room, and the message.
struct InflateResult {
  int ret;
  const char* msg;
  Bytes out;
};
inline InflateResult inflate_direct(const Bytes& stream, int window_bits, size_t room = 1 << 20) {
  CompressionStream s{};
  s.state = &inflate_static_state;
  s.zalloc = mal_allocate_from_end;
  s.zfree = mal_set_free_finish;
  InflateResult r{};
  r.ret = inflateInit2_(&s, window_bits, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE));
  if (r.ret != Z_OK) return r;
  inflate_static_state.strict_distance = 1;
  r.out.assign(room, 0);
  s.next_in = stream.data();
  s.avail_in = static_cast<uint32_t>(stream.size());
  s.next_out = r.out.data();
  s.avail_out = static_cast<uint32_t>(room);
  r.ret = inflate(&s, Z_NO_FLUSH);
  r.msg = s.msg;
  r.out.resize(s.total_out);
  inflateEnd(&s);
  return r;
}
