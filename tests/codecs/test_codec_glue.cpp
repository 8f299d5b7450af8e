// The set-up functions and type-14 parameter tables of the glue, and the
// compressor stream's lifecycle on the arena.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/codec_descriptor.h"
#include "codecs/codec_extras.h"
#include "codecs/codec_param.h"
#include "engine/image/wdxg.h"
#include "tests/codecs/codec_test_deflate.h"

namespace {

// Checks how a compression flavour and its flags are chosen, from a 16-bit descriptor, the tail of
// a blob or a keyed parameter table, and what the streams opened under them then do. The choice
// lives in globals, so each test sets its start values through FlavourScope before it calls the
// codecs. SetUp empties the arena and both image descriptors, because the streams allocate from
// that arena and the parameter codecs leave header lengths in the descriptors. Streams that opened
// are closed with codec_compress_end.
class GlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_reset();
    comp_old_desc = CompImageDesc{};
    comp_new_desc = CompImageDesc{};
  }
};

// Bits 5-8 carry the level and bits 9-11 the form. For 0x6320 the level is 9 and the form 1; bit
// 13 adds 0x40 and bit 14 adds 0x80, so the flags become 0xC9 and the flavour 3. Flags are written
// before the flavour is decided, so a refusal does not roll them back.
TEST_F(GlueTest, DescriptorsSetFlavourAndFlags) {
  struct Case {
    uint16_t d;
    int accepted;
    uint32_t flavour, flags;  // after, from flavour 5 and flags 0x33
  } cases[] = {
      {0x0006, 1, 5, 0x33},            // bits 5-11 clear: nothing changes
      {0xF01F, 1, 5, 0x33},            // only bits 0-4 and 12-15: nothing changes
      {(9 << 5) | (1 << 9), 1, 0, 9},  // form 1, high bits 0: raw
      {(9 << 5) | (1 << 9) | 0x1000, 1, 2, 9},
      {(9 << 5) | (1 << 9) | 0x6000, 1, 3, 9 | 0x40 | 0x80},
      {(9 << 5) | (1 << 9) | 0xA000, 0, 5, 9 | 0x40 | 0x80},  // high bits 5: refused, flags already new
      {(6 << 5) | (3 << 9), 1, 7, 6},
      {(6 << 5) | (3 << 9) | 0x1000, 1, 8, 6},
      {(4 << 5) | (2 << 9) | 0x8000, 1, 5, 4 | 0x80},  // other form: flavour stays
      {(4 << 5) | 0x2000, 1, 5, 4 | 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    FlavourScope fl(5, 0x33);
    EXPECT_EQ(codec_apply_descriptor(c.d), c.accepted);
    EXPECT_EQ(CompressionFlavour, c.flavour);
    EXPECT_EQ(CompressionFlags, c.flags);
  }
}

TEST_F(GlueTest, SelectFlavourFromBlob) {
  FlavourScope fl(5, 0x33);
  const uint8_t blob[] = {0x00, 0x11, 0x22, 0x02, 0x49};
  // One byte cannot hold both values, so the globals stay as they were. The two ignored calls come
  // first, while 5 is still there to be seen unchanged.
  codec_select_flavour(blob, 1);
  EXPECT_EQ(CompressionFlavour, 5u);
  codec_select_flavour(nullptr, 5);
  EXPECT_EQ(CompressionFlavour, 5u);
  // The last two bytes count: 0x02 is the flavour and 0x49 the flags, whatever precedes them.
  codec_select_flavour(blob, 5);
  EXPECT_EQ(CompressionFlavour, 2u);
  EXPECT_EQ(CompressionFlags, 0x49u);
}

// Layout: a 4-byte count, then for each entry a 4-byte key, a 4-byte length and the data, all
// little-endian. {0x100, {0xA1}} becomes 00 01 00 00 01 00 00 00 A1.
Bytes param_table(const std::vector<std::pair<uint32_t, Bytes>>& entries) {
  Bytes t(4);
  // Only the low count byte is filled, so this helper is good for at most 255 entries.
  t[0] = static_cast<uint8_t>(entries.size());
  for (const auto& e : entries) {
    for (int i = 0; i < 4; i++) t.push_back(static_cast<uint8_t>(e.first >> (8 * i)));
    for (int i = 0; i < 4; i++) t.push_back(static_cast<uint8_t>(e.second.size() >> (8 * i)));
    t.insert(t.end(), e.second.begin(), e.second.end());
  }
  return t;
}

// Mode 0 falls back to the nearest entry below, mode 1 does not. The entry stored as 0x203 also
// answers to 0x200 in both modes, yet 0x201 finds it only in mode 0. 0x1FF falls back to 0x100,
// and 0x0FF lies below every entry.
TEST_F(GlueTest, ParamFindExactAndBestBelow) {
  const Bytes t = param_table({{0x100, {0xA1}}, {0x203, {0xB1, 0xB2}}});
  codec_param_set_table(1, t.data(), static_cast<uint32_t>(t.size()));
  codec_param_set_table(0, t.data(), static_cast<uint32_t>(t.size()));
  struct Case {
    uint32_t key;
    int mode;
    int found;  // 0 none, else the first data byte
  } cases[] = {
      {0x200, 0, 0xB1}, {0x201, 0, 0xB1}, {0x1FF, 0, 0xA1}, {0x0FF, 0, 0}, {0x203, 0, 0xB1},
      {0x100, 1, 0xA1}, {0x200, 1, 0xB1}, {0x203, 1, 0xB1}, {0x201, 1, 0}, {0x1FF, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t r = codec_param_find(c.key, &data, &len, 1, c.mode);
    if (c.found == 0) {
      EXPECT_EQ(r, CODEC_PARAM_NOT_FOUND);
    } else {
      // Must stop the test on failure, since data is still null then and the next line reads
      // through it.
      ASSERT_EQ(r, 0u);
      EXPECT_EQ(data[0], c.found);
    }
  }
  // A table whose entry runs past its end finds nothing there.
  Bytes cut = t;
  // The table shrinks from 23 to 22 bytes while the last entry, whose data starts at offset 21,
  // still claims two.
  cut.resize(t.size() - 1);
  codec_param_set_table(1, cut.data(), static_cast<uint32_t>(cut.size()));
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(codec_param_find(0x203, &data, &len, 1, 1), CODEC_PARAM_NOT_FOUND);
  Bytes empty(4, 0);
  codec_param_set_table(1, empty.data(), 4);
  EXPECT_EQ(codec_param_find(0x100, &data, &len, 1, 0), CODEC_PARAM_NOT_FOUND);
}

// The type-14 decompressor runs the real one under the entry's flavour and
// restores the globals; the type-14 compress-init needs an exact entry and
// stores the entry as the new image's gzip header.
TEST_F(GlueTest, ParamCodecsUseTheEntry) {
  codec_param_set_callbacks(codec_compress_init, codec_decompress);
  const Bytes data = synthetic_text(3000, 8);
  // Raw deflate, to suit entry 0x1000, whose last two bytes select flavour 0 and level 9.
  const Bytes raw = ref_deflate(data, 6, -15);
  const Bytes t =
      param_table({{0x1000, {0x00, 0x09}}, {0x2000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x09}}});
  const uint8_t* table = arena_copy(t);
  codec_param_set_table(1, table, static_cast<uint32_t>(t.size()));
  codec_param_set_table(0, table, static_cast<uint32_t>(t.size()));
  wdxG.decompressorFlag = 1;
  // Flavour 1 expects a zlib wrapper, so the raw input decodes only if the entry's flavour really
  // replaces it.
  FlavourScope fl(1, 9);
  Bytes out(data.size());
  // No entry has key 0x1002, so the search falls back to 0x1000; its 2-byte length then shows up
  // in comp_old_desc.
  uint32_t n = codec_param_decompress(raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      static_cast<uint32_t>(raw.size()), 0x1002, mal_allocate_from_end,
                                      mal_set_free_finish, static_cast<uint32_t>(out.size()));
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(out == data);
  EXPECT_EQ(CompressionFlavour, 1u);
  EXPECT_EQ(comp_old_desc.gzipHeaderLength, 2u);
  EXPECT_EQ(codec_param_decompress(raw.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   static_cast<uint32_t>(raw.size()), 0x0FFF, nullptr, nullptr, 100),
            CODEC_PARAM_NOT_FOUND);

  // 0x2001 would fall back to 0x2000 in a best-below search; here the near miss gives null.
  EXPECT_EQ(codec_param_compress_init((9 << 5) | (1 << 9) | 0x1000, 0, 0, 0, 0x2001), nullptr);
  CompressionStream* s = codec_param_compress_init((9 << 5) | (1 << 9) | 0x1000, 0, 0, 0, 0x2000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(comp_new_desc.gzipHeaderLength, 9u);
  Bytes z(4096);
  uint32_t used_out = 0, used_in = 0;
  EXPECT_EQ(codec_compress(s, data.data(), z.data(), 4096, static_cast<uint32_t>(data.size()), &used_out, &used_in, 1),
            Z_STREAM_END);
  codec_compress_end(s);
  // 1F 8B 08 and the 7 header bytes of the entry
  const uint8_t head[] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(std::memcmp(z.data(), head, sizeof head), 0);
  z.resize(used_out);
  Bytes back;
  // Window bits 31 make zlib expect a gzip member, so the CRC-32 and length in the trailer are
  // checked as well.
  ASSERT_TRUE(ref_inflate(z, 31, back));
  EXPECT_TRUE(back == data);
}

TEST_F(GlueTest, CompressInitRefusalsAndRelease) {
  FlavourScope fl(1, 9);
  // Stream buffers come off the arena's end, so this mark, taken before any init, shows later
  // whether codec_compress_end gave everything back.
  const uint32_t end0 = arena_finish();
  // Level 10 from the descriptor: deflateInit2_ refuses it.
  EXPECT_EQ(codec_compress_init(10 << 5, 0, 0, 0, 0), nullptr);
  arena_reset();
  EXPECT_EQ(codec_compress_init((9 << 5) | (1 << 9) | 0xA000, 0, 0, 0, 0), nullptr);  // refused descriptor
  arena_reset();
  CompressionStream* s = codec_compress_init(9 << 5, 0, 0, 0, 0);
  ASSERT_NE(s, nullptr);
  codec_compress_end(s);
  EXPECT_EQ(arena_finish(), end0);
  // An arena too small for the buffers: null, and nothing is left behind
  // but what the caller releases.
  arena_reset();
  // Uses up the arena in 64 KiB steps until at most 200000 bytes remain or an allocation fails. In
  // zlib, window bits 15 with memLevel 8 need about 256 KiB.
  while (mal_allocate(1 << 16) != 0 && arena_finish() - arena_start() > 200000) {
  }
  EXPECT_EQ(codec_compress_init(9 << 5, 0, 0, 0, 0), nullptr);
}

TEST_F(GlueTest, DoubledLiteralBufferAndLevelLimit) {
  CompressionStream s{};
  s.zalloc = mal_allocate_from_end;
  s.zfree = mal_set_free_finish;
  {
    FlavourScope fl(1, 0x89);
    // The level argument 1 loses to the low four flag bits, 9. Flag 0x80 doubles the literal
    // buffer from the 16384 entries of memLevel 8 to 32768, and the pending buffer is four times
    // that, 131072 bytes.
    ASSERT_EQ(deflateInit2_(&s, 1, Z_DEFLATED, 15, 8, 0, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE)), Z_OK);
    const deflate_state* d = static_cast<const deflate_state*>(s.state);
    EXPECT_EQ(d->lit_bufsize, 32768u);
    EXPECT_EQ(d->pending_buf_size, 131072u);
    EXPECT_EQ(d->level, 9);
    EXPECT_EQ(deflateEnd(&s), Z_OK);
  }
  {
    // No allocator: refused rather than called.
    FlavourScope fl(1, 9);
    CompressionStream bare{};
    EXPECT_EQ(deflateInit2_(&bare, 1, Z_DEFLATED, 15, 8, 0, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE)),
              Z_STREAM_ERROR);
  }
  {
    // The low four bits give level 10, which is refused although the argument asks for level 1.
    FlavourScope fl(1, 0x0A);
    EXPECT_EQ(deflateInit2_(&s, 1, Z_DEFLATED, 15, 8, 0, "1.2.3", static_cast<int>(COMPRESSION_STREAM_SIZE)),
              Z_STREAM_ERROR);
    // Level 10 is still in force, so getting Z_VERSION_ERROR shows that the stream size is checked
    // before the level.
    EXPECT_EQ(deflateInit2_(&s, 1, Z_DEFLATED, 15, 8, 0, "1.2.3", 12), Z_VERSION_ERROR);
    EXPECT_EQ(inflateInit2_(&s, 15, "2.0", static_cast<int>(COMPRESSION_STREAM_SIZE)), Z_VERSION_ERROR);
  }
}

// A stored gzip header tail longer than the pending buffer is refused, not
// copied past it.
TEST_F(GlueTest, OversizedGzipHeaderIsRefused) {
  // With the two selector bytes taken off, 69998 header bytes remain, more than the 65536-byte
  // pending buffer used without flag 0x80.
  Bytes blob(70000, 0);
  blob[blob.size() - 2] = 2;
  blob[blob.size() - 1] = 9;
  set_new_gzip_header(blob);
  FlavourScope fl(2, 9);
  // Descriptor 0 leaves flavour 2 in place. Init still succeeds; the refusal comes from the first
  // codec_compress call, and the stream must be ended all the same.
  CompressionStream* s = codec_compress_init(0, 0, 0, 0, 0);
  ASSERT_NE(s, nullptr);
  const Bytes data = synthetic_text(1000, 1);
  Bytes out(4096);
  uint32_t used_out = 0, used_in = 0;
  EXPECT_EQ(codec_compress(s, data.data(), out.data(), 4096, 1000, &used_out, &used_in, 1), -1);
  codec_compress_end(s);
}

TEST_F(GlueTest, Extras) {
  EXPECT_STREQ(path_basename("a/b\\c/file.bin"), "file.bin");
  EXPECT_STREQ(path_basename("plain"), "plain");
  // The bound is n + (n >> 12) + (n >> 14) + 11, which for 65536 adds 16, 4 and 11.
  EXPECT_EQ(compressBound(1 << 16), (1u << 16) + 11 + 16 + 4);
  Bytes buf = synthetic_text(1000, 2);
  // Copied first because the stream is built in place over buf. The 11 extra bytes are a 2-byte
  // zlib header, a 5-byte stored block header and the 4-byte adler32.
  const Bytes data = buf;
  buf.resize(1011);
  EXPECT_EQ(codec_make_stored_zlib(buf.data(), 1000), 1011u);
  Bytes back;
  ASSERT_TRUE(ref_inflate(buf, 15, back));  // the system zlib checks the adler32 too
  EXPECT_TRUE(back == data);
  CompressionStream* s = codec_inflate_stream_new();
  ASSERT_NE(s, nullptr);
  // The state is the static object, not an arena block, so it is shared by whatever else uses that
  // object.
  EXPECT_EQ(s->state, &inflate_static_state);
  EXPECT_EQ(s->zalloc, mal_allocate_from_end);
}

}  // namespace
