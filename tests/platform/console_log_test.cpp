// log_message's filter, prefix and alignment. Each scenario runs in a boot
// of its own, so the log's state starts as at power-up; the console hook
// feeds the boot's console and the uptime counter stands still.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/platform/console_log.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"

namespace {

// Answers reads at any offset and width with the value it was built with and drops writes, so the
// time printed in a prefix depends only on the counter value handed to boot().
class StillCounter : public SimDevice {
 public:
  explicit StillCounter(uint32_t value) : value_(value) {}
  uint32_t read(uint32_t, unsigned) override { return value_; }
  void write(uint32_t, uint32_t, unsigned) override {}

 private:
  uint32_t value_;
};

int to_console(int c, void*) {
  sim_console_append(static_cast<char>(c));
  return c;
}

// Set before each boot; the boot's child inherits them.
uint32_t g_counter;
void (*g_body)();
bool g_install_hook;

// Runs inside the boot. The counter is mapped and the hook installed before the body runs, because
// the body's first message may already need both.
void entry() {
  sim_bus_map(0xB8000108, 4, std::make_unique<StillCounter>(g_counter), "still counter");
  if (g_install_hook) log_set_putc(to_console);
  g_body();
}

// Runs body in a fresh boot and returns what reached the console. Everything goes through globals
// because the boot's entry takes no arguments. A boot that ends any other way is reported as a
// failure here, yet the console text is still returned for the caller to compare.
std::string boot(uint32_t counter, void (*body)(), bool install_hook = true) {
  g_counter = counter;
  g_body = body;
  g_install_hook = install_hook;
  SimBootOptions options;
  options.entry = entry;
  const SimBootResult r = sim_boot_once(options);
  EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
  return r.console;
}

// 32000 ticks a second over 1000 ms gives 32 ticks per millisecond.
constexpr uint32_t kTicksPerMs = 32;  // 32000 Hz
constexpr uint32_t kTwelveSeconds = 12 * 32000;

// One log_message call with its flags and counter value, and the exact console text it must give.
// An empty want means the message was filtered out.
struct PrefixCase {
  const char* what;
  uint32_t flags;
  uint32_t counter;
  uint32_t level;
  const char* file;
  int32_t line;
  const char* function;
  const char* tag;
  const char* want;
};

PrefixCase g_case;

// Logs g_case with a fixed message, so the expected texts differ only in prefix and filtering. The
// flags are set here, inside the boot, just before the call they apply to.
void log_case() {
  log_flags = g_case.flags;
  log_message(g_case.level, g_case.file, g_case.line, g_case.function, g_case.tag, "v=%d\n", 7);
}

TEST(ConsoleLog, FilterAndPrefix) {
  // 384000 + 224 = 384224 ticks. The remaining 224 ticks are 7 ms, which must print as "007" and
  // not "7".
  const uint32_t t = kTwelveSeconds + 7 * kTicksPerMs;
  // With the default flags the path is cut to what follows its last slash, while LOG_FLAG_FILE
  // alone keeps it whole. The brackets stay even when nothing goes between them and vanish only
  // with the whole prefix. LOG_RAW drops the prefix but not the threshold check, so LOG_RAW | 1
  // prints nothing.
  const PrefixCase cases[] = {
      {"default flags", 0xF6, t, 0, "a/b/c.x", 42, "func", "t", "12.007 0 t [c.x:func:42]  v=7\r\n"},
      {"three-digit ms", 0xF6, kTwelveSeconds + 123 * kTicksPerMs, 0, "a/b/c.x", 42, "func", "t",
       "12.123 0 t [c.x:func:42]  v=7\r\n"},
      {"two-digit ms", 0xF6, kTwelveSeconds + 45 * kTicksPerMs, 0, "a/b/c.x", 42, "func", "t",
       "12.045 0 t [c.x:func:42]  v=7\r\n"},
      {"file without a slash", 0xF6, t, 0, "main.c", 42, "func", "t", "12.007 0 t [main.c:func:42]  v=7\r\n"},
      {"NULL file and tag", 0xF6, t, 0, nullptr, 42, "func", nullptr, "12.007 0 (null) [(null):func:42]  v=7\r\n"},
      {"full path only", LOG_FLAG_FILE, t, 0, "a/b/c.x", 42, "func", "t", "[a/b/c.x:]  v=7\r\n"},
      {"time only", LOG_FLAG_TIME, t, 0, "a/b/c.x", 42, "func", "t", "12.007 []  v=7\r\n"},
      {"negative line", LOG_FLAG_LINE, t, 0, "f", -5, "g", "t", "[-5]  v=7\r\n"},
      {"no flags: no prefix", 0, t, 0, "a/b/c.x", 42, "func", "t", "v=7\r\n"},
      {"LOG_RAW prints the message alone", 0xF6, t, LOG_RAW, "a/b/c.x", 42, "func", "t", "v=7\r\n"},
      {"level above the threshold", 0xF6, t, 1, "a/b/c.x", 42, "func", "t", ""},
      {"LOG_RAW above the threshold", 0xF6, t, LOG_RAW | 1, "a/b/c.x", 42, "func", "t", ""},
      {"level bits above 15 are not the level", 0xF6, t, 0x10000, "a/b/c.x", 42, "func", "t",
       "12.007 0 t [c.x:func:42]  v=7\r\n"},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_case = c;
    // A boot per case also keeps the width left by a long prefix from padding the shorter prefix
    // of the next case.
    EXPECT_EQ(boot(c.counter, log_case), c.want);
  }
}

// The prefix "12.007 0 <tag> [f:g:1]  " is 19 characters plus the tag.
std::vector<int> g_prefix_lengths;

// Logs one line per wanted prefix length by stretching the tag: 30 needs 30 - 19 = 11 letters.
// Lengths must be at least 19, since a negative difference would become a huge size_t. The 19 also
// relies on a two-digit second count, so the counter must stand between 10 and 99 seconds.
void log_lengths() {
  for (int n : g_prefix_lengths) {
    const std::string tag(static_cast<size_t>(n - 19), 'T');
    log_message(0, "f", 1, "g", tag.c_str(), "|\n");
  }
}

// Column of the "|" on each console line.
std::vector<int> columns(const std::string& console) {
  std::vector<int> cols;
  size_t start = 0;
  // Text after the last "\r\n" is ignored. Each line must hold a bar, or the search would run on
  // into a later line.
  for (size_t end; (end = console.find("\r\n", start)) != std::string::npos; start = end + 2)
    cols.push_back(static_cast<int>(console.find('|', start) - start));
  return cols;
}

// The first prefix sets the width to 30, and 39 prefixes of 20 are padded up to it. The 40th short
// one starts a new window at its own width, 20. A prefix of 25 then widens the window at once, so
// the last one, 21 long, is padded to 25.
TEST(ConsoleLog, AlignmentFollowsALongerPrefixAtOnceAndShrinksAfterForty) {
  g_prefix_lengths = {30};
  for (int i = 0; i < 40; i++) g_prefix_lengths.push_back(20);
  g_prefix_lengths.push_back(20);  // the new window's width
  g_prefix_lengths.push_back(25);  // longer: taken at once
  g_prefix_lengths.push_back(21);
  const std::vector<int> cols = columns(boot(kTwelveSeconds + 7 * kTicksPerMs, log_lengths));

  std::vector<int> want{30};
  for (int i = 0; i < 39; i++) want.push_back(30);  // padded to the window's width
  want.push_back(20);                               // the 40th restarts the window
  want.push_back(20);
  want.push_back(25);
  want.push_back(25);
  EXPECT_EQ(cols, want);
}

// One prefix of 26 among the forty short ones decides the new width: the 40th is itself only 20
// long but is padded to 26, not to its own length.
TEST(ConsoleLog, WindowShrinksToItsWidestShortPrefix) {
  g_prefix_lengths = {30};
  for (int i = 0; i < 40; i++) g_prefix_lengths.push_back(i == 7 ? 26 : 20);
  g_prefix_lengths.push_back(20);
  const std::vector<int> cols = columns(boot(kTwelveSeconds, log_lengths));
  // 1 + 40 + 1 lines. The size is asserted because the checks below index into the vector.
  ASSERT_EQ(cols.size(), 42u);
  EXPECT_EQ(cols[40], 26);  // the 40th: window restarted at 26, then padded to it
  EXPECT_EQ(cols[41], 26);
}

// Must run without the hook that entry() can install, as the first two messages are there to be
// lost. They are not held back either: installing the hook later does not bring them out.
void log_around_hook() {
  LOG("lost\n");
  log_message(0, "f", 1, "g", "t", "lost too\n");
  log_set_putc(to_console);
  LOG("kept %s\n", "this");
  log_set_putc(log_discard_char);
  LOG("lost again\n");
}

TEST(ConsoleLog, NothingIsSentBeforeAHookIsInstalledOrWithTheDiscardHook) {
  EXPECT_EQ(boot(0, log_around_hook, false), "kept this\r\n");
}

}  // namespace
