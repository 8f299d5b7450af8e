// Builder options: excluded ranges, several sections, buffer counts and
// internal buffers, the BackupTag flag, and the options it refuses.
#include <gtest/gtest.h>

#include "board/platform/le_bytes.h"
#include "tools/delta_builder/delta_fixtures.h"
#include "tests/delta_builder/inplace_sim.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every section applied in place, with a power cut at every write.
void expect_inplace_with_cuts(const DecodeResult& dec, const Bytes& old_image, const Bytes& new_image) {
  for (const DecodedSection& sec : dec.sections) {
    uint32_t base = sec.words[10];
    Bytes o = slice(old_image, base, base + sec.old_size), n = slice(new_image, base, base + sec.new_size);
    InplaceSim clean(sec, o, n);
    ASSERT_TRUE(clean.run());
    ASSERT_EQ(clean.image(), n);
    for (uint64_t cut = 0; cut < clean.writes(); ++cut) {
      InplaceSim sim(sec, o, n);
      ASSERT_FALSE(sim.run(cut, CutMode::TORN));
      ASSERT_TRUE(sim.run());
      ASSERT_EQ(sim.image(), n) << "section at " << base << " cut " << cut;
    }
  }
}

// An excluded range with both offsets carries the device's own bytes from
// its old to its new offset; one with only an old offset is never reused.
// The delta then applies to every device whatever those bytes hold.
TEST(DeltaOptions, ExcludedRanges) {
  const uint32_t S = 512;
  Bytes old = fixture_bytes(7 * S, 21);
  Bytes neu = old;
  Bytes patch = fixture_bytes(45, 22);
  std::copy(patch.begin(), patch.end(), neu.begin() + 700);
  neu[2800] ^= 1;
  neu[3400] ^= 1;
  DeltaBuildOptions opt;
  opt.sector_size = S;
  opt.excluded = {{1000, 1000, 300}, {2600, 0xFFFFFFFFu, 20}, {3100, 3300, 40}};
  DeltaBuildResult res = build_delta_ex(old, neu, opt);
  ASSERT_FALSE(res.delta.empty()) << res.error;
  Bytes other = old;
  for (uint32_t i = 1000; i < 1300; ++i) other[i] ^= 0x5A;
  for (uint32_t i = 2600; i < 2620; ++i) other[i] ^= 0xA5;
  for (uint32_t i = 3100; i < 3140; ++i) other[i] ^= 0x3C;
  for (const Bytes* o : {&old, &other}) {
    Bytes want = neu;
    std::copy_n(o->begin() + 1000, 300, want.begin() + 1000);
    std::copy_n(o->begin() + 3100, 40, want.begin() + 3300);
    DecodeResult dec = delta_decode(res.delta, *o);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.image, want);
    // Sector 2 changes only where its bytes are carried in place: untouched.
    // Sectors 5 (with dropped old bytes) and 6 (the moved range) change.
    std::vector<uint16_t> order = dec.sections[0].order;
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<uint16_t>{1, 5, 6}));
    expect_inplace_with_cuts(dec, *o, want);
  }
  // Bytes outside the ranges still count.
  Bytes bad = old;
  bad[999] ^= 1;
  EXPECT_FALSE(delta_decode(res.delta, bad).ok);

  // A sector whose bytes change only inside excluded ranges would read as old
  // and new at once on some device: refused.
  struct Case {
    const char* name;
    DeltaExcludedRange range;
  };
  for (const Case& c : {Case{"new side", {0xFFFFFFFFu, 3300, 40}}, Case{"old side", {3300, 0xFFFFFFFFu, 40}}}) {
    Bytes changed_inside = old;
    for (uint32_t i = 3300; i < 3340; ++i) changed_inside[i] ^= 1;
    opt.excluded = {c.range};
    DeltaBuildResult amb = build_delta_ex(old, changed_inside, opt);
    EXPECT_TRUE(amb.delta.empty()) << c.name;
    EXPECT_NE(amb.error.find("only inside excluded ranges"), std::string::npos) << c.name << ": " << amb.error;
  }
}

TEST(DeltaOptions, SeveralSections) {
  const uint32_t S = 512;
  struct Case {
    const char* name;
    size_t fixture;
    std::vector<uint32_t> splits;
    bool ifs;
  };
  const Case cases[] = {
      {"three sections over an insertion", 0, {2 * S, 5 * S}, false},
      {"growth whose last section has no old bytes", 4, {9 * S}, false},
      {"shrinkage", 5, {S, 4 * S}, false},
      {"XOR backup in every section", 1, {3 * S}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaFixture fx = delta_fixtures(S)[c.fixture];
    DeltaBuildOptions opt;
    opt.sector_size = S;
    opt.section_splits = c.splits;
    opt.codec = DeltaCodec::LZMA;
    opt.ifs = c.ifs;
    DeltaBuildResult res = build_delta_ex(fx.old_image, fx.new_image, opt);
    ASSERT_FALSE(res.delta.empty()) << res.error;
    DecodeResult dec = delta_decode(res.delta, fx.old_image);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.image, fx.new_image);
    EXPECT_EQ(dec.first_words[8] & 0x10, 0x10u);
    EXPECT_EQ(dec.first_words[5], c.splits.size() + 1);
    ASSERT_EQ(dec.sections.size(), c.splits.size() + 1);
    for (size_t i = 0; i < dec.sections.size(); ++i) {
      EXPECT_EQ(dec.sections[i].words[10], i == 0 ? 0 : c.splits[i - 1]);
      EXPECT_EQ(dec.sections[i].words[8] & 0x10, 0u);
      EXPECT_EQ((dec.sections[i].words[8] & 0x20000000u) != 0, c.ifs);
    }
    EXPECT_EQ(dec.first_words[8] & 0x20000000u, 0u);
    if (!c.ifs) expect_inplace_with_cuts(dec, fx.old_image, fx.new_image);
  }
}

TEST(DeltaOptions, BuffersAndInternalBuffers) {
  const uint32_t S = 512;
  DeltaFixture fx = delta_fixtures(S)[1];  // the swap: a cycle that needs a kept piece
  struct Case {
    const char* name;
    uint32_t buffers;
    std::vector<int16_t> internal;
    uint32_t data_slot;
    bool keeps;
  };
  const Case cases[] = {
      {"one buffer: nothing can be kept", 1, {}, 0, false},
      {"two buffers", 2, {}, 0, true},
      {"three buffers, data in the second", 3, {}, 1, true},
      {"data in an internal buffer", 1, {20, 21}, 1, true},
      {"internal buffers without data", 2, {-1}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaBuildOptions opt;
    opt.sector_size = S;
    opt.num_buffers = c.buffers;
    opt.internal_buffers = c.internal;
    opt.data_slot = c.data_slot;
    DeltaBuildResult res = build_delta_ex(fx.old_image, fx.new_image, opt);
    ASSERT_FALSE(res.delta.empty()) << res.error;
    DecodeResult dec = delta_decode(res.delta, fx.old_image);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.image, fx.new_image);
    const DecodedSection& sec = dec.sections[0];
    EXPECT_EQ(sec.internal_buffers, c.internal);
    ASSERT_EQ(sec.slot_lists.size(), c.buffers + c.internal.size());
    for (size_t b = 0; b < sec.slot_lists.size(); ++b) {
      uint32_t used = 0;
      for (size_t j = 0; j + 1 < sec.slot_lists[b].size(); ++j)
        if (sec.slot_lists[b][j].span == 0 && sec.slot_lists[b][j].pos != 0xFFFF) used += sec.slot_lists[b][j].used;
      if (b != c.data_slot || !c.keeps) {
        EXPECT_EQ(used, 0u) << "buffer " << b;
      }
    }
    EXPECT_EQ(res.report.sections[0].kept_bytes > 0, c.keeps);
    EXPECT_GT(res.report.sections[0].literalized_bytes, 0u);  // 1.5 sectors do not fit one slot
    expect_inplace_with_cuts(dec, fx.old_image, fx.new_image);
  }
}

TEST(DeltaOptions, BackupTagFlag) {
  DeltaFixture fx = delta_fixtures()[0];
  DeltaBuildOptions opt;
  opt.sector_size = fx.sector_size;
  for (bool tag : {false, true}) {
    opt.backup_tag = tag;
    DecodeResult dec = delta_decode(build_delta(fx.old_image, fx.new_image, opt), fx.old_image);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ((dec.first_words[8] & 0x80) != 0, tag);
    EXPECT_EQ(dec.first_words[8] & 0x80000000u, 0x80000000u);
  }
}

TEST(DeltaOptions, RefusedOptions) {
  DeltaFixture fx = delta_fixtures()[0];  // 8 sectors of 512 bytes
  struct Case {
    const char* name;
    void (*change)(DeltaBuildOptions&);
  };
  const Case cases[] = {
      {"sector size 0", [](DeltaBuildOptions& o) { o.sector_size = 0; }},
      {"10001 buffers", [](DeltaBuildOptions& o) { o.num_buffers = 10001; }},
      {"no buffer", [](DeltaBuildOptions& o) { o.num_buffers = 0; }},
      {"split off a sector boundary", [](DeltaBuildOptions& o) { o.section_splits = {700}; }},
      {"split beyond the new image", [](DeltaBuildOptions& o) { o.section_splits = {512 * 20}; }},
      {"splits not ascending", [](DeltaBuildOptions& o) { o.section_splits = {2048, 1024}; }},
      {"excluded ranges descending", [](DeltaBuildOptions& o) { o.excluded = {{600, 600, 10}, {100, 100, 10}}; }},
      {"excluded range beyond the old image", [](DeltaBuildOptions& o) { o.excluded = {{4090, 0, 10}}; }},
      {"excluded ranges with sections",
       [](DeltaBuildOptions& o) {
         o.excluded = {{0, 0, 4}};
         o.section_splits = {1024};
       }},
      {"internal buffer inside the image", [](DeltaBuildOptions& o) { o.internal_buffers = {3}; }},
      {"data slot is the last buffer", [](DeltaBuildOptions& o) { o.data_slot = 1; }},
      {"RAM need beyond 32 bits", [](DeltaBuildOptions& o) { o.sector_size = 0x40000000; }},
      {"RAM need beyond 32 bits with a given need",
       [](DeltaBuildOptions& o) {
         o.sector_size = 0x20000000;
         o.num_buffers = 6;
         o.ram_needed = 0x100000;
       }},
  };
  for (const Case& c : cases) {
    DeltaBuildOptions opt;
    opt.sector_size = fx.sector_size;
    c.change(opt);
    DeltaBuildResult res = build_delta_ex(fx.old_image, fx.new_image, opt);
    EXPECT_TRUE(res.delta.empty()) << c.name;
    EXPECT_FALSE(res.error.empty()) << c.name;
  }
  DeltaBuildOptions opt;
  opt.sector_size = fx.sector_size;
  EXPECT_TRUE(build_delta(fx.old_image, {}, opt).empty());
  // Sector numbers are 16-bit with 0xFFFF as the end of a list: 65535
  // sectors a section at the most, counted over the larger image.
  {
    DeltaBuildOptions one = opt;
    one.sector_size = 1;
    const std::vector<uint8_t> most(65535, 0x5A), over(65536, 0x5A);
    EXPECT_EQ(build_delta_ex(over, most, one).error, "more than 65535 sectors in a section");
    EXPECT_EQ(build_delta_ex(most, over, one).error, "more than 65535 sectors in a section");
    one.section_splits = {32768};
    EXPECT_FALSE(build_delta(over, over, one).empty()) << "two sections of 32768 sectors";
  }
  opt.num_buffers = 10000;  // the most the image core accepts
  DecodeResult dec = delta_decode(build_delta(fx.old_image, fx.new_image, opt), fx.old_image);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.first_words[6], 10000u);
  EXPECT_EQ(dec.image, fx.new_image);
}

// A megabyte pair in 64 KiB sectors: the RAM need stays far below the 8 MiB
// engine arena and the delta still decodes.
TEST(DeltaOptions, LargeImage) {
  const uint32_t S = 65536;
  Bytes old = fixture_bytes(1 << 20, 31);
  Bytes neu = cat({slice(old, 0, 300000), fixture_bytes(1234, 32), slice(old, 300000, 700000),
                   slice(old, 800000, old.size()), fixture_bytes(5000, 33)});
  for (size_t i = 0; i < neu.size(); i += 9973) neu[i] ^= 0x11;
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    DeltaBuildOptions opt;
    opt.sector_size = S;
    opt.codec = codec;
    DeltaBuildResult res = build_delta_ex(old, neu, opt);
    ASSERT_FALSE(res.delta.empty()) << res.error;
    EXPECT_LT(res.delta.size(), 64000u);
    EXPECT_LE(res.report.ram_needed, 8u << 20);
    EXPECT_EQ(get_le32(&res.delta[64]), res.report.ram_needed);
    DecodeResult dec = delta_decode(res.delta, old);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.image, neu);
  }
}

}  // namespace

namespace {

// The XOR backup spans all buffers, so the swap's cycle is kept whole where
// one RAM slot had to give part of it up; with the BackupTag the kept bytes
// stay 6 bytes clear of the buffers' end.
TEST(DeltaOptions, XorBackup) {
  const uint32_t S = 512;
  DeltaFixture fx = delta_fixtures(S)[1];
  struct Case {
    uint32_t buffers;
    bool tag;
    uint32_t budget;
  };
  for (const Case& c : {Case{2, false, 2 * S}, Case{2, true, 2 * S - 6}, Case{1, false, S}}) {
    SCOPED_TRACE(testing::Message() << c.buffers << " buffers, tag " << c.tag);
    DeltaBuildOptions opt;
    opt.sector_size = S;
    opt.ifs = true;
    opt.num_buffers = c.buffers;
    opt.backup_tag = c.tag;
    DeltaBuildResult res = build_delta_ex(fx.old_image, fx.new_image, opt);
    ASSERT_FALSE(res.delta.empty()) << res.error;
    DecodeResult dec = delta_decode(res.delta, fx.old_image);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.image, fx.new_image);
    EXPECT_EQ(dec.sections[0].words[8] & 0x20000000u, 0x20000000u);
    EXPECT_TRUE(dec.sections[0].slot_lists.empty());
    const DeltaSectionReport& rep = res.report.sections[0];
    EXPECT_LE(rep.kept_bytes, c.budget);
    EXPECT_GT(rep.kept_bytes, 0u);
    EXPECT_EQ(rep.literalized_bytes > 0, c.buffers == 1);
  }
}

}  // namespace
