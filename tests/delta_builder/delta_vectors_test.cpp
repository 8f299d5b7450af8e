// Hand-made vectors for the worked examples of the format: escaped integers,
// a delta written out byte by byte, the update-order layout of the literal
// stream, signatures with excluded ranges and the LZMA-alone header.
#include <gtest/gtest.h>
#include <zlib.h>

#include "board/platform/le_bytes.h"
#include "tools/delta_builder/delta_fixtures.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"
#include "tools/delta_builder/delta_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t crc(const Bytes& b, size_t a, size_t e) { return static_cast<uint32_t>(crc32(0, b.data() + a, e - a)); }

void u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(DeltaVectors, EscapedIntegers) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {65534, {0xFF, 0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes out;
    delta_builder::put_esc(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    size_t pos = 0;
    uint32_t v = 0;
    ASSERT_TRUE(decode_esc(c.bytes, pos, v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
  size_t pos = 0;
  uint32_t v;
  EXPECT_FALSE(decode_esc(Bytes{0xFF, 0xFF}, pos, v));
}

TEST(DeltaVectors, SignedEscapedIntegers) {
  struct Case {
    int32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2147483647, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
      {-2147483647 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    Bytes out;
    delta_builder::put_sesc(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    size_t pos = 0;
    int32_t v = 0;
    ASSERT_TRUE(decode_sesc(c.bytes, pos, v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

// Identical 40-byte images in 16-byte sectors: three sectors (the last one
// short), nothing to rewrite, and a new image that is one piece of one copy
// run. Every byte of the delta is spelled out.
TEST(DeltaVectors, OnePieceDeltaByteForByte) {
  Bytes img = fixture_bytes(40, 11);
  Bytes s1 = {0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 13, 0, 0, 0, 1, 0, 0, 6};
  s1.insert(s1.end(), 13, 0);
  Bytes s2 = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 40, 0};
  Bytes s3 = {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF};
  for (int pass = 0; pass < 2; ++pass)
    for (size_t s = 0; s < 3; ++s) u32(s3, crc(img, 16 * s, std::min<size_t>(40, 16 * s + 16)));
  s3.push_back(1);
  Bytes s5 = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
  Bytes d(100, 0);
  d.push_back(0);  // StreamCodec raw
  u32(d, 0);
  u32(d, static_cast<uint32_t>(s1.size()));
  u32(d, static_cast<uint32_t>(s2.size()));
  u32(d, static_cast<uint32_t>(s3.size()));
  u32(d, 0);
  u32(d, static_cast<uint32_t>(s5.size()));
  for (const Bytes* s : {&s1, &s2, &s3, &s5}) d.insert(d.end(), s->begin(), s->end());
  const uint32_t words[22] = {0, static_cast<uint32_t>(d.size()), 62300, 62250, 0, 1, 2, 0, 0x80000000u, 0,
                              0, 0, 40, 40, 16, 0, 0x10000};
  for (int i = 0; i < 22; ++i) put_le32(&d[4 * i], words[i]);
  put_le32(&d[88], 40);
  put_le32(&d[92], 40);
  put_le32(&d[96], crc(img, 0, 40));
  put_le32(&d[0], crc(d, 4, d.size()));

  DeltaBuildOptions opt;
  opt.sector_size = 16;
  opt.ram_needed = 0x10000;
  EXPECT_EQ(build_delta(img, img, opt), d);
  DecodeResult dec = delta_decode(d, img);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.image, img);
  ASSERT_EQ(dec.sections[0].pieces.size(), 1u);
  EXPECT_EQ(dec.sections[0].pieces[0].runs, std::vector<uint32_t>{40});
}

// Update order 2, 0 then 0xFFFF over four sectors: sectors 1 and 3 are
// unchanged, the order is 2, 0, 1, 3, and the literal stream holds sector 2's
// bytes before sector 0's.
TEST(DeltaVectors, LiteralsFollowTheUpdateOrder) {
  const uint32_t S = 8;
  Bytes old = fixture_bytes(32, 12), neu = old;
  Bytes lit0 = fixture_bytes(8, 13), lit2 = fixture_bytes(8, 14);
  std::copy(lit0.begin(), lit0.end(), neu.begin());
  std::copy(lit2.begin(), lit2.end(), neu.begin() + 16);
  Bytes s0 = cat({lit2, lit0});
  Bytes s1 = {0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 6};
  s1.insert(s1.end(), 16, 0);
  // Pieces: empty {0,0}, {8,8,8}, {24,24,8}; runs 0 | 8 | 8 | terminator.
  Bytes s2 = {3, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 8, 8, 0};
  Bytes s3 = {2, 0, 0, 0, 0xFF, 0xFF, /*buffer 0*/ 2, 1, 4, 0xFF, 0xFF, /*buffer 1*/ 2, 0xFF, 0xFF};
  for (size_t s = 0; s < 4; ++s) u32(s3, crc(old, S * s, S * s + S));
  for (size_t s = 0; s < 4; ++s) u32(s3, crc(neu, S * s, S * s + S));
  s3.insert(s3.end(), {1, 0, 16, 8, 1, 0, 16, 8, 1});
  Bytes s5 = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  Bytes d(100, 0);
  d.push_back(0);
  Bytes empty;
  for (const Bytes* s : {&s0, &s1, &s2, &s3, &empty, &s5}) u32(d, static_cast<uint32_t>(s->size()));
  for (const Bytes* s : {&s0, &s1, &s2, &s3, &s5}) d.insert(d.end(), s->begin(), s->end());
  const uint32_t words[22] = {0, static_cast<uint32_t>(d.size()), 62300, 62250, 0, 1, 2, 0, 0x80000000u, 0,
                              0, 0, 32, 32, S, 0, 0x10000};
  for (int i = 0; i < 22; ++i) put_le32(&d[4 * i], words[i]);
  put_le32(&d[88], 32);
  put_le32(&d[92], 32);
  put_le32(&d[96], crc(old, 0, 32));
  put_le32(&d[0], crc(d, 4, d.size()));

  DecodeResult dec = delta_decode(d, old);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.image, neu);
  EXPECT_EQ(dec.sections[0].order, (std::vector<uint16_t>{2, 0}));
  ASSERT_EQ(dec.sections[0].slot_lists.size(), 2u);
  EXPECT_EQ(dec.sections[0].slot_lists[0][0].span, 2);  // a period that takes no run
  EXPECT_EQ(dec.sections[0].slot_lists[0][1].from, 2);

  // The same bytes with sector 0's literals first decode to a different image,
  // which the new-sector signatures refuse.
  Bytes swapped = d;
  size_t lit_at = 100 + 1 + 24;
  std::copy(lit0.begin(), lit0.end(), swapped.begin() + static_cast<long>(lit_at));
  std::copy(lit2.begin(), lit2.end(), swapped.begin() + static_cast<long>(lit_at + 8));
  put_le32(&swapped[0], crc(swapped, 4, swapped.size()));
  EXPECT_FALSE(delta_decode(swapped, old).ok);
}

// Gaps with g > 0 (3 bytes inserted) and g < 0 (4 old bytes dropped): new =
// old[0, 8) + 3 literals + old[8, 20) + old[24, 32), one sector of 32 bytes
// rewritten in place from its own old bytes.
TEST(DeltaVectors, InsertionAndDeletionGaps) {
  Bytes old = fixture_bytes(32, 17), ins = {0xA1, 0xB2, 0xC3};
  Bytes neu = cat({slice(old, 0, 8), ins, slice(old, 8, 20), slice(old, 24, 32)});
  Bytes s1 = {0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 6};
  s1.insert(s1.end(), 7, 0);
  Bytes s2 = {3, 0, 0, 0, 1, 0, 0, 0, 4, 0, 8, 12, 8, 0};
  // Order {0}; buffer 0 one period of one position, buffer 1 likewise.
  Bytes s3 = {0, 0, 0xFF, 0xFF, 1, 0xFF, 0xFF, 1, 0xFF, 0xFF};
  u32(s3, crc(old, 0, 32));
  u32(s3, crc(neu, 0, 31));
  s3.insert(s3.end(), {1, 6, 0, 1, 7, 0, 1});  // c, g = 3, gap 0, c, g = -4, gap 0, c
  Bytes s5 = {0, 0, 0, 0, 1, 0};
  Bytes d(100, 0), empty;
  d.push_back(0);
  for (const Bytes* s : {&ins, &s1, &s2, &s3, &empty, &s5}) u32(d, static_cast<uint32_t>(s->size()));
  for (const Bytes* s : {&ins, &s1, &s2, &s3, &s5}) d.insert(d.end(), s->begin(), s->end());
  const uint32_t words[22] = {0, static_cast<uint32_t>(d.size()), 62300, 62250, 0, 1, 2, 0, 0x80000000u, 0,
                              0, 0, 32, 31, 32, 0, 0x10000};
  for (int i = 0; i < 22; ++i) put_le32(&d[4 * i], words[i]);
  put_le32(&d[88], 32);
  put_le32(&d[92], 31);
  put_le32(&d[96], crc(old, 0, 32));
  put_le32(&d[0], crc(d, 4, d.size()));

  DecodeResult dec = delta_decode(d, old);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.image, neu);
  const auto& p = dec.sections[0].pieces;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>({p[1].old_offset, p[1].new_offset, p[1].length}), std::vector<uint32_t>({8, 11, 12}));
  EXPECT_EQ(std::vector<uint32_t>({p[2].old_offset, p[2].new_offset, p[2].length}), std::vector<uint32_t>({24, 23, 8}));
  EXPECT_EQ(dec.sections[0].groups, 1u);
}

// Signatures leave excluded ranges out: over [0, 4096) with {100, 100, 50}
// the old sector's sig is that of bytes 0-99 continued over 150-4095; a range
// whose old offset is 0xFFFFFFFF changes nothing on the old side.
TEST(DeltaVectors, SignaturesSkipExcludedRanges) {
  Bytes img = fixture_bytes(4096, 15), neu = img;
  neu[3000] ^= 1;
  auto skip = [](const Bytes& b) {
    return static_cast<uint32_t>(crc32(crc32(0, b.data(), 100), b.data() + 150, 4096 - 150));
  };
  struct Case {
    DeltaExcludedRange range;
    uint32_t old_sig, new_sig;
  };
  const Case cases[] = {
      {{100, 100, 50}, skip(img), skip(neu)},
      {{0xFFFFFFFFu, 100, 50}, crc(img, 0, 4096), skip(neu)},
      {{100, 0xFFFFFFFFu, 50}, skip(img), crc(neu, 0, 4096)},
  };
  for (const Case& c : cases) {
    DeltaBuildOptions opt;
    opt.sector_size = 4096;
    opt.excluded = {c.range};
    DecodeResult dec = delta_decode(build_delta(img, neu, opt), img);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.sections[0].old_sigs, std::vector<uint32_t>{c.old_sig});
    EXPECT_EQ(dec.sections[0].new_sigs, std::vector<uint32_t>{c.new_sig});
    EXPECT_EQ(dec.sections[0].old_image_sig, c.old_sig);
    EXPECT_EQ(dec.sections[0].excluded, (std::vector<uint32_t>{c.range.old_offset, c.range.new_offset, 50}));
  }
}

// A plain section of 10000 bytes in 4096-byte sectors has three new sectors,
// the last of 1808 bytes; a slot list whose first escaped integer already
// reaches the order count is one record and its closing record.
TEST(DeltaVectors, ThreeSectorsOfTenThousandBytes) {
  Bytes old = fixture_bytes(10000, 18), neu = old;
  neu[9000] ^= 1;
  DeltaBuildOptions opt;
  opt.sector_size = 4096;
  DecodeResult dec = delta_decode(build_delta(old, neu, opt), old);
  ASSERT_TRUE(dec.ok) << dec.error;
  const DecodedSection& sec = dec.sections[0];
  EXPECT_EQ(sec.new_sigs, (std::vector<uint32_t>{crc(neu, 0, 4096), crc(neu, 4096, 8192), crc(neu, 8192, 10000)}));
  EXPECT_EQ(sec.order, std::vector<uint16_t>{2});
  for (const auto& list : sec.slot_lists) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].from, 1);
  }
}

TEST(DeltaVectors, LzmaAloneHeader) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{70000}}) {
    Bytes raw = fixture_bytes(static_cast<uint32_t>(n), 16);
    Bytes s = delta_builder::lzma_alone_encode(raw);
    ASSERT_GE(s.size(), 13u);
    EXPECT_EQ(s[0], 93);  // lc 3, lp 0, pb 2
    uint32_t dict = get_le32(&s[1]);
    EXPECT_GE(dict, std::min<uint32_t>(static_cast<uint32_t>(n), 1u << 20));
    EXPECT_EQ(dict & (dict - 1), 0u);
    EXPECT_EQ(get_le32(&s[5]), n);
    EXPECT_EQ(get_le32(&s[9]), 0u);
    if (n == 0) {
      EXPECT_EQ(s.size(), 13u);
    }
  }
}

}  // namespace
