// Power cuts at every flash write of an update: the write not done, done,
// torn (first half new, second half as before) or erased; then Op 0 again
// on the frozen flash must answer 0 and leave exactly the new image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/builder_matrix.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/fixup_fixture.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_image/power_cuts.h"
#include "tests/engine_differential/program_images.h"

using namespace image_test;
using engine_test::PortCall;
using engine_test::ReadModel;

namespace {

constexpr uint32_t kBlocks = 8;

size_t count_writes(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image, ReadModel m,
                    uint32_t blocks = kBlocks, uint32_t block = kBlock) {
  Target t = target_with(old_image, blocks, block);
  const RunResult r = run_engine(delta, t, OP_UPDATE, m, block);
  EXPECT_EQ(r.result, 0u);
  return r.target_writes + r.backup_writes;
}

void cut_run(const std::vector<uint8_t>& delta, Target& t, ReadModel m, size_t at, Cut how, uint32_t block = kBlock) {
  PowerCut cut{at, how};
  run_engine(delta, t, OP_UPDATE, m, block, 0, nullptr, [&] { cut.arm(); });
  // A tear of the very last write shows once the run is over.
  engine_test::TestPort& p = engine_test::port();
  cut.finish();
  t.flash = p.flash;
  t.backup = p.backup;
}

struct MatrixCase {
  Fixture fx;
  uint8_t codec;
  ReadModel model;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.fx.name << "/" << int(c.codec); }

std::vector<MatrixCase> matrix_cases() {
  std::vector<MatrixCase> v;
  for (const Fixture& f : hand_fixtures())
    for (uint8_t codec : {0x00, 0x01})
      for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) v.push_back({f, codec, m});
  return v;
}

class PowerCutTest : public testing::TestWithParam<MatrixCase> {};

TEST_P(PowerCutTest, EveryCutResumesToTheNewImage) {
  DeltaSpec spec = GetParam().fx.spec;
  spec.codec = GetParam().codec;
  const std::vector<uint8_t> delta = write_delta(spec).bytes;
  const ReadModel m = GetParam().model;
  const size_t writes = count_writes(delta, spec.old_image, m);
  ASSERT_GT(writes, 0u);
  size_t covered = 0;
  for (size_t at = 0; at < writes; at++) {
    for (Cut how : kCuts) {
      Target t = target_with(spec.old_image, kBlocks);
      cut_run(delta, t, m, at, how);
      const RunResult r = run_engine(delta, t, OP_UPDATE, m);
      ASSERT_EQ(r.result, 0u) << "cut at write " << at << " mode " << int(how) << "\n"
                              << engine_test::port().trace_text();
      ASSERT_TRUE(image_equals(t, spec.new_image)) << "cut at write " << at << " mode " << int(how);
      covered++;
    }
  }
  EXPECT_EQ(covered, 4 * writes);
  std::printf("%s: %zu cut points over %zu writes\n", GetParam().fx.name.c_str(), covered, writes);
}

TEST_P(PowerCutTest, DoubleCutsResume) {
  DeltaSpec spec = GetParam().fx.spec;
  spec.codec = GetParam().codec;
  const std::vector<uint8_t> delta = write_delta(spec).bytes;
  const ReadModel m = GetParam().model;
  const size_t writes = count_writes(delta, spec.old_image, m);
  size_t covered = 0;
  for (size_t first = 0; first < writes; first += 2) {
    for (size_t second = 0; second < 3; second++) {
      Target t = target_with(spec.old_image, kBlocks);
      cut_run(delta, t, m, first, Cut::kTorn);
      cut_run(delta, t, m, second, Cut::kErased);
      const RunResult r = run_engine(delta, t, OP_UPDATE, m);
      ASSERT_EQ(r.result, 0u) << first << "/" << second;
      ASSERT_TRUE(image_equals(t, spec.new_image)) << first << "/" << second;
      covered++;
    }
  }
  EXPECT_GT(covered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PowerCutTest, testing::ValuesIn(matrix_cases()),
                         [](const testing::TestParamInfo<MatrixCase>& i) {
                           return i.param.fx.name + "_codec" + std::to_string(i.param.codec) + "_" +
                                  read_model_name(i.param.model);
                         });

// The builder's fixture family: every cut of every write, both codecs,
// both read models.
class BuiltPowerCutTest : public testing::TestWithParam<BuiltCase> {};

size_t g_built_cut_points = 0;

void built_matrix(const BuiltCase& c, bool ifs, bool tag = false) {
  constexpr uint32_t block = 512;
  DeltaBuildOptions o;
  o.sector_size = c.fx.sector_size;
  o.codec = c.codec;
  o.ifs = ifs;
  o.backup_tag = tag;
  const std::vector<uint8_t> delta = build_delta(c.fx.old_image, c.fx.new_image, o);
  ASSERT_FALSE(delta.empty());
  const uint32_t blocks = partition_blocks(c.fx, block);
  const size_t writes = count_writes(delta, c.fx.old_image, c.model, blocks, block);
  size_t covered = 0;
  for (size_t at = 0; at < writes; at++) {
    for (Cut how : kCuts) {
      Target t = target_with(c.fx.old_image, blocks, block);
      cut_run(delta, t, c.model, at, how, block);
      const RunResult r = run_engine(delta, t, OP_UPDATE, c.model, block);
      ASSERT_EQ(r.result, 0u) << "cut at write " << at << " mode " << int(how);
      ASSERT_TRUE(image_equals(t, c.fx.new_image)) << "cut at write " << at << " mode " << int(how);
      covered++;
    }
  }
  EXPECT_EQ(covered, 4 * writes);
  g_built_cut_points += covered;
  std::printf("%s%s: %zu cut points over %zu writes (%zu so far)\n", built_case_name(c).c_str(), ifs ? " xor" : "",
              covered, writes, g_built_cut_points);
}

TEST_P(BuiltPowerCutTest, EveryCutResumesToTheNewImage) { built_matrix(GetParam(), false); }
TEST_P(BuiltPowerCutTest, EveryCutResumesWithTheXorBackup) { built_matrix(GetParam(), true); }
// The tag changes what the scout reads, not how the port reads: one codec
// and one read model, with RAM slots and with the XOR backup.
class BuiltTagPowerCutTest : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltTagPowerCutTest, EveryCutResumesWithTheBackupTag) {
  built_matrix(GetParam(), false, true);
  built_matrix(GetParam(), true, true);
}

std::vector<BuiltCase> tag_cases() {
  std::vector<BuiltCase> v;
  for (const BuiltCase& c : built_cases({DeltaCodec::RAW}))
    if (c.model == ReadModel::kSeesWrites) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Family, BuiltTagPowerCutTest, testing::ValuesIn(tag_cases()),
                         [](const testing::TestParamInfo<BuiltCase>& i) { return built_case_name(i.param); });

INSTANTIATE_TEST_SUITE_P(Family, BuiltPowerCutTest,
                         testing::ValuesIn(built_cases({DeltaCodec::RAW, DeltaCodec::LZMA})),
                         [](const testing::TestParamInfo<BuiltCase>& i) { return built_case_name(i.param); });

// Builder options under every cut: several sections, the data slot in an
// internal buffer, excluded ranges, two blocks per sector.
TEST(BuiltOptionPowerCut, EveryCutResumes) {
  constexpr uint32_t block = 512;
  const DeltaFixture f = delta_fixtures()[1];  // the 1.5-sector swap
  std::vector<std::pair<const char*, DeltaBuildOptions>> sets;
  DeltaBuildOptions base;
  base.sector_size = 512;
  DeltaBuildOptions o = base;
  o.section_splits = {1024, 2048};
  sets.push_back({"sections", o});
  o = base;
  o.internal_buffers = {20, 21};
  o.data_slot = 2;
  sets.push_back({"internal_data_slot", o});
  o = base;
  o.excluded = {{100, 100, 8}};
  sets.push_back({"excluded", o});
  o = base;
  o.sector_size = 1024;
  sets.push_back({"two_blocks_per_sector", o});
  size_t covered = 0;
  for (const auto& [name, opts] : sets) {
    const std::vector<uint8_t> delta = build_delta(f.old_image, f.new_image, opts);
    ASSERT_FALSE(delta.empty()) << name;
    // A range excluded on both sides carries the device's own old bytes to
    // its new offset.
    std::vector<uint8_t> want = f.new_image;
    for (const auto& x : opts.excluded)
      if (x.old_offset != 0xFFFFFFFFu && x.new_offset != 0xFFFFFFFFu)
        std::copy_n(f.old_image.begin() + x.old_offset, x.length, want.begin() + x.new_offset);
    const size_t writes = count_writes(delta, f.old_image, ReadModel::kSeesWrites, 32, block);
    ASSERT_GT(writes, 0u) << name;
    for (size_t at = 0; at < writes; at++) {
      for (Cut how : kCuts) {
        Target t = target_with(f.old_image, 32, block);
        cut_run(delta, t, ReadModel::kSeesWrites, at, how, block);
        const RunResult r = run_engine(delta, t, OP_UPDATE, ReadModel::kSeesWrites, block);
        ASSERT_EQ(r.result, 0u) << name << " cut at " << at << " mode " << int(how);
        ASSERT_TRUE(image_equals(t, want)) << name << " cut at " << at << " mode " << int(how);
        covered++;
      }
    }
  }
  std::printf("builder options: %zu cut points\n", covered);
  EXPECT_GT(covered, 0u);
}

// The swap reads, at its second position, bytes that its first position
// overwrote: they come back from the backup buffers.
Fixture swap_fixture() {
  for (const Fixture& f : hand_fixtures())
    if (f.name == "swap_out_of_order") return f;
  return {};
}

TEST(PowerCutNegative, CorruptSlotDataFailsWithoutWrites) {
  const Fixture f = swap_fixture();
  const std::vector<uint8_t> delta = write_delta(f.spec).bytes;
  // Writes of a clean run: slots of position 0, sector 1, slots of
  // position 1, sector 0. Cut while sector 0 is written (the last write).
  const size_t writes = count_writes(delta, f.spec.old_image, ReadModel::kSeesWrites);
  Target t = target_with(f.spec.old_image, kBlocks);
  cut_run(delta, t, ReadModel::kSeesWrites, writes - 1, Cut::kTorn);
  for (auto& b : t.backup) b ^= 0xA5;
  const RunResult r = run_engine(delta, t, OP_UPDATE);
  EXPECT_EQ(r.result, ENGINE_ERR_SECTOR_SIG);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
}

// With too little engine RAM for the RAM copy area, slots are built in the
// sector buffer and kept bytes are read back from the backup buffers.
TEST(PowerCutLowRam, SlotsWithoutTheRamCopyArea) {
  Fixture f = swap_fixture();
  // Twenty internal buffers make the copy area (22 sectors) larger than the
  // 64 KiB the delta signature check takes.
  f.spec.internal.clear();
  for (int16_t s = 6; s < 26; s++) f.spec.internal.push_back(s);
  constexpr uint32_t blocks = 26;
  const std::vector<uint8_t> delta = write_delta(f.spec).bytes;
  auto runs = [&](uint32_t ram) {
    g_engine_ram = ram;
    Target t = target_with(f.spec.old_image, blocks);
    return run_engine(delta, t, OP_UPDATE).result == 0;
  };
  // The least RAM (in 1 KiB steps) with which the update succeeds.
  uint32_t lo = 0x4000, hi = 0x100000;
  while (hi - lo > 0x400) {
    const uint32_t mid = (lo + hi) / 2 & ~0x3FFu;
    (runs(mid) ? hi : lo) = mid;
  }
  ASSERT_TRUE(runs(hi));
  EXPECT_EQ(RamCopyArea, nullptr);
  const size_t writes = count_writes(delta, f.spec.old_image, ReadModel::kSeesWrites, blocks);
  for (size_t at = 0; at < writes; at++) {
    Target t = target_with(f.spec.old_image, blocks);
    cut_run(delta, t, ReadModel::kSeesWrites, at, Cut::kTorn);
    EXPECT_EQ(run_engine(delta, t, OP_UPDATE).result, 0u) << at;
    EXPECT_TRUE(image_equals(t, f.spec.new_image)) << at;
    EXPECT_EQ(RamCopyArea, nullptr);
  }
  // A dry run needs the area.
  Target t = target_with(f.spec.old_image, blocks);
  EXPECT_EQ(run_engine(delta, t, OP_DRY_RUN).result, ENGINE_ERR_NO_RAM_COPY_AREA);
  g_engine_ram = 0x800000;
}

// Cuts the update at each of its writes in each way and resumes it: every
// run must end with the new image. Adds the cut points there are to
// expected and those that resumed to covered.
void cut_every_write(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image,
                     const std::vector<uint8_t>& new_image, ReadModel m, uint32_t blocks, uint32_t block,
                     size_t min_writes, size_t& covered, size_t& expected) {
  const size_t writes = count_writes(delta, old_image, m, blocks, block);
  ASSERT_GT(writes, min_writes);
  expected += 4 * writes;
  for (size_t at = 0; at < writes; at++)
    for (Cut how : kCuts) {
      Target t = target_with(old_image, blocks, block);
      cut_run(delta, t, m, at, how, block);
      const RunResult r = run_engine(delta, t, OP_UPDATE, m, block);
      ASSERT_EQ(r.result, 0u) << "cut at write " << at << " mode " << int(how);
      ASSERT_TRUE(image_equals(t, new_image)) << "cut at write " << at << " mode " << int(how);
      covered++;
    }
}

// Moved ARM code whose branches the fix-ups retarget: each resumed sector
// seeks its fix-up and translation state from its own record.
TEST(FixupPowerCut, EveryCutResumesToTheNewImage) {
  constexpr uint32_t block = 512, blocks = 40;
  size_t covered = 0, expected = 0;
  const std::pair<uint8_t, ReadModel> runs[] = {{0x00, ReadModel::kSeesWrites}, {0x01, ReadModel::kSnapshot}};
  for (const auto& [codec, m] : runs) {
    FixupFixture fx = moved_arm_code(1024, 3 + codec);
    fx.spec.codec = codec;
    const std::vector<uint8_t> delta = write_delta(fx.spec).bytes;
    ASSERT_NO_FATAL_FAILURE(
        cut_every_write(delta, fx.spec.old_image, fx.spec.new_image, m, blocks, block, 24u, covered, expected));
  }
  EXPECT_EQ(covered, expected);
  std::printf("moved ARM code: %zu cut points\n", covered);
}

// With the XOR backup the two kept pieces share their backup bytes: a
// resume after the first one's reader regenerates it from that rebuilt
// sector by the reverse pass (branches translated back, diff bytes taken
// off) to cancel it out of the backup.
TEST(FixupPowerCut, EveryCutResumesWithTheXorBackup) {
  constexpr uint32_t block = 512, blocks = 40;
  size_t covered = 0, expected = 0;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    FixupFixture fx = kept_arm_code(5);
    fx.spec.extra_flags = IUF_IFS;
    const std::vector<uint8_t> delta = write_delta(fx.spec).bytes;
    ASSERT_NO_FATAL_FAILURE(
        cut_every_write(delta, fx.spec.old_image, fx.spec.new_image, m, blocks, block, 12u, covered, expected));
  }
  EXPECT_EQ(covered, expected);
  std::printf("kept ARM code, XOR backup: %zu cut points\n", covered);
}

// The builder's fix-up deltas of two versions of a generated ARM and a
// Thumb program (code kinds guessed from the bytes): with RAM slots and
// with the XOR backup, whose resume runs the reverse pass over the
// builder's two-list tables.
TEST(BuiltFixupPowerCut, EveryCutResumesToTheNewImage) {
  constexpr uint32_t block = 1024, blocks = 80;
  size_t covered = 0, expected = 0;
  // Seeds and sizes whose deltas fix many references and, with the XOR
  // backup, keep old code that the resume regenerates.
  struct Run {
    bool thumb, ifs;
    uint32_t seed, functions;
  };
  const Run runs[] = {{false, false, 41, 120}, {true, false, 41, 120}, {false, true, 43, 60}, {true, true, 49, 60}};
  for (const auto& [thumb, ifs, seed, functions] : runs) {
    SCOPED_TRACE(testing::Message() << (thumb ? "thumb" : "arm") << (ifs ? " xor" : " slots"));
    std::mt19937 rng(seed);
    const differential::Program v1 = differential::random_program(rng, functions, thumb);
    const std::vector<uint8_t> old_image = differential::link_program(v1);
    const std::vector<uint8_t> new_image = differential::link_program(differential::next_version(v1, rng));
    ASSERT_LT(std::max(old_image.size(), new_image.size()), (blocks - 16) * block);
    DeltaBuildOptions o;
    o.sector_size = 4096;
    o.codec = thumb ? DeltaCodec::LZMA : DeltaCodec::RAW;
    o.ifs = ifs;
    o.fixups.enabled = true;
    const DeltaBuildResult b = build_delta_ex(old_image, new_image, o);
    ASSERT_FALSE(b.delta.empty()) << b.error;
    ASSERT_GT(b.report.sections[0].fixups, 50u);
    if (ifs) {
      ASSERT_GT(b.report.sections[0].kept_bytes, 0u);
    }
    const ReadModel m = thumb ? ReadModel::kSnapshot : ReadModel::kSeesWrites;
    ASSERT_NO_FATAL_FAILURE(
        cut_every_write(b.delta, old_image, new_image, m, blocks, block, 8u, covered, expected));
  }
  EXPECT_EQ(covered, expected);
  std::printf("builder's fix-up deltas of generated programs: %zu cut points\n", covered);
}

TEST(PowerCutNegative, OnlyScoutOnHalfUpdatedImageFails) {
  const Fixture f = swap_fixture();
  const std::vector<uint8_t> delta = write_delta(f.spec).bytes;
  Target t = target_with(f.spec.old_image, kBlocks);
  cut_run(delta, t, ReadModel::kSeesWrites, 2, Cut::kDone);
  const RunResult r = run_engine(delta, t, OP_ONLY_SCOUT);
  EXPECT_EQ(r.result, ENGINE_ERR_IMAGE_NOT_OLD);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
}

}  // namespace
