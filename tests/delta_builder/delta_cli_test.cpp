// The command line: writes the delta that build_delta makes, refuses bad use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_fixtures.h"

namespace {

// TempDir() ends with a path separator, so the name can be appended directly.
std::string tmp(const char* name) { return ::testing::TempDir() + name; }

// The stream is a temporary, so it is flushed and closed when the statement ends, before the
// command line tool opens the file.
void write(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// Returns the raw status of std::system, fit only for comparing with 0. The shell splits args at
// spaces, so the paths must not contain any.
int run(const std::string& args) { return std::system((std::string(FOTA_DELTA_CLI) + " " + args + " > /dev/null 2>&1").c_str()); }

TEST(DeltaCli, WritesTheLibrarysDelta) {
  DeltaFixture fx = delta_fixtures()[1];
  write(tmp("cli_old.bin"), fx.old_image);
  write(tmp("cli_new.bin"), fx.new_image);
  ASSERT_EQ(run(tmp("cli_old.bin") + " " + tmp("cli_new.bin") + " " + tmp("cli_delta.bin") +
                " --sector-size 512 --lzma --backup-tag --exclude 0x10,0x10,8 --exclude -1,0x40,4"),
            0);
  std::ifstream f(tmp("cli_delta.bin"), std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
  DeltaBuildOptions opt;
  opt.sector_size = 512;
  opt.codec = DeltaCodec::LZMA;
  opt.backup_tag = true;
  // These match the --exclude arguments above, number by number; the -1 there must arrive as
  // 0xFFFFFFFF.
  opt.excluded = {{0x10, 0x10, 8}, {0xFFFFFFFFu, 0x40, 4}};
  // Comparing whole files requires the builder to give the same bytes for the same input and
  // options.
  EXPECT_EQ(got, build_delta(fx.old_image, fx.new_image, opt));

  EXPECT_NE(run(tmp("cli_old.bin") + " " + tmp("cli_new.bin") + " " + tmp("cli_delta.bin") + " --bogus"), 0);
  // No step of this test writes missing.bin, so the new image cannot be opened.
  EXPECT_NE(run(tmp("cli_old.bin") + " " + tmp("missing.bin") + " " + tmp("cli_delta.bin")), 0);
  EXPECT_NE(run(tmp("cli_old.bin") + " " + tmp("cli_new.bin") + " " + tmp("cli_delta.bin") + " --exclude 1,2"), 0);
  EXPECT_NE(run(tmp("cli_old.bin") + " " + tmp("cli_new.bin") + " " + tmp("cli_delta.bin") + " --sector-size 0"), 0);
}

}  // namespace
