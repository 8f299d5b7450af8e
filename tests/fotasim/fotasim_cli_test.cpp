// fotasim as a user runs it: bad input of every command ends in one line on
// stderr and a non-zero exit, never a signal; the help names every option
// the commands parse; a made handset boots, takes a fault given with --set
// and finishes its update on the next boot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A normal exit sets `status` and leaves `signal` at 0; a death by signal sets `signal` and leaves
// `status` at -1. Status 127 can also mean that the program could not be started.
struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fotasim with `args` (words split on spaces), stdout and stderr apart.
Outcome fotasim(const std::string& args) {
  static int serial = 0;
  // The process id keeps test processes running side by side apart, and the serial number keeps
  // the calls within one process apart.
  const std::string base = ::testing::TempDir() + "cli_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  std::vector<std::string> words = {FOTASIM_BIN};
  // No shell is involved, so quotes and wildcards mean nothing here and a path with a space would
  // fall into two words.
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  // Text still buffered at the fork would exist in both processes, and the child's freopen would
  // write it out a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen((base + ".out").c_str(), "w", stdout);
    std::freopen((base + ".err").c_str(), "w", stderr);
    // The pointers lead into the strings of `words`, which must stay unchanged until execv. execv
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit leaves without running the exit handlers copied from the
    // test process or flushing its streams.
    _exit(127);
  }
  int st = 0;
  // Waiting comes before reading, so the capture files are complete.
  waitpid(pid, &st, 0);
  Outcome r;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

// The same path for the whole life of the process, so the suite's setup and its tests meet in one
// directory.
std::string dir() { return ::testing::TempDir() + "fotasim_cli_" + std::to_string(getpid()); }

// Board files broken the ways a user's can be, made from a fresh board.
void patch(const std::string& path, uint64_t at, const void* bytes, size_t n) {
  // "r+b" changes bytes in place, where "wb" would empty the file. A failed ASSERT here ends this
  // helper, not its caller.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes, 1, n, f), n);
  std::fclose(f);
}

uint64_t nand_region_offset(const std::string& path) {
  // Header: magic[8], six words, then the region entries {name[24], offset, size}.
  const std::string head = slurp(path).substr(0, 4096);
  uint64_t offset = 0;
  // 8 bytes of magic and six 4-byte words make 32, and the name takes 24 more, so the offset is
  // read at byte 56. This relies on nand being the first region entry.
  std::memcpy(&offset, head.data() + 32 + 24, 8);
  return offset;
}

class FotasimCli : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir(dir().c_str(), 0755);
    const std::string fresh = dir() + "/fresh.sim";
    // Removed first, so that the boot below starts without a board and makes one.
    std::remove(fresh.c_str());
    // The exit status of this first boot is left open; if no file came of it, the copying below
    // fails.
    ASSERT_EQ(fotasim("boot --board " + fresh).signal, 0);  // makes the board
    const std::string copies[] = {"truncated", "region_past_end", "too_many_blocks"};
    for (const std::string& c : copies)
      ASSERT_EQ(std::system(("cp --sparse=always " + fresh + " " + dir() + "/" + c + ".sim").c_str()), 0);
    // 100000 bytes keep the region table at the front and cut off region data, so the complaint is
    // about a region and not about an unreadable header.
    ASSERT_EQ(truncate((dir() + "/truncated.sim").c_str(), 100000), 0);
    const uint64_t huge = 1ull << 40;
    // Byte 32 + 24 + 8 = 64 holds the size of the first region. Its offset stays right, and 2^40
    // bytes alone carry its end past the file.
    patch(dir() + "/region_past_end.sim", 32 + 24 + 8, &huge, 8);
    const uint32_t blocks = 8192;
    // The block count sits 12 bytes into the nand region. The position comes from the fresh board,
    // whose layout the copy shares.
    patch(dir() + "/too_many_blocks.sim", nand_region_offset(fresh) + 12, &blocks, 4);
  }
};

TEST_F(FotasimCli, BadInputEndsInOneLineAndAnExitStatus) {
  const std::string d = dir();
  // `says` ties a case to its own complaint: an exit status alone would also pass if the command
  // had failed for some other reason.
  struct Case {
    std::string args;
    const char* says;  // in the one line on stderr
  } cases[] = {
      {"screen --out " + d + "/s --every abc", "--every 'abc'"},
      {"screen --out " + d + "/s --every 0", "--every '0'"},
      {"screen --out " + d + "/s --board " + d + "/truncated.sim", "past the end"},
      {"screen --out " + d + "/s --preview --board " + d + "/fresh.sim", "no board"},
      {"boot --board " + d + "/truncated.sim", "region nand lies past the end"},
      {"boot --board " + d + "/region_past_end.sim", "region nand lies past the end"},
      {"boot --board " + d + "/too_many_blocks.sim", "8192 blocks"},
      {"kv dump --board " + d + "/truncated.sim", "past the end"},
      {"boot --board " + d + "/fresh.sim --set nand.cut_at=abc", "nand.cut_at"},
      {"boot --board " + d + "/fresh.sim --set panel.png_every=x", "panel.png_every"},
      {"boot --board " + d + "/fresh.sim --set nand.grown_bad=3:1:broken", "grown_bad mode"},
      {"boot --board " + d + "/fresh.sim --set cut_at", "MODEL.KEY=VALUE"},
      {"boot --board " + d + "/fresh.sim --bogus", "unknown option '--bogus'"},
      {"boot --board", "--board needs a value"},
      {"boot", "--board FILE is required"},
      {"demo --out " + d + "/demo --image x", "unknown option '--image'"},
      {"handset", "--board FILE is required"},
      {"sweep --out " + d + "/w --every 0", "--every '0'"},
      {"sweep --out " + d + "/w --every x", "--every 'x'"},
      {"sweep --out " + d + "/w --only -3", "--only '-3'"},
      {"sweep --out " + d + "/w --jobs 99999999999", "--jobs"},
      {"sweep --out " + d + "/w --shapes torn_sideways", "unknown shape 'torn_sideways'"},
      {"sweep --out " + d + "/w --shapes ,", "unknown shape ''"},
      {"sweep --out " + d + "/w --second 5:before", "with --only"},
      {"sweep --out " + d + "/w --only 5 --second 5:sideways", "--second"},
      {"sweep --out " + d + "/w --seed 4", "--seed goes with --multi"},
      {"sweep --out " + d + "/w --multi 0", "--multi '0'"},
      {"sweep --out " + d + "/w --evry 3", "unknown option '--evry'"},
      {"frobnicate", "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = fotasim(c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_GT(r.status, 0);
    // Without a newline, find answers npos and the whole text is taken.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find(c.says), std::string::npos) << r.err;
    // One line; an unknown command adds the list of commands.
    if (c.args != "frobnicate") {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// The options are collected from the command sources, so one that is newly parsed there but not
// described makes this test fail without an edit here.
TEST_F(FotasimCli, HelpNamesEveryOptionTheCommandsParse) {
  const Outcome help = fotasim("help");
  ASSERT_EQ(help.status, 0);
  std::set<std::string> parsed;
  // The closing quote must follow the name directly: "--board" counts, while a message such as
  // "--board needs a value" does not.
  const std::regex option("\"(--[a-z][a-z-]*)\"");
  DIR* d = opendir(FOTASIM_SOURCE_DIR);
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Also drops the "." and ".." entries that readdir returns.
    if (name.rfind("cmd_", 0) != 0) continue;
    const std::string text = slurp(std::string(FOTASIM_SOURCE_DIR) + "/" + name);
    // Group 1 is the option without its quotes. The iterator refers into `text`, which has to
    // outlive the loop.
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) parsed.insert((*it)[1]);
  }
  closedir(d);
  EXPECT_GE(parsed.size(), 15u);  // the scan found the commands' options
  for (const std::string& o : parsed) EXPECT_NE(help.out.find(o), std::string::npos) << o << " is not in the help";
}

TEST_F(FotasimCli, PreviewWritesItsScreensAndNoBoard) {
  const std::string out = dir() + "/preview";
  const Outcome r = fotasim("screen --out " + out + " --preview");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  // stat answers 0 for a path that exists, so the last check asks for the opposite: a preview must
  // leave no board.sim.
  EXPECT_EQ(stat((out + "/progress.png").c_str(), &st), 0);
  EXPECT_EQ(stat((out + "/error.png").c_str(), &st), 0);
  EXPECT_NE(stat((out + "/board.sim").c_str(), &st), 0);
}

// The way to reproduce a case by hand: a made handset, a boot with a fault,
// then boots until the update is done.
TEST_F(FotasimCli, AMadeHandsetTakesACutFromTheCommandLineAndRecovers) {
  // The board file carries the state from one command to the next, so the three steps must run in
  // this order on the same file.
  const std::string board = dir() + "/handset.sim";
  const Outcome made = fotasim("handset --board " + board);
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome cut = fotasim("boot --board " + board + " --set nand.cut_at=1500 --set nand.cut_shape=torn_prefix");
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.out.find("boot end: power-cut"), std::string::npos) << cut.out;
  // No --set this time: the boot meets the interrupted update without a new fault.
  const Outcome recovered = fotasim("boot --board " + board);
  EXPECT_EQ(recovered.status, 0) << recovered.out;
  // The two lines are matched as one string, so they must follow each other directly.
  EXPECT_NE(recovered.out.find("restart reason: 0x77665501\nboot end: reset"), std::string::npos) << recovered.out;
  std::remove(board.c_str());
}

}  // namespace
