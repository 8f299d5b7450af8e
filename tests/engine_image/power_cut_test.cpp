// Power cuts at every flash write of an update: the write not done, done,
// torn (first half new, second half as before) or erased; then Op 0 again
// on the frozen flash must answer 0 and leave exactly the new image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/image/update_image.h"
#include "tests/engine_image/builder_matrix.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;
using engine_test::PortCall;
using engine_test::ReadModel;

namespace {

constexpr uint32_t kBlocks = 8;

enum class Cut { kNotDone, kDone, kTorn, kErased };
constexpr Cut kCuts[] = {Cut::kNotDone, Cut::kDone, Cut::kTorn, Cut::kErased};

bool is_write(const PortCall& c) { return c.fn == "VN_WriteBlock" || c.fn == "VN_WriteBackupBlock"; }

// Cuts the power at write `at`: that write ends as `how` says and every
// later port call fails.
struct PowerCut {
  size_t at;
  Cut how;
  size_t writes = 0;
  bool off = false;
  std::vector<uint8_t>* torn = nullptr;
  uint32_t tornAt = 0;
  std::vector<uint8_t> before;

  void arm() {
    engine_test::port().fault = [this](const PortCall& c) -> EngineError {
      finish_tear();
      if (off) return ENGINE_ERR_PORT_WRITE;
      if (!is_write(c) || writes++ != at) return 0;
      engine_test::TestPort& p = engine_test::port();
      std::vector<uint8_t>& mem = c.fn == "VN_WriteBlock" ? p.flash : p.backup;
      off = true;
      switch (how) {
        case Cut::kNotDone:
          return ENGINE_ERR_PORT_WRITE;
        case Cut::kDone:
          return 0;
        case Cut::kTorn:
          before.assign(mem.begin() + c.address, mem.begin() + c.address + c.size);
          torn = &mem;
          tornAt = c.address;
          return 0;
        case Cut::kErased:
          std::fill(mem.begin() + c.address, mem.begin() + c.address + c.size, 0xFF);
          return ENGINE_ERR_PORT_WRITE;
      }
      return 0;
    };
  }
  // The second half of a torn block keeps its earlier bytes.
  void finish_tear() {
    if (!torn) return;
    const size_t half = before.size() / 2;
    std::copy(before.begin() + half, before.end(), torn->begin() + tornAt + half);
    torn = nullptr;
  }
};

size_t count_writes(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image, ReadModel m,
                    uint32_t blocks = kBlocks, uint32_t block = kBlock) {
  Target t = target_with(old_image, blocks, block);
  const RunResult r = run_engine(delta, t, OP_UPDATE, m, block);
  EXPECT_EQ(r.result, 0u);
  return r.target_writes + r.backup_writes;
}

void cut_run(const std::vector<uint8_t>& delta, Target& t, ReadModel m, size_t at, Cut how, uint32_t block = kBlock) {
  PowerCut cut{at, how, 0, false, nullptr, 0, {}};
  run_engine(delta, t, OP_UPDATE, m, block, 0, nullptr, [&] { cut.arm(); });
  // A tear of the very last write shows once the run is over.
  engine_test::TestPort& p = engine_test::port();
  cut.finish_tear();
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

void built_matrix(const BuiltCase& c, bool ifs) {
  constexpr uint32_t block = 512;
  DeltaBuildOptions o;
  o.sector_size = c.fx.sector_size;
  o.codec = c.codec;
  o.ifs = ifs;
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

INSTANTIATE_TEST_SUITE_P(Family, BuiltPowerCutTest,
                         testing::ValuesIn(built_cases({DeltaCodec::RAW, DeltaCodec::LZMA})),
                         [](const testing::TestParamInfo<BuiltCase>& i) { return built_case_name(i.param); });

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
