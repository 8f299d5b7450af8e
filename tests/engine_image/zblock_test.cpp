// Block-zlib delta streams over a stand-in block inflate (zlib's, bounded
// by out_size like the codecs' own), until the codecs are linked here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/engine_ram.h"
#include "tests/engine_image/image_harness.h"

using CodecAllocFn = uint32_t (*)(uint32_t);
using CodecFreeFn = void (*)(uint32_t);
// Returns the number of bytes produced, or 0xFFFFFFFF when zlib reports an error. The unnamed
// parameters are ignored.
uint32_t codec_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*,
                          uint8_t*, uint32_t avail_in, uint32_t, CodecAllocFn, CodecFreeFn, uint32_t out_size) {
  // uncompress reads n as the room in out and rewrites it as the length produced. A block that
  // would inflate past out_size therefore fails instead of overrunning the buffer.
  uLongf n = out_size;
  return uncompress(out, &n, next_in, avail_in) == Z_OK ? static_cast<uint32_t>(n) : 0xFFFFFFFF;
}

using image_test::g_delta;
using image_test::read_delta;

namespace {

// u32 size, u16 compressed length per 4096-byte block, the blocks.
std::vector<uint8_t> zblock_encode(const std::vector<uint8_t>& data) {
  // The blocks are gathered apart from out because the whole length table has to come before the
  // first block.
  std::vector<uint8_t> out(4, 0), blocks;
  put_le32(out.data(), static_cast<uint32_t>(data.size()));
  // 8193 bytes give blocks of 4096, 4096 and 1. Empty data gives the size word alone.
  for (size_t at = 0; at < data.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, data.size() - at);
    // compress takes len as the room available and replaces it with the real length. Random bytes
    // hardly shrink, so a block can end up slightly longer than its input.
    uLongf len = compressBound(n);
    std::vector<uint8_t> c(len);
    compress(c.data(), &len, data.data() + at, n);
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    blocks.insert(blocks.end(), c.begin(), c.begin() + len);
  }
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

void open_stream0(const std::vector<uint8_t>& stream) {
  image_test::reset_engine_ram();
  wdxG.callbacks.readDelta = read_delta;
  g_delta = stream;
  // Static because wdxG.streamHead still points here after the function returns.
  static uint8_t head[1 + 24];
  std::memset(head, 0, sizeof head);
  head[0] = 0xFF;
  put_le32(head + 1, static_cast<uint32_t>(stream.size()));
  wdxG.streamHead = head;
  wdxG.deltaOffset = 0;
  ASSERT_EQ(stream_section_open(), 0u);
}

TEST(BlockZlib, ThreeBlocksOf8193BytesReadAndSeek) {
  const std::vector<uint8_t> data = image_test::random_bytes(8193, 8);
  open_stream0(zblock_encode(data));
  ASSERT_EQ(stream_open(0), 0u);
  DeltaStream* s = &wdxG.streams[0];
  const uint32_t* table = ram_ptr<uint32_t>(s->blockTable);
  // Block data starts after the size word and three u16 lengths, at offset 10.
  EXPECT_EQ(table[0], 4u + 2 * 3);
  std::vector<uint8_t> got(data.size());
  stream_read(s, got.data(), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(got, data);
  // Two bytes from 4095 straddle the first block boundary, and the seek goes backwards after a
  // full read.
  stream_seek(s, 4095);
  uint8_t two[2];
  stream_read(s, two, 2);
  EXPECT_EQ(two[0], data[4095]);
  EXPECT_EQ(two[1], data[4096]);
  EXPECT_EQ(wdxG.error, 0u);
}

TEST(BlockZlib, LengthTableBeyondTheFirst512Bytes) {
  // 400 blocks: the u16 table runs past the first 512 bytes read.
  const std::vector<uint8_t> data = image_test::random_bytes(400 * 4096 - 5, 9);
  open_stream0(zblock_encode(data));
  ASSERT_EQ(stream_open(0), 0u);
  DeltaStream* s = &wdxG.streams[0];
  // The order jumps from the last block to the first and then to block 300, whose length entry
  // lies at 4 + 600 = 604.
  for (uint32_t at : {399u * 4096, 5u, 300u * 4096 + 17}) {
    stream_seek(s, at);
    uint8_t b[100];
    const uint32_t n = std::min<uint32_t>(100, static_cast<uint32_t>(data.size()) - at);
    stream_read(s, b, n);
    EXPECT_EQ(std::memcmp(b, data.data() + at, n), 0) << at;
  }
  EXPECT_EQ(wdxG.error, 0u);
}

TEST(BlockZlib, OversizedOrShortBlocksAreRefused) {
  const std::vector<uint8_t> data = image_test::random_bytes(4096, 10);
  std::vector<uint8_t> bad = zblock_encode(data);
  bad[4] = 0x01, bad[5] = 0x13;  // 4865 bytes: more than a compressed block may hold
  // The extra bytes let the stream really hold the 4865 claimed, so the refusal comes from the
  // length itself and not from running out of data.
  bad.resize(bad.size() + 5000, 0);
  open_stream0(bad);
  EXPECT_EQ(stream_open(0), ENGINE_ERR_CORRUPT_DATA);
  // A second block that inflates to nothing instead of its one byte.
  std::vector<uint8_t> shortBlock = zblock_encode(data);
  put_le32(shortBlock.data(), 4097);
  // The zero length goes in at offset 6, right after the first block's entry, and pushes the block
  // data back by two.
  shortBlock.insert(shortBlock.begin() + 6, {0, 0});
  open_stream0(shortBlock);
  ASSERT_EQ(stream_open(0), 0u);
  // Opening succeeds; the error appears once the seek needs the second block.
  stream_seek(&wdxG.streams[0], 4096);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace
