// fota-codec over standard input and output: its streams equal zlib's and
// the gzip program's, it decodes them back, and bad usage or a bad stream
// ends with one line and a non-zero exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/codecs/codec_test_support.h"

namespace {

// Result of one tool run, filled by fota_codec() and checked by both tests: out stays raw bytes
// because it is compared byte for byte with a reference stream, while err is text so that a
// message can be searched for in it.
struct ToolRun {
  int status;  // exit code, or -1 when the tool did not exit normally
  Bytes out;
  std::string err;
};

// Runs fota-codec with args, stdin from a file; stdout and stderr kept.
ToolRun fota_codec(const std::string& args, const std::string& in_path) {
  // The process id keeps test processes running at the same time apart; calls within one process
  // reuse the same two names, so they must not overlap.
  const std::string tmp = "/tmp/fota_codec_test_" + std::to_string(getpid());
  const std::string cmd =
      std::string(FOTA_CODEC_TOOL) + " " + args + " < " + in_path + " > " + tmp + ".out 2> " + tmp + ".err";
  const int raw = std::system(cmd.c_str());
  // std::system returns a wait status, from which the exit code must be unpacked: on Linux a raw
  // 0x0200 means exit code 2.
  ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(tmp + ".out"), {}};
  const Bytes err = read_file(tmp + ".err");
  r.err.assign(err.begin(), err.end());
  std::remove((tmp + ".out").c_str());
  std::remove((tmp + ".err").c_str());
  return r;
}

class FotaCodecTool : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/fota_codec_in_" + std::to_string(getpid());
    data_ = synthetic_text(100000, 31);
    write_file(path_, data_);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
  Bytes data_;
};

TEST_F(FotaCodecTool, StreamsEqualTheReferencesAndDecodeBack) {
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string l = std::to_string(level);
    // The level goes in through --level alone, so --flags carries just the 0xC0 bits; a --flags
    // value of 0x03 is expected to be refused in the usage cases below.
    const ToolRun gz = fota_codec("deflate --flavour 2 --level " + l + " --flags 0xC0 --out-room 5", path_);
    ASSERT_EQ(gz.status, 0) << gz.err;
    EXPECT_TRUE(gz.out == run_command("gzip -n -c -" + l + " < " + path_));
    const ToolRun zl = fota_codec("deflate --flavour 1 --level " + l + " --in-piece 333", path_);
    ASSERT_EQ(zl.status, 0) << zl.err;
    EXPECT_TRUE(zl.out == ref_deflate(data_, level, 15));

    const std::string z_path = path_ + ".z";
    write_file(z_path, gz.out);
    const ToolRun back = fota_codec("inflate --flavour 2 --in-piece 1 --out-room 3", z_path);
    // Removed before the assertion, since a failing ASSERT returns from the test at once and would
    // leave the file behind.
    std::remove(z_path.c_str());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == data_);
  }
}

TEST_F(FotaCodecTool, BadStreamsAndUsageEndWithOneLine) {
  const Bytes z = ref_deflate(data_, 6, 15);
  const std::string trunc = path_ + ".trunc", bad = path_ + ".bad";
  write_file(trunc, Bytes(z.begin(), z.begin() + static_cast<long>(z.size() / 2)));
  Bytes damaged = z;
  // Level 6 gives the header 0x78 0x9C, and 0x789C is a multiple of 31 as zlib requires. The flip
  // makes it 0x389C, which leaves remainder 15, so the header check fails before any data is
  // decoded.
  damaged[0] ^= 0x40;
  write_file(bad, damaged);
  // Exit status 1 stands for a stream that cannot be decoded, 2 for a command line that is
  // refused.
  struct Case {
    std::string args, input;
    int status;
    std::string says;
  } cases[] = {
      {"inflate --flavour 1", trunc, 1, "truncated stream"},
      {"inflate --flavour 1", bad, 1, "incorrect header check"},
      {"inflate --flavour 2", path_, 1, "damaged stream"},
      {"", path_, 2, "usage"},
      {"compress --flavour 1", path_, 2, "usage"},
      {"deflate", path_, 2, "--flavour is required"},
      {"deflate --flavour 1 --level 12", path_, 2, "--level"},
      {"deflate --flavour 1 --level x", path_, 2, "--level"},
      {"deflate --flavour 1 --in-piece 0", path_, 2, "--in-piece"},
      {"deflate --flavour 1 --out-room", path_, 2, "missing value"},
      {"inflate --flavour 1 --out-room 0x7FFFFFFF", path_, 2, "--out-room"},
      {"deflate --flavour 1 --flags 0x03", path_, 2, "--flags"},
      {"deflate --flavour 1 --bogus 1", path_, 2, "unknown option"},
      {"inflate --flavour 2 --name x", path_, 2, "gzip-form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = fota_codec(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Must come before the newline check: on an empty string size() - 1 wraps round to npos, which
    // is also what find returns, so silence would pass as one line.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  std::remove(trunc.c_str());
  std::remove(bad.c_str());
}

}  // namespace
