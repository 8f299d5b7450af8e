// Power cuts at every flash write of a compressed in-place update (deltas
// made by fota-delta --compressed, run as a separate program): zlib, gzip
// and cramfs images a few sectors long, sectors smaller than a chunk so
// that the update is cut inside chunks that began in an earlier sector.
// Every cut, resumed by Op 0 on the frozen flash, ends with the new image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/image/update_image.h"
#include "tests/engine_image/comp_pairs.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_image/power_cuts.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

struct CompPair {
  std::vector<uint8_t> old_image, new_image;
};

// Text with an overwrite in the middle and an insertion further on.
std::vector<uint8_t> edited(std::vector<uint8_t> a, uint32_t seed) {
  for (uint32_t i = 0; i < 8; i++) a[a.size() / 2 + i] = 'X';
  const std::vector<uint8_t> ins = text_words(200, seed + 100, 40);
  a.insert(a.begin() + static_cast<long>(a.size() * 3 / 4), ins.begin(), ins.end());
  return a;
}

CompPair core_pair() {
  const std::vector<uint8_t> a = text_words(40000, 1);
  return {zlib_image(a, 9), zlib_image(edited(a, 1), 9)};
}

CompPair zimage_pair(const std::string& d) {
  const std::vector<uint8_t> a = text_words(50000, 2);
  CompPair p;
  p.old_image = gzip_image(a, 9, d);
  p.new_image = gzip_image(edited(a, 2), 9, d);
  return p;
}

// Changed, added, removed and renamed files; "big" spans several sectors.
CompPair cramfs_pair(const std::string& d) {
  const std::vector<uint8_t> big = text_words(40000, 3, 3000);
  CompPair p;
  p.old_image = cramfs_image({{"big", big}, {"f1", text_words(5000, 4)}, {"gone", text_words(3000, 5)},
                              {"old_name", text_words(4000, 6)}},
                             d);
  p.new_image = cramfs_image({{"big", edited(big, 3)}, {"f1", text_words(5000, 7)}, {"new_name", text_words(4000, 6)},
                              {"added", text_words(2500, 8)}},
                             d);
  return p;
}

// The kind's pair, made in `dir`.
CompPair pair_of(const std::string& kind, const std::string& dir) {
  return kind == "core" ? core_pair() : kind == "zImage" ? zimage_pair(dir) : cramfs_pair(dir);
}

struct CutCase {
  const char* kind;
  uint32_t sector, block, buffers;
  bool lzma;
  ReadModel model;
};

std::string case_name(const CutCase& c) {
  return std::string(c.kind) + "_" + std::to_string(c.sector) + (c.block != c.sector ? "_block" + std::to_string(c.block) : "") +
         "_b" + std::to_string(c.buffers) + (c.lzma ? "_lzma" : "") + "_" + read_model_name(c.model);
}
void PrintTo(const CutCase& c, std::ostream* os) { *os << case_name(c); }

// Configurations whose update without cuts is exact: zlib streams at 4096
// and 8192 (one of them two blocks per sector), a gzip member at 4096, all
// with two buffers; cramfs with four buffers, and with two and LZMA.
std::vector<CutCase> cut_cases() {
  std::vector<CutCase> v;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    v.push_back({"core", 4096, 4096, 2, false, m});
    v.push_back({"core", 8192, 8192, 2, false, m});
    v.push_back({"core", 8192, 4096, 2, true, m});
    v.push_back({"zImage", 4096, 4096, 2, true, m});
    v.push_back({"cramfs", 8192, 8192, 4, false, m});
    v.push_back({"cramfs", 8192, 8192, 2, true, m});
  }
  return v;
}

class CompPowerCut : public testing::TestWithParam<CutCase> {
 protected:
  void SetUp() override {
    const CutCase& c = GetParam();
    if (!engine_admits(c.kind)) GTEST_SKIP() << "this engine refuses compressed sections of kind " << c.kind;
    // One folder per test: ctest runs them side by side.
    const std::string dir = fresh_dir(std::string("comp_cut_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    const CompPair p = pair_of(c.kind, dir);
    ASSERT_FALSE(p.old_image.empty());
    ASSERT_FALSE(p.new_image.empty());
    old_ = p.old_image;
    new_ = p.new_image;
    const CompDelta d = build_comp_delta(old_, new_, c.kind, c.sector, c.buffers, c.lzma, dir);
    ASSERT_TRUE(d.built) << d.message;
    delta_ = d.bytes;
    chunks_ = chunk_ranges(c.kind, new_);
    ASSERT_FALSE(chunks_.empty());
  }

  RunResult run(Target& t, PowerCut* cut = nullptr) {
    const CutCase& c = GetParam();
    const RunResult r = run_comp_engine(delta_, t, OP_UPDATE, c.model, c.block, c.sector, c.buffers,
                                        cut ? [cut] { cut->arm(); } : std::function<void()>());
    if (cut) {
      cut->finish();
      t.flash = engine_test::port().flash;
      t.backup = engine_test::port().backup;
    }
    return r;
  }

  // Cuts the update at write `at` as `how` says; the flash as the cut left
  // it. Answers the write the cut fell on (fn empty when the run made
  // fewer writes; `result` then says how it ended).
  engine_test::PortCall cut_at(Target& t, size_t at, Cut how, EngineError* result = nullptr) {
    PowerCut cut{at, how};
    const RunResult r = run(t, &cut);
    if (result) *result = r.result;
    return cut.write;
  }

  std::vector<uint8_t> old_, new_, delta_;
  std::vector<ByteRange> chunks_;
};

TEST_P(CompPowerCut, EveryCutResumesToTheNewImage) {
  const CutCase& c = GetParam();
  Target clean = comp_target(old_, new_, c.block);
  const RunResult r0 = run(clean);
  ASSERT_EQ(r0.result, 0u) << std::hex << r0.result << "\n" << engine_test::port().trace_text();
  ASSERT_TRUE(image_equals(clean, new_)) << "the update without cuts is not exact";
  const size_t writes = r0.target_writes + r0.backup_writes;
  ASSERT_GT(r0.target_writes, 1u);

  // Every cut point is run; the ones that do not resume are listed.
  size_t covered = 0, inside = 0, backup = 0;
  std::vector<std::string> failed;
  for (size_t at = 0; at < writes; at++) {
    for (Cut how : kCuts) {
      Target t = comp_target(old_, new_, c.block);
      const engine_test::PortCall w = cut_at(t, at, how);
      ASSERT_FALSE(w.fn.empty()) << "write " << at << " not reached";
      const RunResult r = run(t);
      if (r.result != 0 || !image_equals(t, new_)) {
        char line[160];
        std::snprintf(line, sizeof line, "write %zu (%s 0x%x) mode %d: result 0x%x%s", at, w.fn.c_str(), w.address,
                      int(how), r.result, r.result == 0 ? ", wrong image" : "");
        failed.push_back(line);
        continue;
      }
      covered++;
      if (w.fn == "VN_WriteBackupBlock") backup++;
      else if (sector_inside_chunk(w.address / c.sector, c.sector, chunks_)) inside++;
    }
  }
  std::string list;
  for (size_t i = 0; i < failed.size() && i < 12; i++) list += "\n  " + failed[i];
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << 4 * writes << " cut points do not resume:" << list;
  EXPECT_EQ(covered, 4 * writes);
  // Cuts while a sector is written whose chunk began in an earlier sector,
  // and cuts while the backup is written.
  EXPECT_GT(inside, 0u);
  EXPECT_GT(backup, 0u);
  std::printf("%s: %zu cut points over %zu writes (%zu inside a chunk begun in an earlier sector, %zu in backup "
              "writes)\n",
              case_name(c).c_str(), covered, writes, inside, backup);
}

// A second cut while the first cut's resume runs (a torn write, then an
// erased one), on a sample of first cuts.
TEST_P(CompPowerCut, CutsDuringTheResumeResume) {
  const CutCase& c = GetParam();
  Target clean = comp_target(old_, new_, c.block);
  const RunResult r0 = run(clean);
  ASSERT_EQ(r0.result, 0u);
  const size_t writes = r0.target_writes + r0.backup_writes;
  size_t covered = 0;
  for (size_t first = 1; first < writes; first += 3) {
    for (size_t second : {size_t{0}, size_t{2}}) {
      Target t = comp_target(old_, new_, c.block);
      ASSERT_FALSE(cut_at(t, first, Cut::kTorn).fn.empty());
      EngineError resumed = 0;
      if (cut_at(t, second, Cut::kErased, &resumed).fn.empty()) {
        // The resume made fewer writes than the second cut: it ran to the end.
        ASSERT_EQ(resumed, 0u) << first << "/" << second << "\n" << engine_test::port().trace_text();
        ASSERT_TRUE(image_equals(t, new_)) << first << "/" << second;
        covered++;
        continue;
      }
      const RunResult r = run(t);
      ASSERT_EQ(r.result, 0u) << first << "/" << second << "\n" << engine_test::port().trace_text();
      ASSERT_TRUE(image_equals(t, new_)) << first << "/" << second;
      covered++;
    }
  }
  EXPECT_GT(covered, 0u);
  std::printf("%s: %zu double cuts\n", case_name(c).c_str(), covered);
}

INSTANTIATE_TEST_SUITE_P(Compressed, CompPowerCut, testing::ValuesIn(cut_cases()),
                         [](const testing::TestParamInfo<CutCase>& i) { return case_name(i.param); });

}  // namespace
