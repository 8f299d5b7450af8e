#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tests/codecs/codec_test_deflate.h"

namespace {

class DeflateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_reset();
    comp_new_desc = CompImageDesc{};
  }
};

// Tiny pieces: one input byte at a time, seven output bytes at a time.
TEST_F(DeflateTest, ByteByByteInputMatchesSystemZlib) {
  const Bytes data = synthetic_text(40000, 4);
  for (uint32_t level : {1u, 6u, 9u}) {
    FlavourScope fl(1, level);
    EXPECT_TRUE(codec_deflate(data, 1, 7) == ref_deflate(data, static_cast<int>(level), 15)) << level;
  }
}

Bytes gzip_blob(int level, uint32_t flavour, uint32_t flags) {
  const uint8_t xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
  return {0x00, 0, 0, 0, 0, xfl, 0x03, static_cast<uint8_t>(flavour), static_cast<uint8_t>(flags)};
}

// The partial-flush flavours: a gzip member (3, 7) or raw data with the
// gzip trailer (8), whose check value and length are those of the input.
// At levels 0-3, whose partial-flush calls close blocks, the trailer comes
// once, behind the final block.
TEST_F(DeflateTest, PartialFlushFlavoursFrameTheirData) {
  const Bytes data = corpus()[0].data;
  for (uint32_t flavour : {3u, 7u, 8u}) {
    for (uint32_t level = 0; level <= 9; level++) {
      for (size_t chunk : {size_t{4096}, size_t{1} << 30}) {
        SCOPED_TRACE("flavour " + std::to_string(flavour) + " level " + std::to_string(level));
        arena_reset();
        set_new_gzip_header(gzip_blob(static_cast<int>(level), flavour, level));
        FlavourScope fl(flavour, level);
        const Bytes z = codec_deflate(data, chunk, 65536);
        ASSERT_FALSE(z.empty());
        Bytes back;
        if (flavour == 8) {
          ASSERT_GT(z.size(), 8u);
          const Bytes body(z.begin(), z.end() - 8);
          ASSERT_TRUE(ref_inflate(body, -15, back));
          const uint8_t* t = z.data() + z.size() - 8;
          EXPECT_EQ(static_cast<uint32_t>(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24), ref_crc32(data));
          EXPECT_EQ(static_cast<uint32_t>(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24), data.size());
        } else {
          ASSERT_TRUE(ref_inflate(z, 31, back));  // checks CRC-32 and length
        }
        EXPECT_TRUE(back == data);
      }
    }
  }
}

// Walks the deflate blocks of a raw stream: their types, and whether each
// non-final block is followed by the byte-aligning empty stored block.
struct BlockWalk {
  std::vector<int> types;
  int aligning_empty_blocks = 0;
  bool ok = false;
};
BlockWalk walk_blocks(const Bytes& raw);

// Flavour 3 aligns behind the non-final blocks that a Z_FINISH call closes,
// never behind those of its partial-flush calls; flavour 1 never does.
TEST_F(DeflateTest, Flavour3AlignsOnlyUnderFinish) {
  const Bytes data = corpus()[1].data;  // a binary: many blocks
  auto finish_at_once = [&](uint32_t flavour, size_t head, size_t tail) {
    arena_reset();
    set_new_gzip_header({0x02, 0x09});  // empty header tail: 1F 8B 08 only
    FlavourScope fl(flavour, 9);
    CompressionStream* s = codec_compress_init(0, 0, 0, 0, 0);
    Bytes z(data.size() * 2);
    s->next_in = data.data();
    s->avail_in = static_cast<uint32_t>(data.size());
    s->next_out = z.data();
    s->avail_out = static_cast<uint32_t>(z.size());
    EXPECT_EQ(deflate(s, Z_FINISH), Z_STREAM_END);
    z.resize(s->total_out);
    codec_compress_end(s);
    return walk_blocks(Bytes(z.begin() + static_cast<long>(head), z.end() - static_cast<long>(tail)));
  };
  BlockWalk w3 = finish_at_once(3, 3, 8);
  ASSERT_TRUE(w3.ok);
  EXPECT_GT(w3.types.size(), 3u);
  EXPECT_GT(w3.aligning_empty_blocks, 0);
  BlockWalk w1 = finish_at_once(1, 2, 4);
  ASSERT_TRUE(w1.ok);
  EXPECT_EQ(w1.aligning_empty_blocks, 0);

  arena_reset();
  set_new_gzip_header({0x02, 0x09});
  FlavourScope fl(3, 9);
  const Bytes z = codec_deflate(data, 50000, 65536);
  BlockWalk wp = walk_blocks(Bytes(z.begin() + 3, z.end() - 8));
  ASSERT_TRUE(wp.ok);
  EXPECT_EQ(wp.aligning_empty_blocks, 0);
}

// Flavour 3 driven in several calls keeps the tail of each non-final call
// (up to 261 bytes) in the window, so it produces no block before Z_FINISH.
TEST_F(DeflateTest, Flavour3KeepsTheTailOfEachCall) {
  const Bytes data = synthetic_text(20000, 3);
  arena_reset();
  set_new_gzip_header(gzip_blob(9, 3, 9));
  FlavourScope fl(3, 9);
  CompressionStream* s = codec_compress_init(0, 0, 0, 0, 0);
  ASSERT_NE(s, nullptr);
  Bytes out(65536);
  uint32_t used_out = 0, used_in = 0;
  ASSERT_EQ(codec_compress(s, data.data(), out.data(), 65536, 10000, &used_out, &used_in, 0), Z_OK);
  EXPECT_EQ(used_in, 10000u);
  const deflate_state* d = static_cast<const deflate_state*>(s->state);
  EXPECT_GT(d->lookahead, 0u);
  EXPECT_LE(d->lookahead, 261u);
  EXPECT_EQ(used_out, 10u);  // only the gzip header so far
  uint32_t used_out2 = 0;
  ASSERT_EQ(
      codec_compress(s, data.data() + 10000, out.data() + used_out, 65536 - used_out, 10000, &used_out2, &used_in, 1),
      Z_STREAM_END);
  codec_compress_end(s);
  out.resize(used_out + used_out2);
  Bytes back;
  ASSERT_TRUE(ref_inflate(out, 31, back));
  EXPECT_TRUE(back == data);
}

// Level 0: stored blocks only, for every flavour, decodable by zlib.
TEST_F(DeflateTest, LevelZeroStoresOnly) {
  const Bytes data = synthetic_text(150000, 6);
  for (uint32_t flavour : {0u, 1u, 2u, 3u, 7u, 8u, 9u}) {
    SCOPED_TRACE(flavour);
    arena_reset();
    set_new_gzip_header({0x00, 0, 0, 0, 0, 0, 3, static_cast<uint8_t>(flavour), 0});
    FlavourScope fl(flavour, 0);
    const Bytes z = codec_deflate(data, 7000, 5000);
    ASSERT_FALSE(z.empty());
    const size_t head = flavour == 0 || flavour == 8 ? 0 : flavour == 1 ? 2 : 10;
    const size_t tail = flavour == 0 ? 0 : flavour == 1 ? 4 : 8;
    BlockWalk w = walk_blocks(Bytes(z.begin() + static_cast<long>(head), z.end() - static_cast<long>(tail)));
    ASSERT_TRUE(w.ok);
    for (int t : w.types) EXPECT_EQ(t, 0);
    Bytes back;
    const Bytes body(z.begin() + static_cast<long>(head), z.end() - static_cast<long>(tail));
    ASSERT_TRUE(ref_inflate(body, -15, back));
    EXPECT_TRUE(back == data);
  }
}

// Flavour 2 with a 9-byte blob writes the 10-byte gzip header of the blob.
TEST_F(DeflateTest, Flavour2WritesTheStoredHeader) {
  const Bytes data = synthetic_text(5000, 12);
  arena_reset();
  const Bytes blob = {0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03, 0x02, 0x09};
  set_new_gzip_header(blob);
  FlavourScope fl(2, 9);
  const Bytes z = codec_deflate(data, 1000, 1000);
  const Bytes head = {0x1F, 0x8B, 0x08, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03};
  ASSERT_GT(z.size(), 18u);
  EXPECT_TRUE(Bytes(z.begin(), z.begin() + 10) == head);
  Bytes back;
  ASSERT_TRUE(ref_inflate(z, 31, back));
  EXPECT_TRUE(back == data);
}

// Bits of a raw deflate stream, LSB first.
struct BitReader {
  const Bytes& b;
  size_t pos = 0;
  bool fail = false;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++, pos++) {
      if (pos / 8 >= b.size()) {
        fail = true;
        return 0;
      }
      v |= static_cast<uint32_t>((b[pos / 8] >> (pos % 8)) & 1) << i;
    }
    return v;
  }
};

// Decodes with the system zlib block by block (Z_BLOCK) to find the block
// types and positions.
}  // namespace

#include <zlib.h>

namespace {
BlockWalk walk_blocks(const Bytes& raw) {
  BlockWalk w;
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return w;
  Bytes out(1 << 24);
  s.next_in = const_cast<Bytef*>(raw.data());
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  size_t last_block_bit = 0;
  int prev_type = raw.empty() ? -1 : (raw[0] >> 1) & 3;
  for (;;) {
    int r = inflate(&s, Z_BLOCK);
    if (r == Z_STREAM_END) {
      w.ok = true;
      break;
    }
    if (r != Z_OK) break;
    if (s.data_type & 128) {
      // At a block boundary: read the next header's type from the input.
      const size_t bit = (raw.size() - s.avail_in) * 8 - (s.data_type & 7);
      BitReader br{raw};
      br.pos = bit;
      if (s.data_type & 64) continue;  // after the last block
      br.get(1);
      const int type = static_cast<int>(br.get(2));
      if (br.fail) break;
      // An empty stored block (00 00 FF FF) behind a non-stored block that
      // did not end on a byte boundary.
      if (type == 0 && prev_type > 0 && (bit % 8) != 0) {
        const size_t byte = (bit + 3 + 7) / 8;
        if (byte + 4 <= raw.size() && raw[byte] == 0 && raw[byte + 1] == 0 && raw[byte + 2] == 0xFF &&
            raw[byte + 3] == 0xFF)
          w.aligning_empty_blocks++;
      }
      w.types.push_back(type);
      prev_type = type;
      last_block_bit = bit;
    }
  }
  (void)last_block_bit;
  inflateEnd(&s);
  return w;
}
// The gzip-trailer flavours write their 8-byte trailer once, across as many
// calls as the output room needs; a call after the end adds nothing.
TEST_F(DeflateTest, GzipTrailerOnceWhateverTheRoom) {
  const Bytes data = synthetic_text(3000, 8);
  for (uint32_t flavour : {2u, 3u, 7u, 8u, 9u}) {
    arena_reset();
    set_new_gzip_header(gzip_blob(6, flavour, 6));
    FlavourScope fl(flavour, 6);
    const Bytes whole = codec_deflate(data, 1u << 30, 65536);
    ASSERT_GT(whole.size(), 8u);
    const uint8_t* t = whole.data() + whole.size() - 8;
    EXPECT_EQ(static_cast<uint32_t>(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24), ref_crc32(data));
    EXPECT_EQ(static_cast<uint32_t>(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24), data.size());
    for (size_t room : {size_t{1}, size_t{3}, size_t{5}, size_t{8}, size_t{9}, size_t{13}}) {
      SCOPED_TRACE("flavour " + std::to_string(flavour) + " room " + std::to_string(room));
      EXPECT_TRUE(codec_deflate(data, 1000, room) == whole);
    }
    // Driven again after its end: nothing more comes out.
    CompressionStream* st = codec_compress_init(0, 0, 0, 0, 0);
    ASSERT_NE(st, nullptr);
    Bytes out(whole.size() + 64);
    uint32_t used_out = 0, used_in = 0;
    ASSERT_EQ(codec_compress(st, data.data(), out.data(), static_cast<uint32_t>(out.size()),
                             static_cast<uint32_t>(data.size()), &used_out, &used_in, 1),
              Z_STREAM_END);
    EXPECT_EQ(used_out, whole.size());
    for (int again = 0; again < 2; again++) {
      EXPECT_EQ(codec_compress(st, data.data(), out.data(), static_cast<uint32_t>(out.size()), 0, &used_out,
                               &used_in, 1),
                Z_STREAM_END);
      EXPECT_EQ(used_out, 0u);
    }
    codec_compress_end(st);
  }
}

// Pseudo-random bytes (x = x * 1103515245 + 12345, the top byte of each x).
Bytes lcg_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// At the end of its input the zlib forms slide the window as zlib does: a
// repeat from window position 32768 met just when the window must slide
// is not a match for zlib, so not here either; and lengths on multiples of
// 32 KiB keep the match search inside the window (a fenced arena block).
TEST_F(DeflateTest, EndOfInputWindowAsZlib) {
  std::vector<Bytes> inputs;
  for (size_t n : {size_t{65350}, size_t{65400}, size_t{65450}}) {
    Bytes b = lcg_bytes(n, 2);
    for (size_t k = 65274; k < n; k++) b[k] = b[k - 65274 + 32768];
    inputs.push_back(b);
  }
  for (size_t n : {size_t{65536}, size_t{98304}, size_t{131072}}) inputs.push_back(synthetic_text(n, 12));
  for (const Bytes& in : inputs) {
    for (uint32_t flavour : {0u, 1u}) {
      for (uint32_t level = 4; level <= 9; level++) {
        SCOPED_TRACE("length " + std::to_string(in.size()) + " flavour " + std::to_string(flavour) + " level " +
                     std::to_string(level));
        FlavourScope fl(flavour, level);
        EXPECT_TRUE(codec_deflate(in, 1u << 30, 65536) == ref_deflate(in, static_cast<int>(level), flavour ? 15 : -15));
      }
    }
  }
}

// The gzip forms end their input as the gzip program does. Two fixtures
// show what it does there: (a) two candidates for the last match equal
// within the input, told apart by the zero bytes the program places behind
// it; (b) an input ending within a lookahead of the window's end after its
// last slide, whose last strings go out as literals.
TEST_F(DeflateTest, GzipFormsEndTheirInputAsTheGzipProgram) {
  Bytes a = synthetic_text(70000, 5);
  const Bytes pattern = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes text = synthetic_text(300, 6);
  a.insert(a.end(), pattern.begin(), pattern.end());
  a.insert(a.end(), {0, 0, 0, 0});
  a.insert(a.end(), text.begin(), text.begin() + 180);
  a.insert(a.end(), pattern.begin(), pattern.end());
  a.insert(a.end(), {0x11, 0x22});
  a.insert(a.end(), text.begin() + 200, text.begin() + 230);
  a.insert(a.end(), pattern.begin(), pattern.end());
  const Bytes b = synthetic_text(98100, 5);
  const std::string path = "/tmp/fota_deflate_end_" + std::to_string(getpid());
  for (const Bytes* in : {static_cast<const Bytes*>(&a), &b}) {
    write_file(path, *in);
    for (int level : {1, 4, 6, 9}) {
      SCOPED_TRACE((in == &a ? "fixture a level " : "fixture b level ") + std::to_string(level));
      const Bytes ref = run_command("gzip -n -c -" + std::to_string(level) + " < " + path);
      for (uint32_t flavour : {2u, 9u}) {
        const uint32_t flags = static_cast<uint32_t>(level) | 0xC0;
        arena_reset();
        set_new_gzip_header(gzip_blob(level, flavour, flags));
        FlavourScope fl(flavour, flags);
        EXPECT_TRUE(codec_deflate(*in, 16384, 4096) == ref) << "flavour " << flavour;
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
