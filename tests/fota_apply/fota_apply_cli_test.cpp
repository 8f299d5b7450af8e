// fota-apply end to end: image deltas and deployment packages applied to
// the exact new image, engine failures reported with their code and name,
// bad input answered with one line and exit 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_fixtures.h"
#include "tools/dp_builder/dp_builder.h"

namespace {

struct ToolRun {
  int exit_code = -1;  // -1: ended by a signal
  std::string out, err;
};

// Files of the running test: ctest runs the tests of this program side by side.
std::string tmp(const std::string& name) {
  // current_test_info() is null outside a running test, so this works just from within a test body
  // or a helper it calls. One name gives one path per test: a second write to tmp("out.bin")
  // replaces the first.
  return ::testing::TempDir() + "fota_apply_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
         name;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// tool is started on the file.
void write(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The line goes through the shell, so paths in `args` must hold no spaces. Each call overwrites
// the same two capture files, which is why their text is copied into the result before returning.
ToolRun apply(const std::string& args) {
  const std::string cmd = std::string(FOTA_APPLY_CLI) + " " + args + " > " + tmp("stdout") + " 2> " + tmp("stderr");
  const int status = std::system(cmd.c_str());
  ToolRun r;
  // system() answers a wait status, not the exit code: on Linux, exit 2 arrives as 0x200.
  // WEXITSTATUS has a meaning just when WIFEXITED holds.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = slurp(tmp("stdout"));
  r.err = slurp(tmp("stderr"));
  return r;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string s = slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Three codecs times two block sizes give six runs. The sector size stays 2048 while the flash
// block changes, so a sector is one block in one round and two blocks of 1024 in the other.
TEST(FotaApply, ImageDeltasApplyExactlyWithEveryCodecAndBlockSize) {
  const DeltaFixture fx = delta_fixtures(2048)[4];  // growth
  write(tmp("old.bin"), fx.old_image);
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA, DeltaCodec::LZMA_WHOLE}) {
    for (uint32_t block : {2048u, 1024u}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(codec) << " block " << block);
      DeltaBuildOptions o;
      o.sector_size = 2048;
      o.codec = codec;
      // This goes with --buffers 3 below: the engine refuses a run that has fewer buffers than the
      // delta asks for.
      o.num_buffers = 3;
      write(tmp("delta.bin"), build_delta(fx.old_image, fx.new_image, o));
      const ToolRun r = apply(tmp("old.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin") + " --buffers 3 --block-size " +
                          std::to_string(block));
      // out.bin of the previous round is still there with the same expected image. A failed run
      // has to stop here, or the leftover file could pass the comparison.
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(read_bytes(tmp("out.bin")), fx.new_image);
      EXPECT_NE(r.out.find("done, 0x00000000 (ENGINE_OK)"), std::string::npos) << r.out;
      // From here on the labels of the report are checked, not the figures behind them.
      EXPECT_NE(r.out.find("arena high-water"), std::string::npos);
      EXPECT_NE(r.out.find("block writes per sector written"), std::string::npos);
      EXPECT_NE(r.out.find("engine time"), std::string::npos);
    }
  }
}

// --op 5: the scout that keeps every section, then the run of the kept
// sections, in one process: the image Op 0 gives.
TEST(FotaApply, ScoutSaveThenRunSavedApplies) {
  const DeltaFixture fx = delta_fixtures(2048)[1];  // swap
  write(tmp("old.bin"), fx.old_image);
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    SCOPED_TRACE(static_cast<int>(codec));
    DeltaBuildOptions o;
    o.sector_size = 2048;
    o.codec = codec;
    // The split is one sector_size into the image, so it falls on a sector boundary.
    o.section_splits = {2048};
    write(tmp("delta.bin"), build_delta(fx.old_image, fx.new_image, o));
    const ToolRun r = apply(tmp("old.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin") + " --op 5");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(read_bytes(tmp("out.bin")), fx.new_image);
    // The image is the same as Op 0 leaves, so this line is what tells that the two-step path was
    // taken.
    EXPECT_NE(r.out.find("image delta, Op 5 then Op 100: done, 0x00000000 (ENGINE_OK)"), std::string::npos) << r.out;
  }
}

// Three runs share one package and one OUT path, and their order matters: the install leaves the
// new image in OUT, which the Op 1 run must then replace with the old one.
TEST(FotaApply, ADeploymentPackageRunsThroughTheInstaller) {
  const DeltaFixture fx = delta_fixtures(4096)[2];  // diff_across_sectors
  DeltaBuildOptions o;
  o.sector_size = 4096;
  o.codec = DeltaCodec::LZMA;
  dp_builder::ComponentSpec spec;
  spec.delta = build_delta(fx.old_image, fx.new_image, o);
  ASSERT_FALSE(spec.delta.empty());
  // Sizes and CRC-32 values cover the two whole images. They are taken from the same bytes that go
  // into old.bin and the delta, so the package describes exactly what the tool will find and
  // produce.
  spec.old_size = static_cast<uint32_t>(fx.old_image.size());
  spec.new_size = static_cast<uint32_t>(fx.new_image.size());
  spec.old_sig = dp_builder::crc32_of(fx.old_image.data(), fx.old_image.size());
  spec.new_sig = dp_builder::crc32_of(fx.new_image.data(), fx.new_image.size());
  write(tmp("old.bin"), fx.old_image);
  write(tmp("package.bin"), dp_builder::build_package(spec));
  const ToolRun r = apply(tmp("old.bin") + " " + tmp("package.bin") + " " + tmp("out.bin"));
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(read_bytes(tmp("out.bin")), fx.new_image);
  // No option names the kind of input; this text shows that the tool recognised a package by
  // itself.
  EXPECT_NE(r.out.find("deployment package"), std::string::npos);
  // Op 1 only checks the source: OUT keeps the old image.
  const ToolRun scout = apply(tmp("old.bin") + " " + tmp("package.bin") + " " + tmp("out.bin") + " --op 1");
  ASSERT_EQ(scout.exit_code, 0) << scout.err;
  const std::vector<uint8_t> left = read_bytes(tmp("out.bin"));
  // OUT may be longer than the old image, so just its beginning is compared. The length check
  // comes first because std::equal with three iterators would read past the end of a shorter file.
  ASSERT_GE(left.size(), fx.old_image.size());
  EXPECT_TRUE(std::equal(fx.old_image.begin(), fx.old_image.end(), left.begin()));
  // The installer takes no Op 5: bad input.
  const ToolRun saved = apply(tmp("old.bin") + " " + tmp("package.bin") + " " + tmp("out.bin") + " --op 5");
  EXPECT_EQ(saved.exit_code, 2);
  EXPECT_EQ(std::count(saved.err.begin(), saved.err.end(), '\n'), 1) << saved.err;
}

// Exit 1 stands for an engine refusal, with code and name on stderr, as opposed to exit 2 for bad
// input.
TEST(FotaApply, AnEngineRefusalExitsWithItsCodeAndName) {
  const DeltaFixture fx = delta_fixtures(2048)[0];
  DeltaBuildOptions o;
  o.sector_size = 2048;
  write(tmp("delta.bin"), build_delta(fx.old_image, fx.new_image, o));
  // The wrong source has the length of the right one, so its content is the reason for the
  // refusal.
  write(tmp("other.bin"), fixture_bytes(static_cast<uint32_t>(fx.old_image.size()), 99));
  ToolRun r = apply(tmp("other.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0x8000000e (ENGINE_ERR_SOURCE_MISMATCH)"), std::string::npos) << r.err;
  // The delta asks for two buffers; one is too few.
  write(tmp("old.bin"), fx.old_image);
  r = apply(tmp("old.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin") + " --buffers 1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("(ENGINE_ERR_TOO_FEW_BUFFERS)"), std::string::npos) << r.err;
}

// The three files are valid and written first, so a case that uses them fails for the one thing it
// breaks.
TEST(FotaApply, BadInputIsOneLineAndExit2) {
  const DeltaFixture fx = delta_fixtures(2048)[0];
  DeltaBuildOptions o;
  o.sector_size = 2048;
  write(tmp("old.bin"), fx.old_image);
  write(tmp("delta.bin"), build_delta(fx.old_image, fx.new_image, o));
  write(tmp("junk.bin"), fixture_bytes(300, 5));
  const std::string files = tmp("old.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin");
  // Op 100 is refused from the command line although --op 5 reports it as its second step.
  // 0x100000000 is 2^32: cut to 32 bits it would become 0 and pass as Op 0, so the range must be
  // checked before narrowing.
  const std::vector<std::string> cases = {
      "",
      tmp("old.bin") + " " + tmp("delta.bin"),
      files + " --bogus 1",
      files + " --op",
      files + " --op 4",
      files + " --op 6",
      files + " --op 100",
      files + " --op -1",
      files + " --op 0x100000000",
      files + " --buffers 0",
      files + " --block-size 1000",
      files + " --ram 12",
      files + " --ram 0xFFFFFFFF",
      tmp("missing.bin") + " " + tmp("delta.bin") + " " + tmp("out.bin"),
      tmp("old.bin") + " " + tmp("junk.bin") + " " + tmp("out.bin"),
      tmp("old.bin") + " " + tmp("delta.bin") + " /nonexistent-dir/out.bin",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const ToolRun r = apply(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 can match at the very start alone, which makes this a test for the
    // prefix.
    EXPECT_EQ(r.err.rfind("fota-apply: ", 0), 0u) << r.err;
  }
}

}  // namespace

#ifdef FIXUP_PROGRAM_DIR
// Programs built by the ARM toolchain, in ARM state and in Thumb with ARM
// islands, whose second version inserts and removes functions: the fix-up
// deltas (with the ELF files and with the guessed code kinds) rebuild the
// exact new program in place.
static void apply_toolchain_pair(const std::string& state) {
  // "arm" gives arm_v1.elf and arm_v2.elf. The ELF files as they stand, headers included, serve as
  // the old and new images.
  const std::string v1 = std::string(FIXUP_PROGRAM_DIR) + "/" + state + "_v1.elf";
  const std::vector<uint8_t> old_image = read_bytes(v1);
  const std::vector<uint8_t> new_image = read_bytes(std::string(FIXUP_PROGRAM_DIR) + "/" + state + "_v2.elf");
  // A missing file reads as empty, so this also stops the test when the programs are not there.
  ASSERT_GT(old_image.size(), 1000000u);
  // Guessed code kinds at the default sector size; the ELF files' at two.
  const std::pair<bool, uint32_t> runs[] = {{true, 131072u}, {true, 4096u}, {false, 131072u}};
  for (const auto& [elf, sector] : runs) {
    SCOPED_TRACE(testing::Message() << state << (elf ? " elf" : " guessed") << " sector " << sector);
    DeltaBuildOptions o;
    o.sector_size = sector;
    o.codec = DeltaCodec::LZMA;
    o.fixups.enabled = true;
    // Without the ELF files the two fields stay empty and the builder has to guess the code kinds.
    // With them, the same bytes serve both as image and as symbol source.
    if (elf) {
      o.fixups.old_elf = old_image;
      o.fixups.new_elf = new_image;
    }
    const DeltaBuildResult built = build_delta_ex(old_image, new_image, o);
    ASSERT_FALSE(built.delta.empty()) << built.error;
    // Fatal on a mismatch, because sections[0] is read next.
    ASSERT_EQ(built.report.sections.size(), 1u);
    // A delta without fix-ups could rebuild the image too, so the count shows that they were
    // really used.
    EXPECT_GT(built.report.sections[0].fixups, 100u);
    write(tmp("delta.bin"), built.delta);
    // With 4096-byte blocks, a sector of 131072 spans 32 blocks and a sector of 4096 just one.
    const ToolRun r = apply(v1 + " " + tmp("delta.bin") + " " + tmp("out.bin") + " --block-size 4096");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(tmp("out.bin")), new_image);
  }
}

TEST(FotaApply, FixupDeltasOfTheArmToolchainProgramApplyExactly) { apply_toolchain_pair("arm"); }
TEST(FotaApply, FixupDeltasOfTheThumbToolchainProgramApplyExactly) { apply_toolchain_pair("thumb"); }
#endif
