// Saved sections: an OP_SCOUT_SAVE call followed by OP_RUN_SAVED must give
// what one OP_UPDATE call gives (image, backup buffers, writes, result);
// OP_RUN_SAVED without its scout, or over another delta, is refused without
// a write; a power cut inside OP_RUN_SAVED resumes with OP_UPDATE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/image/section_ctx.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/engine_ram.h"
#include "tests/engine_image/builder_matrix.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;
using engine_test::PortCall;
using engine_test::ReadModel;

namespace {

// Size in bytes of the sectors and backup buffers here. With kBlocks the flash holds 32 * 512 =
// 16384 bytes, so internal buffers 20 and 21 (bytes 10240 to 11263) lie inside it.
constexpr uint32_t kSmallBlock = 512;
constexpr uint32_t kBlocks = 32;

// One parameter of the suite. The name becomes part of the test name, so it must be unique and
// hold only letters, digits and underscores.
struct SavedCase {
  std::string name;
  DeltaBuildOptions opts;
  ReadModel model;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

// The 1.5-sector swap (it needs its backup) under the options that change
// what a section keeps: sections, internal buffers, the XOR backup, the tag.
std::vector<SavedCase> saved_cases() {
  // Two codecs times two read models times six option sets give 24 cases. The power cut test below
  // walks the same list, so a case added here lengthens that test too.
  std::vector<SavedCase> v;
  DeltaBuildOptions base;
  base.sector_size = 512;
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    const std::string cn = codec == DeltaCodec::RAW ? "raw" : "lzma";
    for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
      const std::string mn = std::string("_") + read_model_name(m);
      DeltaBuildOptions o = base;
      o.codec = codec;
      v.push_back({"single_" + cn + mn, o, m});
      o.ifs = true;
      v.push_back({"single_ifs_" + cn + mn, o, m});
      // `o` carries over from case to case, so ifs must be switched off again before the plain
      // sections case.
      o.ifs = false;
      // With sectors of 512 bytes these splits fall on sectors 2 and 4, which makes three
      // sections.
      o.section_splits = {1024, 2048};
      v.push_back({"sections_" + cn + mn, o, m});
      o.ifs = true;
      v.push_back({"sections_ifs_" + cn + mn, o, m});
      // Starting again from base drops the splits and ifs of the cases above; the codec goes with
      // them and has to be set again.
      o = base;
      o.codec = codec;
      o.internal_buffers = {20, 21};
      o.data_slot = 2;
      v.push_back({"single_internal_" + cn + mn, o, m});
      o = base;
      o.codec = codec;
      o.section_splits = {1024};
      o.backup_tag = true;
      v.push_back({"sections_tag_" + cn + mn, o, m});
    }
  }
  return v;
}

// Picks the fixture by position, so reordering delta_fixtures() changes what these tests run on.
// The static copy is made once and keeps the returned reference valid for the whole program.
const DeltaFixture& swap_fixture() {
  static const DeltaFixture f = delta_fixtures()[1];
  return f;
}

// An empty result means that no delta was built; callers that need one have to check for it.
std::vector<uint8_t> build(const DeltaBuildOptions& o) {
  return build_delta(swap_fixture().old_image, swap_fixture().new_image, o);
}

class SavedSectionsTest : public testing::TestWithParam<SavedCase> {};

TEST_P(SavedSectionsTest, ScoutSaveThenRunSavedEqualsOneUpdate) {
  const SavedCase& c = GetParam();
  const std::vector<uint8_t> delta = build(c.opts);
  ASSERT_FALSE(delta.empty());
  // The reference run gets its own target. Both targets start from the same old image, so any
  // later difference comes from splitting the work into two calls.
  Target once = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
  const RunResult u = run_engine(delta, once, OP_UPDATE, c.model, kSmallBlock);
  ASSERT_EQ(u.result, 0u) << engine_test::port().trace_text();
  ASSERT_TRUE(image_equals(once, swap_fixture().new_image));
  // Without this a reference run that wrote nothing would make the write counts below agree
  // without proving anything.
  ASSERT_GT(u.target_writes, 0u);

  Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
  const Target before = t;
  const RunResult s = run_engine(delta, t, OP_SCOUT_SAVE, c.model, kSmallBlock);
  ASSERT_EQ(s.result, 0u) << engine_test::port().trace_text();
  EXPECT_EQ(s.target_writes + s.backup_writes, 0u);
  EXPECT_EQ(t.flash, before.flash);
  EXPECT_EQ(t.backup, before.backup);

  // No other engine call may stand between the scout and this one: it would drop the saved
  // sections and the run would end with ENGINE_ERR_INVALID_OP.
  const RunResult r = run_engine_saved(delta, t, c.model, kSmallBlock);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  // Target and backup writes are compared apart, so one extra write on one side can't hide a
  // missing one on the other.
  EXPECT_EQ(r.target_writes, u.target_writes);
  EXPECT_EQ(r.backup_writes, u.backup_writes);
  EXPECT_EQ(t.flash, once.flash);  // internal buffers wiped as by one update
  EXPECT_EQ(t.backup, once.backup);

  // The result is complete: a later update writes nothing.
  const RunResult again = run_engine(delta, t, OP_UPDATE, c.model, kSmallBlock);
  EXPECT_EQ(again.result, 0u);
  EXPECT_TRUE(image_equals(t, swap_fixture().new_image));
}

INSTANTIATE_TEST_SUITE_P(Builder, SavedSectionsTest, testing::ValuesIn(saved_cases()),
                         [](const testing::TestParamInfo<SavedCase>& i) { return i.param.name; });

// The hand fixtures through the test delta writer: every codec, both models.
TEST(SavedSections, HandFixturesEqualOneUpdate) {
  size_t cases = 0;
  for (const Fixture& f : hand_fixtures()) {
    for (uint8_t codec : {0x00, 0x01, 0x81}) {
      DeltaSpec spec = f.spec;
      spec.codec = codec;
      const std::vector<uint8_t> delta = write_delta(spec).bytes;
      for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
        Target once = target_with(spec.old_image, 8);
        const RunResult u = run_engine(delta, once, OP_UPDATE, m);
        ASSERT_EQ(u.result, 0u) << f.name;
        Target t = target_with(spec.old_image, 8);
        ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, m).result, 0u) << f.name;
        const RunResult r = run_engine_saved(delta, t, m);
        ASSERT_EQ(r.result, 0u) << f.name << " " << engine_test::port().trace_text();
        EXPECT_EQ(r.target_writes + r.backup_writes, u.target_writes + u.backup_writes) << f.name;
        EXPECT_TRUE(image_equals(t, spec.new_image)) << f.name;
        cases++;
      }
    }
  }
  // Three codecs times two read models make six runs per fixture. The count shows that no
  // combination was skipped.
  EXPECT_EQ(cases, hand_fixtures().size() * 6);
}

// Two sections, each with its own internal buffers behind its stretch: the
// run of the saved sections uses and wipes them as one update does.
TEST(SavedSections, SectionsWithInternalBuffersEqualOneUpdate) {
  TwoStretches s = two_stretches();
  DeltaSpec &a = s.a, &b = s.b;
  a.internal = {12, 13};
  b.internal = {10, 11};
  const std::vector<uint8_t> delta = wrap_sections({write_delta(a).bytes, write_delta(b).bytes}, {0, 4 * kBlock});
  const std::vector<uint8_t>& oldAll = s.old_all;
  const std::vector<uint8_t>& newAll = s.new_all;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    Target once = target_with(oldAll, 16);
    // The fill starts at block 8, so blocks 8 to 15 hold 0x5A in both targets. A buffer that only
    // one of the two ways uses or wipes then shows up as a difference in the flash.
    std::fill(once.flash.begin() + 8 * kBlock, once.flash.end(), 0x5A);  // internal buffers hold old bytes
    // The copy has to be taken after the fill and before the reference run, so that both ways
    // start from identical flash and backup bytes.
    Target t = once;
    const RunResult u = run_engine(delta, once, OP_UPDATE, m);
    ASSERT_EQ(u.result, 0u) << engine_test::port().trace_text();
    ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, m).result, 0u);
    const RunResult r = run_engine_saved(delta, t, m);
    ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
    EXPECT_TRUE(image_equals(t, newAll));
    // Compares all 16 blocks, including the internal buffers and the blocks nobody should touch,
    // which a check of the new image alone would not cover.
    EXPECT_EQ(t.flash, once.flash);
    EXPECT_EQ(r.target_writes + r.backup_writes, u.target_writes + u.backup_writes);
  }
}

// The store: entries saved out of base order are sorted by base, found by
// their section index, and restored with their driver globals.
TEST(SectionContexts, SortFindRestore) {
  reset_engine_ram();
  wdxG.sectionCount = 3;
  ASSERT_EQ(section_ctx_alloc(3), 0u);
  // Entries that are allocated but not yet saved must not match any section. Section 0 is the
  // telling one, since an entry of plain zero bytes would look like it.
  EXPECT_EQ(section_ctx_find(0), -1);  // nothing saved yet
  // Sorted by base the order is section 1 (0x1000), section 2 (0x2000), section 0 (0x3000). So
  // section 0 ends in entry 2, section 1 in entry 0 and section 2 in entry 1, which is the `want`
  // table below.
  const uint32_t bases[3] = {0x3000, 0x1000, 0x2000};
  uint8_t sectors[3][2] = {{1, 0}, {2, 0}, {3, 0}};
  for (uint32_t i = 0; i < 3; i++) {
    // section_ctx_save takes the section's state from wdxG, so the globals must be filled before
    // each save. Every section gets values of its own (newSize 100 to 102, bufferIndexBase 10 to
    // 12), so that mixed-up entries are noticed.
    wdxG.sectionIndex = static_cast<uint16_t>(i);
    wdxG.sectionBase = bases[i];
    wdxG.newSize = 100 + i;
    ASSERT_EQ(section_ctx_save(i, SectionExtras{10 + i, i, sectors[i], 1}), 0u);
  }
  // Three entries were allocated, so index 3 is the first one out of range and must be refused;
  // the three saved entries have to survive this, as the loop below shows.
  EXPECT_EQ(section_ctx_save(3, SectionExtras{}), ENGINE_ERR_CORRUPT_DATA);
  section_ctx_sort();
  const int32_t want[3] = {2, 0, 1};  // entry of section i after the sort by base
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(section_ctx_find(i), want[i]) << i;
    SectionExtras x{};
    // Cleared so that the value checked below can only come from the restore and not from the
    // previous round.
    wdxG.newSize = 0;
    ASSERT_EQ(section_ctx_restore(static_cast<uint32_t>(want[i]), &x), 0u);
    EXPECT_EQ(wdxG.sectionIndex, i);
    EXPECT_EQ(wdxG.sectionBase, bases[i]);
    EXPECT_EQ(wdxG.newSize, 100 + i);
    EXPECT_EQ(x.bufferIndexBase, 10 + i);
    // This compares addresses, not bytes: the entry keeps the pointer it was given, so the sector
    // list must outlive the store.
    EXPECT_EQ(x.internalSectors, sectors[i]);
  }
  EXPECT_EQ(section_ctx_find(3), -1);
  SectionExtras x{};
  EXPECT_EQ(section_ctx_restore(3, &x), ENGINE_ERR_CORRUPT_DATA);
}

// Sections whose bases fall in the other order than their indexes: the run
// of the saved sections still takes them by index, as one update does.
TEST(SavedSections, SectionsOutOfBaseOrderEqualOneUpdate) {
  TwoStretches s = two_stretches();
  DeltaSpec &a = s.a, &b = s.b;
  // Section 0 updates the second stretch, section 1 the first.
  const std::vector<uint8_t> delta = wrap_sections({write_delta(b).bytes, write_delta(a).bytes}, {4 * kBlock, 0});
  const std::vector<uint8_t>& oldAll = s.old_all;
  const std::vector<uint8_t>& newAll = s.new_all;
  Target once = target_with(oldAll, 16);
  const RunResult u = run_engine(delta, once, OP_UPDATE);
  ASSERT_EQ(u.result, 0u) << engine_test::port().trace_text();
  ASSERT_TRUE(image_equals(once, newAll));
  Target t = target_with(oldAll, 16);
  ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE).result, 0u);
  const RunResult r = run_engine_saved(delta, t);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  EXPECT_EQ(t.flash, once.flash);
  // The image can come out right in either order, but the backup buffers keep what was written to
  // them last. This is where a run in base order, section 1 before section 0, can show.
  EXPECT_EQ(t.backup, once.backup);
  EXPECT_EQ(r.target_writes, u.target_writes);
  EXPECT_EQ(r.backup_writes, u.backup_writes);
}

// Random pairs and builder options: Op 5 then Op 100 leave the flash and
// the backup buffers as one Op 0 does, with the same writes and result.
// SAVED_SECTIONS_CASES sets the count (a long run by hand).
TEST(SavedSections, RandomPairsEqualOneUpdate) {
  const char* env = std::getenv("SAVED_SECTIONS_CASES");
  // Text that is no number gives 0 cases, and the test then fails at its last check, since 0
  // applied is not more than 0.
  const int cases = env ? std::atoi(env) : 40;
  int applied = 0, refused = 0;
  for (int seed = 0; seed < cases; seed++) {
    // All choices of a case are drawn from this one generator in a fixed order, so a failing seed
    // can be replayed by its number. An added or moved draw changes every case after it.
    std::mt19937 rng(static_cast<uint32_t>(seed) * 2654435761u + 7);
    const uint32_t S = 512;
    // Gives 512 to 3583 bytes, so an old image is at least one sector and stays just below seven.
    const size_t n = S + rng() % (6 * S);
    std::vector<uint8_t> oldImg = random_bytes(n, static_cast<uint32_t>(seed) + 1000), newImg = oldImg;
    for (int edits = 1 + rng() % 4; edits > 0; edits--) {
      const size_t at = rng() % newImg.size();
      const size_t len = 1 + rng() % 300;
      switch (rng() % 3) {
        case 0:
          // The end is clamped to the image, so an overwrite near the end is shorter than len and
          // never changes the size.
          for (size_t k = at; k < std::min(newImg.size(), at + len); k++) newImg[k] = static_cast<uint8_t>(rng());
          break;
        case 1: {
          const std::vector<uint8_t> ins = random_bytes(len, static_cast<uint32_t>(rng()));
          newImg.insert(newImg.begin() + static_cast<long>(at), ins.begin(), ins.end());
          break;
        }
        default:
          // The end is held at size - 1, so the last byte always stays. With 100 bytes, at 90 and
          // len 50, bytes 90 to 98 go and byte 99 is kept. The image therefore never gets empty,
          // and the `rng() % newImg.size()` of the next edit never divides by zero.
          newImg.erase(newImg.begin() + static_cast<long>(at),
                       newImg.begin() + static_cast<long>(std::min(newImg.size() - 1, at + len)));
      }
    }
    // Four inserts of up to 300 bytes can take 3583 bytes to 4783; the cut brings the new image
    // back to at most seven sectors, 3584 bytes.
    if (newImg.size() > 7 * S) newImg.resize(7 * S);
    DeltaBuildOptions o;
    o.sector_size = S;
    o.codec = rng() % 2 ? DeltaCodec::LZMA : DeltaCodec::RAW;
    o.ifs = rng() % 3 == 0;
    o.backup_tag = rng() % 3 == 0;
    if (rng() % 2) o.section_splits = {S * static_cast<uint32_t>(1 + rng() % 3)};
    const std::vector<uint8_t> delta = build_delta(oldImg, newImg, o);
    // A combination the builder turns down is neither applied nor refused, but it still counts in
    // `cases`.
    if (delta.empty()) continue;
    const ReadModel m = rng() % 2 ? ReadModel::kSnapshot : ReadModel::kSeesWrites;
    Target once = target_with(oldImg, 20, kSmallBlock);
    const RunResult u = run_engine(delta, once, OP_UPDATE, m, kSmallBlock);
    Target t = target_with(oldImg, 20, kSmallBlock);
    const RunResult s5 = run_engine(delta, t, OP_SCOUT_SAVE, m, kSmallBlock);
    ASSERT_EQ(s5.target_writes + s5.backup_writes, 0u) << seed;
    // When the scout already refuses, its error stands for the pair. Running the saved sections
    // anyway would replace it with the error for a missing scout, and the comparison with the
    // single update would fail.
    const RunResult r = s5.result ? s5 : run_engine_saved(delta, t, m, kSmallBlock);
    // Refusals are compared as well: both ways must end with the same error code and, by the
    // checks below, leave the same bytes behind.
    ASSERT_EQ(r.result, u.result) << "seed " << seed << " " << engine_test::port().trace_text();
    ASSERT_EQ(t.flash, once.flash) << seed;
    ASSERT_EQ(t.backup, once.backup) << seed;
    ASSERT_EQ(r.target_writes + r.backup_writes, u.target_writes + u.backup_writes) << seed;
    if (u.result == 0) {
      ASSERT_TRUE(image_equals(t, newImg)) << seed;
    }
    (u.result ? refused : applied)++;
  }
  std::printf("Op 5 then Op 100 against Op 0: %d applied, %d refused alike, of %d seeds\n", applied, refused, cases);
  // More than half of all seeds must really be updated, at least 21 of the default 40, so that
  // skipped and refused cases can't make the test pass with little tested.
  EXPECT_GT(applied, cases / 2);
}

// A scout over a half-updated image saves the resume point it found.
TEST(SavedSections, ScoutSaveOverAnInterruptedUpdateResumes) {
  DeltaBuildOptions o;
  o.sector_size = 512;
  o.section_splits = {1024, 2048};
  const std::vector<uint8_t> delta = build(o);
  Target once = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
  const RunResult u = run_engine(delta, once, OP_UPDATE, ReadModel::kSeesWrites, kSmallBlock);
  ASSERT_EQ(u.result, 0u);
  const size_t writes = u.target_writes + u.backup_writes;
  // Starts at 1 so that at least one write is in place, and ends before `writes`, where the update
  // would already be complete.
  for (size_t stop = 1; stop < writes; stop++) {
    Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
    size_t n = 0;
    // The result is ignored on purpose: this run is meant to break off, and only the flash and
    // backup bytes it leaves matter.
    run_engine(delta, t, OP_UPDATE, ReadModel::kSeesWrites, kSmallBlock, 0, nullptr, [&] {
      engine_test::port().fault = [&n, stop](const PortCall& c) -> EngineError {
        if (c.fn == "VN_WriteBlock" || c.fn == "VN_WriteBackupBlock") n++;
        // With stop 2, writes 1 and 2 go through along with the reads that follow them. The third
        // write fails, and so does every call after it, because n stays above stop.
        return n > stop ? ENGINE_ERR_PORT_WRITE : 0;
      };
    });
    ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock).result, 0u) << stop;
    const RunResult r = run_engine_saved(delta, t, ReadModel::kSeesWrites, kSmallBlock);
    ASSERT_EQ(r.result, 0u) << "stop " << stop << " " << engine_test::port().trace_text();
    ASSERT_TRUE(image_equals(t, swap_fixture().new_image)) << stop;
  }
}

// OP_RUN_SAVED needs the OP_SCOUT_SAVE call right before it, over the same
// delta; every refusal comes before a write.
TEST(SavedSections, RunSavedIsRefusedWithoutItsScout) {
  DeltaBuildOptions o;
  o.sector_size = 512;
  o.section_splits = {1024};
  const std::vector<uint8_t> delta = build(o);
  std::vector<uint8_t> body = delta;  // one stream byte changed, head kept
  body[body.size() - 1] ^= 0x5A;
  // This delta is consistent in itself, so the run can refuse it only by comparing it with the
  // delta that was scouted.
  std::vector<uint8_t> resealed = body;  // and its head signed again
  reseal(resealed);
  // `want` tells two refusals apart: ENGINE_ERR_INVALID_OP when no usable scout comes right
  // before, ENGINE_ERR_DELTA_SIG when the scout is there but the delta differs from the one it
  // read.
  struct Row {
    const char* name;
    std::function<void(Target&)> before;  // what runs before OP_RUN_SAVED
    const std::vector<uint8_t>* runWith;
    EngineError want;
  };
  const std::vector<Row> rows = {
      {"after_only_scout",
       [&](Target& t) { run_engine(delta, t, OP_ONLY_SCOUT, ReadModel::kSeesWrites, kSmallBlock); }, &delta,
       ENGINE_ERR_INVALID_OP},
      {"update_in_between",
       [&](Target& t) {
         run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock);
         // Even a dry run in between is enough to make the saved sections unusable.
         run_engine(delta, t, OP_DRY_RUN, ReadModel::kSeesWrites, kSmallBlock);
       },
       &delta, ENGINE_ERR_INVALID_OP},
      {"failed_scout",
       [&](Target& t) { run_engine(body, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock); }, &delta,
       ENGINE_ERR_INVALID_OP},
      {"changed_body",
       [&](Target& t) { run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock); }, &body,
       ENGINE_ERR_DELTA_SIG},
      {"changed_head",
       [&](Target& t) { run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock); }, &resealed,
       ENGINE_ERR_DELTA_SIG},
      {"second_run",
       [&](Target& t) {
         run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock);
         // A run uses up the saved sections, so the second one is refused although the delta is
         // the same.
         run_engine_saved(delta, t, ReadModel::kSeesWrites, kSmallBlock);
         // Puts the old image back, so that the refusal can't be due to the flash already holding
         // the new one.
         t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
       },
       &delta, ENGINE_ERR_INVALID_OP},
  };
  for (const Row& row : rows) {
    Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
    row.before(t);
    // Taken after the preparation, which may itself have written, so the comparison covers the
    // refused run alone.
    const Target before = t;
    const RunResult r = run_engine_saved(*row.runWith, t, ReadModel::kSeesWrites, kSmallBlock);
    EXPECT_EQ(r.result, row.want) << row.name;
    EXPECT_EQ(r.target_writes + r.backup_writes, 0u) << row.name;
    EXPECT_EQ(t.flash, before.flash) << row.name;
    EXPECT_EQ(t.backup, before.backup) << row.name;
  }
}

// OP_RUN_SAVED given another image start, engine RAM or backup buffers than
// its OP_SCOUT_SAVE call: refused before any port call but the trace.
TEST(SavedSections, RunSavedNeedsTheSameCall) {
  DeltaBuildOptions o;
  o.sector_size = 512;
  const std::vector<uint8_t> delta = build(o);
  // Change 0 moves the image start by one block, change 1 takes 4 bytes off the RAM size, and
  // change 2 shifts the second backup buffer by one block. Each leaves the other two arguments as
  // they were.
  for (int change = 0; change < 3; change++) {
    Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
    ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock).result, 0u);
    engine_test::TestPort& p = engine_test::port();
    // Drops the scout's calls from the trace, so that whatever is in it at the end was made by the
    // call under test.
    p.calls.clear();
    uint32_t bck[kBackupBlocks];
    for (uint32_t i = 0; i < kBackupBlocks; i++) bck[i] = i * kSmallBlock;
    if (change == 2) bck[1] += kSmallBlock;
    const uint32_t zeros[3] = {0, 0, 0};
    // Calls the engine directly, because each round has to differ from the scout in one argument
    // that run_engine_saved doesn't let the test choose.
    const EngineError r = update_image(&p, change == 0 ? kSmallBlock : 0, static_cast<uint32_t>(p.flash.size()),
                                       p.ram_start, change == 1 ? p.ram_size - 4 : p.ram_size, 0, 0, bck, 2,
                                       OP_RUN_SAVED, 12, zeros);
    EXPECT_EQ(r, ENGINE_ERR_INVALID_OP) << change;
    EXPECT_TRUE(p.calls.empty()) << change;
  }
}

// OP_SCOUT_SAVE accepts the smaller RAM of DeltaHeader word 20; the run of
// the saved sections needs the whole ramNeeded and starts nothing without it.
TEST(SavedSections, RunSavedNeedsTheWholeRam) {
  DeltaBuildOptions o;
  o.sector_size = 512;
  o.section_splits = {1024};
  std::vector<uint8_t> delta = build(o);
  // Asks for 4 bytes more than the engine RAM has, so any run that needs the full amount must
  // fail. Byte 64 is header word 16, and byte 80 below is word 20.
  put32(delta, 64, g_engine_ram + 4);
  put32(delta, 80, 0x10000);
  // Has to follow both edits of the head: the results below should come from the RAM check and not
  // from a signature that no longer fits.
  reseal(delta);
  Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
  const Target before = t;
  EXPECT_EQ(run_engine(delta, t, OP_UPDATE, ReadModel::kSeesWrites, kSmallBlock).result, ENGINE_ERR_NO_MEMORY);
  ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, ReadModel::kSeesWrites, kSmallBlock).result, 0u);
  const RunResult r = run_engine_saved(delta, t, ReadModel::kSeesWrites, kSmallBlock);
  EXPECT_EQ(r.result, ENGINE_ERR_NO_MEMORY);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  // `before` was taken ahead of all three runs, so this also shows that the refused update and the
  // scout left the flash alone.
  EXPECT_EQ(t.flash, before.flash);
}

// A power cut at any write of OP_RUN_SAVED (the write lost or done, every
// later call failing), then OP_UPDATE: the exact new image.
TEST(SavedSections, PowerCutInRunSavedResumesWithUpdate) {
  size_t covered = 0;
  for (const SavedCase& c : saved_cases()) {
    // Leaves 12 of the 24 cases, each of which is run twice for every write it makes.
    if (c.opts.codec != DeltaCodec::RAW) continue;
    const std::vector<uint8_t> delta = build(c.opts);
    Target once = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
    const RunResult u = run_engine(delta, once, OP_UPDATE, c.model, kSmallBlock);
    ASSERT_EQ(u.result, 0u) << c.name;
    const size_t writes = u.target_writes + u.backup_writes;
    for (size_t at = 0; at < writes; at++) {
      for (bool done : {false, true}) {
        Target t = target_with(swap_fixture().old_image, kBlocks, kSmallBlock);
        ASSERT_EQ(run_engine(delta, t, OP_SCOUT_SAVE, c.model, kSmallBlock).result, 0u);
        size_t n = 0;
        bool off = false;
        const RunResult cut = run_engine_saved(delta, t, c.model, kSmallBlock, [&] {
          engine_test::port().fault = [&, at, done](const PortCall& call) -> EngineError {
            if (off) return ENGINE_ERR_PORT_WRITE;
            const bool w = call.fn == "VN_WriteBlock" || call.fn == "VN_WriteBackupBlock";
            // The order of the two tests matters: n moves on only for flash writes, so `at` is an
            // index among writes and reads don't shift it.
            if (!w || n++ != at) return 0;
            off = true;
            return done ? 0 : ENGINE_ERR_PORT_WRITE;
          };
        });
        // If the cut falls after the last write was done, nothing may be left that could fail, so
        // the run is allowed to report success. With 5 writes that is at 4 with done true; every
        // other cut must be reported.
        if (!done || at + 1 < writes) {
          ASSERT_NE(cut.result, 0u) << c.name << " cut at " << at;
        }
        // The update gets nothing from the cut run but the flash and backup bytes, and must find
        // its resume point from these.
        const RunResult r = run_engine(delta, t, OP_UPDATE, c.model, kSmallBlock);
        ASSERT_EQ(r.result, 0u) << c.name << " cut at " << at << " done " << done;
        ASSERT_TRUE(image_equals(t, swap_fixture().new_image)) << c.name << " cut at " << at;
        covered++;
      }
    }
  }
  std::printf("OP_RUN_SAVED: %zu cut points\n", covered);
  EXPECT_GT(covered, 0u);
}

}  // namespace
