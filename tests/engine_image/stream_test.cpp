// Delta streams over a delta in memory: escaped integers, buffer refills,
// seeks in raw and LZMA-alone streams, headers that are refused, and reads
// past a stream's end.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/image/delta_stream.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/engine_ram.h"
#include "tests/engine_image/image_harness.h"
#include "tools/dp_builder/lzma_alone.h"

using image_test::g_delta;
using image_test::g_delta_reads;
using image_test::read_delta;

namespace {

// Six streams back to back from delta offset 0, opened as a section.
class Streams : public testing::Test {
 protected:
  // Writes the head that stream_section_open() reads: the codec byte, then six little-endian
  // 32-bit sizes, 25 bytes in all. Streams the caller leaves out get size 0. A failed ASSERT here
  // leaves only this helper, so the calling test still runs on.
  void open(const std::vector<std::vector<uint8_t>>& streams, uint8_t codec) {
    image_test::reset_engine_ram();
    wdxG.callbacks.readDelta = read_delta;
    g_delta.clear();
    head_.assign(1 + 4 * 6, 0);
    head_[0] = codec;
    for (size_t i = 0; i < 6; i++) {
      const std::vector<uint8_t> s = i < streams.size() ? streams[i] : std::vector<uint8_t>{};
      put_le32(head_.data() + 1 + 4 * i, static_cast<uint32_t>(s.size()));
      g_delta.insert(g_delta.end(), s.begin(), s.end());
    }
    wdxG.streamHead = head_.data();
    wdxG.deltaOffset = 0;
    ASSERT_EQ(stream_section_open(), 0u);
  }
  DeltaStream* s(int i) { return &wdxG.streams[i]; }
  // A member because wdxG.streamHead points into it after open() has returned.
  std::vector<uint8_t> head_;
};

TEST_F(Streams, EscapedIntegers) {
  // Values below 0xFF take one byte. 0xFF announces two bytes (FF 00 gives 255), and FF FF there
  // announces four more (FF FF 00 00 gives 65535), so the three values take 1 + 3 + 7 = 11 bytes.
  const std::vector<uint8_t> bytes = {0xFE, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,  // 254, 255, 65535
                                      0x01, 0x02,                                                     // -1, 1
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  open({bytes}, 0);
  ASSERT_EQ(stream_open(0), 0u);
  EXPECT_EQ(stream_read_varint(s(0)), 254u);
  EXPECT_EQ(stream_pos(s(0)), 1u);
  EXPECT_EQ(stream_read_varint(s(0)), 255u);
  EXPECT_EQ(stream_read_varint(s(0)), 65535u);
  EXPECT_EQ(stream_pos(s(0)), 11u);
  // Signed values carry the sign in the low bit: 1 gives -1 and 2 gives 1. For INT32_MIN the
  // four-byte field is all ones too, and the value follows in four further bytes.
  EXPECT_EQ(stream_read_svarint(s(0)), -1);
  EXPECT_EQ(stream_read_svarint(s(0)), 1);
  EXPECT_EQ(stream_read_svarint(s(0)), INT32_MIN);
  EXPECT_EQ(wdxG.error, 0u);
  // One byte more than the stream holds: refused, nothing read.
  EXPECT_EQ(stream_read_u8(s(0)), 0u);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

TEST_F(Streams, MemoryStreamReadsStopAtItsSize) {
  open({{}, {}, {0x10, 0x20, 0x30}}, 0);
  MemoryStream* m = stream_whole(2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(stream_whole(2), m);
  EXPECT_EQ(mem_read_le16(m), 0x2010u);
  // One byte is left for a two-byte read, so the result is 0 and not a partial 0x30.
  EXPECT_EQ(mem_read_le16(m), 0u);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

// Reads across refills and seeks both ways give the stream's bytes, for raw
// and LZMA-alone streams, buffered and whole.
TEST_F(Streams, SeeksAndRefillsGiveTheStreamBytes) {
  const std::vector<uint8_t> data = image_test::random_bytes(3 * 8192 + 77, 5);
  for (uint8_t codec : {0x00, 0x01, 0x81}) {
    const std::vector<uint8_t> enc = codec ? dp_builder::lzma_alone_encode(data, 6, 1 << 16) : data;
    open({enc}, codec);
    ASSERT_EQ(stream_open(0), 0u) << int(codec);
    std::vector<uint8_t> got(data.size());
    stream_read(s(0), got.data(), 5000);
    stream_read(s(0), got.data() + 5000, static_cast<uint32_t>(data.size()) - 5000);
    EXPECT_EQ(got, data) << int(codec);
    // The offsets jump both ways, and 8191 reads across a multiple of 8192. The furthest read ends
    // at 24300, inside the 24653 bytes.
    for (uint32_t at : {100u, 20000u, 8191u, 8192u, 3u, 24000u}) {
      stream_seek(s(0), at);
      uint8_t b[300];
      stream_read(s(0), b, sizeof b);
      EXPECT_EQ(std::memcmp(b, data.data() + at, sizeof b), 0) << int(codec) << " at " << at;
      EXPECT_EQ(stream_pos(s(0)), at + 300);
    }
    std::vector<uint8_t> buf(data.begin() + 40, data.begin() + 140);
    stream_seek(s(0), 40);
    stream_sub(s(0), buf.data(), 100);
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
    // The subtraction moved the position on by 100, so the addition has to seek back to meet the
    // same bytes.
    stream_seek(s(0), 40);
    stream_add(s(0), buf.data(), 100);
    EXPECT_EQ(buf, std::vector<uint8_t>(data.begin() + 40, data.begin() + 140));
    EXPECT_EQ(wdxG.error, 0u);
    // Comes last in the pass because it leaves wdxG.error set; the next codec starts again with
    // open().
    stream_seek(s(0), static_cast<uint32_t>(data.size()) + 1);
    EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
  }
}

TEST_F(Streams, LzmaHeadersThatAreRefused) {
  std::vector<uint8_t> good = dp_builder::lzma_alone_encode(image_test::random_bytes(100, 6), 6, 1 << 16);
  struct Row {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // An LZMA-alone header is 13 bytes: properties at 0, dictionary size at 1, 64-bit unpacked size
  // at 5. Properties go up to 224 (8 + 9 * 24), so 225 is the first bad value. Offset 10 lies in
  // the size's upper half and adds 2^40.
  for (const Row& r : {Row{"size_not_stored", 5, 0xFF}, Row{"properties_225", 0, 225}, Row{"high_word", 10, 1}}) {
    std::vector<uint8_t> bad = good;
    if (r.at == 5) std::memset(bad.data() + 5, 0xFF, 4);
    else bad[r.at] = r.value;
    open({bad}, 0x01);
    EXPECT_EQ(stream_open(0), ENGINE_ERR_CORRUPT_DATA) << r.name;
  }
  // Shorter than its header.
  open({std::vector<uint8_t>(good.begin(), good.begin() + 12)}, 0x01);
  EXPECT_EQ(stream_open(0), ENGINE_ERR_CORRUPT_DATA);
}

TEST_F(Streams, LzmaSizeZeroIsEmptyAndNeverDecoded) {
  std::vector<uint8_t> empty(13, 0);
  // 93 is 3 + 9 * (0 + 5 * 2), a valid properties byte, so only the zero size sets this header
  // apart.
  empty[0] = 93;
  open({empty}, 0x01);
  // Cleared after open() so that the count covers stream_open() alone.
  g_delta_reads = 0;
  EXPECT_EQ(stream_open(0), 0u);
  EXPECT_EQ(g_delta_reads, 1u);  // the header only
  uint8_t b = 0;
  stream_read(s(0), &b, 0);
  EXPECT_EQ(wdxG.error, 0u);
  stream_read(s(0), &b, 1);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace
