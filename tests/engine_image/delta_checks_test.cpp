// The delta header checks in their order, and refusals of deltas whose
// counts, lengths or indices do not fit: each ends with its code before
// any flash write.
#include <gtest/gtest.h>

#include <functional>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;

namespace {

constexpr uint32_t kBlocks = 8;
constexpr uint32_t kRam = 0x800000;  // reset_port's engine RAM

DeltaSpec base_spec() {
  for (const Fixture& f : hand_fixtures())
    if (f.name == "insert_odd_length") return f.spec;
  return {};
}

struct CheckCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> edit;  // then resealed
  uint32_t op;
  EngineError expect;
  bool reseal = true;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

void set_word(std::vector<uint8_t>& d, int w, uint32_t v) { put32(d, 4 * w, v); }

std::vector<CheckCase> check_cases() {
  return {
      {"buffers_10000_accepted_then_too_few_given", [](auto& d) { set_word(d, 6, 10000); }, OP_UPDATE,
       ENGINE_ERR_TOO_FEW_BUFFERS},
      {"buffers_10001", [](auto& d) { set_word(d, 6, 10001); }, OP_UPDATE, ENGINE_ERR_TOO_MANY_BUFFERS},
      {"num_buff_one_short", [](auto& d) { set_word(d, 6, 3); }, OP_UPDATE, ENGINE_ERR_TOO_FEW_BUFFERS},
      {"reverse_delta", [](auto& d) { set_word(d, 9, 1); }, OP_UPDATE, ENGINE_ERR_REVERSE_UNSUPPORTED},
      {"delta_size_above_max", [](auto& d) { set_word(d, 1, 0x80000000); }, OP_UPDATE, ENGINE_ERR_DELTA_TOO_BIG,
       false},
      {"version_one_below", [](auto& d) { set_word(d, 2, 62299); }, OP_UPDATE, ENGINE_ERR_DELTA_VERSION},
      {"version_one_below_only_scout", [](auto& d) { set_word(d, 2, 62299); }, OP_ONLY_SCOUT, 0},
      {"scout_version_one_above", [](auto& d) { set_word(d, 3, 62251); }, OP_ONLY_SCOUT, ENGINE_ERR_SCOUT_VERSION},
      {"ram_needed_equal", [](auto& d) { set_word(d, 16, kRam); }, OP_UPDATE, 0},
      {"ram_needed_one_more", [](auto& d) { set_word(d, 16, kRam + 1); }, OP_UPDATE, ENGINE_ERR_NO_MEMORY},
      {"signature_wrong", [](auto& d) { d[d.size() - 1] ^= 1; }, OP_UPDATE, ENGINE_ERR_DELTA_SIG, false},
      // A delta too short to hold its own head has nothing verified: refused
      // even with the signature of no bytes.
      {"delta_size_4_sig_0",
       [](auto& d) {
         set_word(d, 1, 4);
         set_word(d, 0, 0);
       },
       OP_UPDATE, ENGINE_ERR_DELTA_SIG, false},
      // newSize 0 ends the call only after every check.
      {"new_size_0_bad_signature",
       [](auto& d) {
         set_word(d, 13, 0);
         d[d.size() - 1] ^= 1;
       },
       OP_UPDATE, ENGINE_ERR_DELTA_SIG, false},
      {"new_size_0", [](auto& d) { set_word(d, 13, 0); }, OP_UPDATE, 0},
      {"op_6", [](auto&) {}, 6, ENGINE_ERR_INVALID_OP},
      {"op_reverse", [](auto&) {}, OP_REVERSE, ENGINE_ERR_REVERSE_UNSUPPORTED},
      {"sector_size_not_whole_blocks", [](auto& d) { set_word(d, 14, 3 * kBlock / 2); }, OP_UPDATE,
       ENGINE_ERR_SECTOR_SIZE},
      {"sector_size_0", [](auto& d) { set_word(d, 14, 0); }, OP_UPDATE, ENGINE_ERR_SECTOR_SIZE},
      {"fragments_2", [](auto& d) { set_word(d, 5, 2); }, OP_UPDATE, ENGINE_ERR_FRAGMENT_COUNT},
      {"compressed_section", [](auto& d) { set_word(d, 8, 0x80000002); }, OP_UPDATE,
       ENGINE_ERR_UNSUPPORTED_COMPRESSION},
      {"compressed_section_bytepair", [](auto& d) { set_word(d, 8, 0x80000007); }, OP_UPDATE,
       ENGINE_ERR_UNSUPPORTED_COMPRESSION},
      {"compressed_section_type_15", [](auto& d) { set_word(d, 8, 0x8000000F); }, OP_DRY_RUN,
       ENGINE_ERR_UNSUPPORTED_COMPRESSION},
      {"ifs_with_compression", [](auto& d) { set_word(d, 8, 0xA0000002); }, OP_UPDATE, ENGINE_ERR_IFS_COMPRESSED},
      // Counts from the delta that would wrap or run past the delta.
      {"excluded_count_huge", [](auto& d) { set_word(d, 4, 0x15555556); }, OP_UPDATE, ENGINE_ERR_CORRUPT_DATA},
      {"internal_count_huge", [](auto& d) { set_word(d, 7, 0x80000000); }, OP_UPDATE, ENGINE_ERR_NO_MEMORY},
      {"section_count_huge",
       [](auto& d) {
         set_word(d, 5, 0x40000001);
         set_word(d, 8, get32(d, 32) | 0x10);
       },
       OP_UPDATE, ENGINE_ERR_NO_MEMORY},
  };
}

class DeltaChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(DeltaChecks, RefuseInOrderWithoutWrites) {
  const DeltaSpec spec = base_spec();
  std::vector<uint8_t> d = write_delta(spec).bytes;
  GetParam().edit(d);
  if (GetParam().reseal) reseal(d);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d, t, GetParam().op);
  EXPECT_EQ(r.result, GetParam().expect) << engine_test::port().trace_text();
  if (GetParam().expect) {
    EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  }
  // A compressed section is named once in the trace whatever its switches
  // (no compressed section is updated here).
  const size_t unsupported = engine_test::port().traced("Vandrel: unsupported compression type\n");
  const std::string name = GetParam().name;
  EXPECT_EQ(unsupported, name.rfind("compressed_section", 0) == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Header, DeltaChecks, testing::ValuesIn(check_cases()),
                         [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Header DeltaFlags bits 8-26 are the caller's: a delta that sets "no
// target writes", "no backup writes", "no progress" and "no scout" still
// gets a scouted, written update.
TEST(DeltaFlags, HeaderCannotSwitchOffWritesOrScout) {
  DeltaSpec spec = base_spec();
  spec.extra_flags = 0x200 | 0x400 | 0x800 | 0x1000;
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE);
  ASSERT_EQ(r.result, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
  EXPECT_GT(r.backup_writes, 0u);
  EXPECT_EQ(wdxG.flags & 0x1E00u, 0u);
}

TEST(DeltaFlags, CallerBitsStillApply) {
  const DeltaSpec spec = base_spec();
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE, engine_test::ReadModel::kSeesWrites, kBlock, 0x200);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.target_writes, 0u);
}

// Section-table and sector-map contents that do not fit their tables.
TEST(DeltaContents, InternalBufferInsideTheImageIsRefused) {
  DeltaSpec spec = base_spec();
  for (int16_t s : {0, 3, -1}) {
    spec.internal = {s};
    const Delta d = write_delta(spec);
    Target t = target_with(spec.old_image, kBlocks);
    const RunResult r = run_engine(d.bytes, t, OP_UPDATE);
    EXPECT_EQ(r.result, ENGINE_ERR_CORRUPT_DATA) << s;
    EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  }
  spec.internal = {6};
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  EXPECT_EQ(run_engine(d.bytes, t, OP_UPDATE).result, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
  for (uint32_t i = 6 * kBlock; i < 7 * kBlock; i++) ASSERT_EQ(t.flash[i], 0xFF);
}

TEST(DeltaContents, UpdateOrderOutsideTheSectionIsRefused) {
  for (std::vector<uint16_t> order : {std::vector<uint16_t>{1, 9}, std::vector<uint16_t>{1, 1}}) {
    DeltaSpec spec = base_spec();
    spec.order = order;
    const Delta d = write_delta(spec);
    Target t = target_with(spec.old_image, kBlocks);
    const RunResult r = run_engine(d.bytes, t, OP_UPDATE);
    EXPECT_EQ(r.result, ENGINE_ERR_CORRUPT_DATA);
    EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  }
}

// Kept data beyond a slot's sector are refused while the dependency lists
// are built, whichever sub-case placed them; with the tag, the last six
// bytes of the last buffer are the tag's.
TEST(SlotPlan, KeptDataBeyondTheSlotAreRefused) {
  struct Row {
    uint32_t insert;  // literal bytes put in front: every sector reads that much of the one before
    uint32_t flags;
    EngineError expect;
  };
  // Three sectors each keep `insert` bytes of the sector before in the last
  // (catch-all) slot.
  const std::vector<Row> rows = {{1300, 0, 0},
                                 {1364, 0, 0},
                                 {1366, 0, ENGINE_ERR_CORRUPT_DATA},
                                 {1363, 0x80, 0},
                                 {1364, 0x80, ENGINE_ERR_CORRUPT_DATA}};
  const std::vector<uint8_t> old = random_bytes(4 * kBlock, 21);
  for (const Row& row : rows) {
    DeltaSpec spec;
    spec.old_image = old;
    spec.new_image = random_bytes(row.insert, 22);
    spec.new_image.insert(spec.new_image.end(), old.begin(), old.end() - row.insert);
    spec.pieces = {{0, row.insert, static_cast<uint32_t>(old.size()) - row.insert}};
    spec.extra_flags = row.flags;
    const Delta d = write_delta(spec);
    Target t = target_with(spec.old_image, kBlocks);
    const RunResult r = run_engine(d.bytes, t, OP_UPDATE);
    EXPECT_EQ(r.result, row.expect) << row.insert;
    if (row.expect) {
      EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
    } else {
      EXPECT_TRUE(image_equals(t, spec.new_image)) << row.insert;
      if (row.flags & 0x80) {
        EXPECT_EQ(std::string(t.backup.begin() + 2 * kBlock - 6, t.backup.begin() + 2 * kBlock - 2), "VNLT");
      }
    }
  }
}

// A delta whose sector map announces fewer pieces than its walk holds, or a
// stream that ends early, is refused rather than read past its tables.
TEST(DeltaContents, PieceCountAndStreamEndsAreEnforced) {
  const DeltaSpec spec = base_spec();
  const Delta good = write_delta(spec);
  const uint32_t lengths = 100 + 1;  // stream lengths behind the codec byte
  const uint32_t s0 = get32(good.bytes, lengths), s1 = get32(good.bytes, lengths + 4);
  const size_t s2 = 100 + 1 + 24 + s0 + s1;
  {
    std::vector<uint8_t> d = good.bytes;
    put32(d, s2, 1);  // P = 1: the walk holds more
    reseal(d);
    Target t = target_with(spec.old_image, kBlocks);
    EXPECT_EQ(run_engine(d, t, OP_UPDATE).result, ENGINE_ERR_CORRUPT_DATA);
  }
  {
    std::vector<uint8_t> d = good.bytes;
    put32(d, lengths + 8, get32(d, lengths + 8) - 2);  // stream 2 two bytes short
    reseal(d);
    Target t = target_with(spec.old_image, kBlocks);
    const RunResult r = run_engine(d, t, OP_UPDATE);
    EXPECT_EQ(r.result, ENGINE_ERR_CORRUPT_DATA);
    EXPECT_EQ(r.target_writes, 0u);
  }
}

// A literal byte changed (the delta resealed, so only the sector signatures
// can tell): the sector it lands in is rebuilt wrong, compared with its new
// signature and never written; the run ends with 0x8000013F. Every sector
// on flash is then either old or new, so the next run can resume.
TEST(DeltaContents, ARebuiltSectorThatMissesItsSignatureIsNotWritten) {
  for (const char* name : {"insert_odd_length", "literals_shrink"}) {
    SCOPED_TRACE(name);
    DeltaSpec spec;
    for (const Fixture& f : hand_fixtures())
      if (f.name == name) spec = f.spec;
    const Delta good = write_delta(spec);
    const uint32_t s0 = get32(good.bytes, 100 + 1);
    ASSERT_GT(s0, 0u);
    for (uint32_t at : {0u, s0 - 1}) {
      std::vector<uint8_t> d = good.bytes;
      d[100 + 1 + 24 + at] ^= 0x5A;  // stream 0 follows the table
      reseal(d);
      Target t = target_with(spec.old_image, kBlocks);
      const RunResult r = run_engine(d, t, OP_UPDATE);
      EXPECT_EQ(r.result, ENGINE_ERR_SECTOR_SIG);
      EXPECT_EQ(engine_test::port().traced("Vandrel: Mismatch in signature"), 1u);
      for (uint32_t s = 0; s * kBlock < spec.new_image.size(); s++) {
        auto sector = [&](const std::vector<uint8_t>& img) {
          std::vector<uint8_t> v(kBlock, 0xFF);
          for (uint32_t i = 0; i < kBlock && s * kBlock + i < img.size(); i++) v[i] = img[s * kBlock + i];
          return v;
        };
        const std::vector<uint8_t> now(t.flash.begin() + s * kBlock, t.flash.begin() + (s + 1) * kBlock);
        const std::vector<uint8_t> was = sector(spec.old_image), want = sector(spec.new_image);
        const size_t n = std::min<size_t>(kBlock, spec.new_image.size() - s * kBlock);
        const bool is_new = std::equal(want.begin(), want.begin() + n, now.begin());
        EXPECT_TRUE(now == was || is_new) << "sector " << s;
      }
    }
  }
}

// Resume points above 0xFFFF: order positions are not cut to 16 bits.
// Each new sector s is old sector s + 1, so a rebuild of an already
// rewritten position would read new bytes and fail its signature.
TEST(ResumePoint, PositionsBeyond32767Resume) {
  constexpr uint32_t sector = 512, N = 33000, done = 32800;
  DeltaSpec spec;
  spec.sector_size = sector;
  spec.old_image = random_bytes((N + 1) * sector, 31);
  spec.new_image.assign(spec.old_image.begin() + sector, spec.old_image.end());
  spec.pieces = {{sector, 0, N * sector}};
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, N + 2, sector);
  std::copy(spec.new_image.begin(), spec.new_image.begin() + done * sector, t.flash.begin());
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE, engine_test::ReadModel::kSeesWrites, sector);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  EXPECT_EQ(r.target_writes, N - done);
  EXPECT_TRUE(image_equals(t, spec.new_image));
}

}  // namespace
