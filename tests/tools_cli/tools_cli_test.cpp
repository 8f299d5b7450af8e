// fotapack, dp_builder and fota-delta run as processes: every bad input gets
// one line on stderr naming the problem and a non-zero exit (never a signal);
// good input next to it still builds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tools/delta_builder/delta_builder.h"

// POSIX leaves it to the program to declare this; run() hands it to the tool so that the tool
// inherits the test's environment.
extern char** environ;

namespace {

// The defaults also describe a tool that could not be started: `exited` stays false and `err` says
// so.
struct Outcome {
  bool exited = false;  // false: killed by a signal
  int status = -1;      // exit status, or the signal
  std::string err;      // stderr
};

// The directory is made on first use and shared by the whole process. mkdtemp replaces the X's in
// place, so it needs a writable string.
const std::string& dir() {
  static const std::string d = [] {
    std::string t = ::testing::TempDir() + "tools_cli_XXXXXX";
    return std::string(mkdtemp(t.data())) + "/";
  }();
  return d;
}

std::string at(const std::string& name) { return dir() + name; }

// Starts the tool, waits for it to end and collects its stderr; stdout is discarded. Each call
// truncates the same stderr file, so two runs must not overlap.
Outcome run(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {tool};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not grow or go away before the spawn. The list
  // has to end with a null pointer.
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string err_path = at("stderr.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Outcome o;
  const int spawned = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Returning with `exited` false makes the caller's ASSERT_TRUE(o.exited) fail, so a tool that
  // isn't there can't pass for one that rejected its input.
  if (spawned != 0) {
    o.err = "spawn failed";
    return o;
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  o.exited = WIFEXITED(ws);
  // The exit status has meaning only after a normal exit, and the signal number only after a kill,
  // so `exited` decides which one is read.
  o.status = o.exited ? WEXITSTATUS(ws) : WTERMSIG(ws);
  std::ifstream f(err_path, std::ios::binary);
  o.err.assign(std::istreambuf_iterator<char>(f), {});
  return o;
}

// A file that can't be opened gives an empty vector, so callers check the size or contents before
// they index into it.
std::vector<uint8_t> load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void save(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// Reads a little-endian word; the caller makes sure that i + 3 is inside the vector. The top byte
// is widened first because shifting 0x80 or more by 24 would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t i) {
  return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
}

// Images of 3000 bytes (same size, so a swap is caught by the signature),
// deltas of one section, with an excluded range and of two sections, and
// damaged copies.
class ToolsCli : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and the tests share the files it writes. The fixed seed gives
  // the same images, and so the same deltas, on every run.
  static void SetUpTestSuite() {
    std::mt19937 rng(22);
    std::vector<uint8_t> old_image(3000), new_image;
    for (uint8_t& b : old_image) b = static_cast<uint8_t>(rng());
    new_image = old_image;
    // Only bytes 1000 to 1499 are redrawn; the rest of the two images is equal.
    for (size_t i = 1000; i < 1500; ++i) new_image[i] = static_cast<uint8_t>(rng());
    save(at("old.bin"), old_image);
    save(at("new.bin"), new_image);
    save(at("empty"), {});
    // A directory serves as a path that exists but can be neither read as an input file nor
    // written as an output file.
    mkdir(at("dir").c_str(), 0755);

    DeltaBuildOptions o;
    o.sector_size = 512;
    const std::vector<uint8_t> delta = build_delta(old_image, new_image, o);
    // The damaged copies below take the first 400 bytes and change byte 200, so the delta must be
    // longer than that.
    ASSERT_GT(delta.size(), 400u);
    save(at("delta.bin"), delta);
    // 400 bytes keep the 100-byte head whole, so dp_builder has to notice the missing rest; the
    // 60-byte copy ends inside the head and is refused for that instead.
    save(at("truncated.bin"), {delta.begin(), delta.begin() + 400});
    save(at("short.bin"), {delta.begin(), delta.begin() + 60});
    std::vector<uint8_t> flipped = delta;
    // One bit changes beyond the head and the length stays the same, so this copy has to be caught
    // by the signature and not by a size check.
    flipped[200] ^= 0x40;
    save(at("flipped.bin"), flipped);
    DeltaBuildOptions ex = o;
    // The three fields are in the order of fota-delta's --exclude O,N,L option.
    ex.excluded = {{0x10, 0x10, 8}};
    save(at("excluded.bin"), build_delta(old_image, new_image, ex));
    DeltaBuildOptions split = o;
    // The split at 1024 is a multiple of the 512-byte sector; the bad-input table below has a
    // split at 100, which is refused.
    split.section_splits = {1024};
    save(at("split.bin"), build_delta(old_image, new_image, split));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
};

struct BadCase {
  const char* tool;
  std::vector<std::string> args;
  const char* names;  // the error line contains this
};

// Maps the name used in the tables to a path set at build time. A name other than the first two
// means fota-delta. The same name must also open the tool's error line.
std::string tool_path(const std::string& tool) {
  if (tool == "fotapack") return FOTAPACK_TOOL;
  if (tool == "dp_builder") return DP_BUILDER_TOOL;
  return FOTA_DELTA_TOOL;
}

TEST_F(ToolsCli, BadInputGetsOneLineAndAFailingExit) {
  const std::string key = FOTA_TEST_KEY, delta = at("delta.bin"), pkg = at("bad.pkg");
  const std::string old_f = at("old.bin"), new_f = at("new.bin"), out = at("bad.out");
  // Each row gives a tool, its arguments and a piece of text that the error line must contain, so
  // a refusal for some other reason fails the row. For example, "5" and "IT_BOOT" are the same
  // type and must be reported as given twice. Sector size 4294967296 is one more than 32 bits hold
  // and is out of range, while 2147483648 fits and is a multiple of 512 but is refused for its RAM
  // need.
  const std::vector<BadCase> cases = {
      // fotapack
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + at("empty")}, "is empty"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "99:" + delta}, "unknown image type '99'"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "IT_NOPE:" + delta}, "unknown image type 'IT_NOPE'"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta, "--delta", "IT_BOOT:" + delta}, "twice"},
      {"fotapack", {"--out", pkg, "--key", key}, "no --delta"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta, "--layout", "7"}, "--layout 7"},
      {"fotapack", {"--out", pkg, "--signature", at("empty"), "--delta", "5:" + delta}, "signature file"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "IT_BOOT:" + at("missing")}, "missing"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + at("dir")}, "is a directory"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta + ":12ab"}, "target size"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta, "--flag", "-1"}, "--flag"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta, "--start-word", "0x1FFFFFFFF"}, "out of range"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", "5:" + delta, "--delta-size", "4:10"}, "no --delta of that"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta", delta}, "expected TYPE:FILE"},
      {"fotapack", {"--out", pkg, "--key", at("delta.bin"), "--delta", "5:" + delta}, "not a private key"},
      {"fotapack", {"--out", at("dir"), "--key", key, "--delta", "5:" + delta}, "cannot write"},
      {"fotapack", {"--key", key, "--delta", "5:" + delta}, "no --out"},
      {"fotapack", {"--out", pkg, "--delta", "5:" + delta}, "no --key"},
      {"fotapack", {"--out", pkg, "--key", key, "--delta"}, "missing value for --delta"},
      {"fotapack", {"--out", pkg, "--bogus"}, "unknown option --bogus"},
      // dp_builder
      {"dp_builder", {"--delta", at("dir"), "--out", out}, "is a directory"},
      {"dp_builder", {"--delta", delta, "--old", at("dir"), "--new", new_f, "--out", out}, "is a directory"},
      {"dp_builder", {"--delta", at("empty"), "--out", out}, "shorter than its 100-byte head"},
      {"dp_builder", {"--delta", at("short.bin"), "--out", out}, "shorter than its 100-byte head"},
      {"dp_builder", {"--delta", at("truncated.bin"), "--out", out}, "truncated"},
      {"dp_builder", {"--delta", at("flipped.bin"), "--out", out}, "signature does not match"},
      {"dp_builder", {"--delta", delta, "--old", old_f, "--out", out}, "--old needs --new"},
      {"dp_builder", {"--delta", delta, "--new", new_f, "--out", out}, "--new needs --old"},
      {"dp_builder", {"--delta", delta, "--old", new_f, "--new", old_f, "--out", out}, "swapped"},
      {"dp_builder", {"--delta", delta, "--old", at("truncated.bin"), "--new", new_f, "--out", out}, "has 400 bytes"},
      {"dp_builder", {"--delta", delta, "--old-size", "abc", "--new-size", "1", "--out", out}, "--old-size"},
      {"dp_builder", {"--delta", delta, "--old-size", "1", "--out", out}, "without new"},
      {"dp_builder", {"--delta", delta, "--name", "NOPE", "--out", out}, "--name NOPE"},
      {"dp_builder", {"--delta", delta, "--name", "IT_EXTERNAL", "--out", out}, "--name IT_EXTERNAL"},
      {"dp_builder", {"--delta", delta, "--options", "x,y", "--out", out}, "--options W0"},
      {"dp_builder", {"--delta", delta, "--options", "1,y", "--out", out}, "--options W1"},
      {"dp_builder", {"--delta", delta, "--malform", "nope", "--out", out}, "--malform nope"},
      {"dp_builder", {"--delta", delta, "--out", at("dir")}, "cannot write"},
      {"dp_builder", {"--out", out}, "no --delta"},
      {"dp_builder", {"--delta", delta, "--out"}, "missing value for --out"},
      // fota-delta
      {"fota-delta", {at("dir"), new_f, out}, "is a directory"},
      {"fota-delta", {old_f, at("dir"), out}, "is a directory"},
      {"fota-delta", {old_f, at("missing"), out}, "missing"},
      {"fota-delta", {old_f, new_f, at("dir")}, "cannot write"},
      {"fota-delta", {old_f, at("empty"), out}, "empty new image"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "1000"}, "multiple of 512"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "0"}, "sector size 0"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "2147483648"}, "RAM need"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "4294967296"}, "out of range"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "-512"}, "out of range"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "0x100000", "--buffers", "5000"}, "RAM need"},
      {"fota-delta", {old_f, new_f, out, "--sector-size", "512k"}, "not a number"},
      {"fota-delta", {old_f, new_f, out, "--buffers", "abc"}, "--buffers"},
      {"fota-delta", {old_f, new_f, out, "--buffers"}, "missing value for --buffers"},
      {"fota-delta", {old_f, new_f, out, "--exclude", "1,2"}, "expected O,N,L"},
      {"fota-delta", {old_f, new_f, out, "--exclude", "1,-2,3"}, "out of range"},
      {"fota-delta", {old_f, new_f, out, "--internal", "40000"}, "out of range"},
      {"fota-delta", {old_f, new_f, out, "--split", "100"}, "bad section split"},
      {"fota-delta", {old_f, new_f, out, "--bogus"}, "unknown option --bogus"},
      {"fota-delta", {old_f, new_f, out, "--fixups", "--old-elf", at("empty")}, "--old-elf"},
      {"fota-delta", {old_f, new_f, out, "--fixups", "--new-elf", at("dir")}, "is a directory"},
      {"fota-delta", {old_f, new_f, out, "--new-elf"}, "missing value for --new-elf"},
  };
  for (const BadCase& c : cases) {
    // The full command line goes into the trace, so a failure shows which row it belongs to and
    // can be repeated by hand.
    std::string line = c.tool;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const Outcome o = run(tool_path(c.tool), c.args);
    // Death by a signal ends the test at once and leaves the later rows unrun; the checks after it
    // let the loop go on to the next row.
    ASSERT_TRUE(o.exited) << "signal " << o.status << ": " << o.err;
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.err.rfind(std::string(c.tool) + ": ", 0), 0u) << o.err;
    // The first newline must be the last character. Empty output would pass here, as npos equals
    // size() - 1 when the size is 0, but the prefix check above already fails it.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "not one line: " << o.err;
    EXPECT_NE(o.err.find(c.names), std::string::npos) << o.err;
  }
}

// Usage goes to stderr with status 2, without the tool-name prefix that the error lines carry.
TEST_F(ToolsCli, WithoutArgumentsEachToolShowsItsUsage) {
  for (const char* tool : {"fotapack", "dp_builder", "fota-delta"}) {
    SCOPED_TRACE(tool);
    const Outcome o = run(tool_path(tool), {});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
  }
}

TEST_F(ToolsCli, FotapackTakesImageTypesByNameOrNumber) {
  const std::string key = FOTA_TEST_KEY, delta = at("delta.bin");
  struct Row {
    std::string type;
    uint32_t want;
  };
  // The same type can be given by name, in decimal or in hex: "IT_BOOT" and "5" must both store 5,
  // and "0x4" must store 4.
  for (const Row& r : std::vector<Row>{{"IT_BOOT", 5}, {"5", 5}, {"IT_UA", 0}, {"IT_AMSS_FS", 3}, {"0x4", 4}}) {
    SCOPED_TRACE(r.type);
    const std::string pkg = at("named.pkg");
    const Outcome o = run(FOTAPACK_TOOL, {"--out", pkg, "--key", key, "--delta", r.type + ":" + delta + ":8192"});
    ASSERT_TRUE(o.exited);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<uint8_t> p = load(pkg);
    // The first table entry is three words starting at offset 56, so it ends at 68; shorter output
    // would make the reads below run past the end.
    ASSERT_GE(p.size(), 68u);
    EXPECT_EQ(le32(p, 56), r.want);  // the first table entry: type, delta size, target size
    EXPECT_EQ(le32(p, 60), load(delta).size());
    EXPECT_EQ(le32(p, 64), 8192u);
  }
  // An external component in layout 1, unsigned.
  const Outcome o =
      run(FOTAPACK_TOOL, {"--out", at("ext.pkg"), "--unsigned", "--layout", "1", "--delta", "IT_EXTERNAL:" + delta});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
  // IT_EXTERNAL is stored as 6, and in layout 1 the first entry's type is still at offset 56.
  EXPECT_EQ(le32(load(at("ext.pkg")), 56), 6u);
}

// Whole deltas of every shape pass dp_builder's checks, with and without the
// images; the package carries the delta as it is.
TEST_F(ToolsCli, DpBuilderWrapsWholeDeltasOfEveryShape) {
  for (const char* name : {"delta.bin", "excluded.bin", "split.bin"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> delta = load(at(name));
    // The first pass lets the tool read both images. The second gives only their sizes, 3000 each,
    // and two arbitrary signatures, which must be accepted when there are no images to compare
    // with.
    for (bool images : {true, false}) {
      std::vector<std::string> args = {"--delta", at(name), "--out", at("good.dp"), "--name", "IT_AMSS"};
      if (images) args.insert(args.end(), {"--old", at("old.bin"), "--new", at("new.bin")});
      else args.insert(args.end(), {"--old-size", "3000", "--new-size", "3000", "--old-sig", "0x1", "--new-sig", "2"});
      const Outcome o = run(DP_BUILDER_TOOL, args);
      ASSERT_TRUE(o.exited);
      ASSERT_EQ(o.status, 0) << o.err;
      const std::vector<uint8_t> pkg = load(at("good.dp"));
      // The delta must appear in the package as one unbroken run of bytes; where it starts is left
      // open.
      EXPECT_NE(std::search(pkg.begin(), pkg.end(), delta.begin(), delta.end()), pkg.end());
    }
  }
}

// fota-delta at the sector sizes it accepts writes what the library builds.
TEST_F(ToolsCli, FotaDeltaAcceptsSectorSizesInMultiplesOf512) {
  const std::vector<uint8_t> old_image = load(at("old.bin")), new_image = load(at("new.bin"));
  // 1536 is three times 512 and not a power of two, and 0x10000000 is far larger than the
  // 3000-byte images; both must work.
  for (uint32_t s : {512u, 1536u, 131072u, 0x10000000u}) {
    SCOPED_TRACE(s);
    const Outcome o = run(FOTA_DELTA_TOOL, {at("old.bin"), at("new.bin"), at("cli.delta"), "--sector-size",
                                            std::to_string(s), "--exclude", "-1,0x20,4"});
    ASSERT_TRUE(o.exited);
    ASSERT_EQ(o.status, 0) << o.err;
    DeltaBuildOptions opt;
    opt.sector_size = s;
    // The -1 on the command line becomes 0xFFFFFFFF in the first field. That is accepted there,
    // while a -2 in the second field is among the bad inputs above.
    opt.excluded = {{0xFFFFFFFFu, 0x20, 4}};
    // Compares byte for byte, so building from the same images and options must give the same
    // delta each time.
    EXPECT_EQ(load(at("cli.delta")), build_delta(old_image, new_image, opt));
  }
}

}  // namespace
