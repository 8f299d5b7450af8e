/*
 * Tallies check results and writes text through the semihosting console. check and note format a
 * line through print into one fixed buffer, which goes out as a single string; check_bytes and
 * load_fixture report through check, so they count too. arm_check_main runs the program's checks,
 * prints the totals and turns them into the exit status.
 */
#include "tests/arm/target/check.h"

#include <stdarg.h>

#include "board/platform/console_log.h"
#include "tests/arm/target/semihost.h"

namespace {

uint32_t g_passed, g_failed;

struct Line {
  char text[512];
  uint32_t used;
};

int put_line(int c, void* context) {
  Line* l = static_cast<Line*>(context);
  // used stops at 511, so a longer line is cut, its newline included, and the last byte stays free
  // for the NUL.
  if (l->used + 1 < sizeof(l->text)) l->text[l->used++] = static_cast<char>(c);
  return c;
}

// The formatter turns "\n" into "\r\n": lines are ended here instead.
void print(const char* prefix, const char* format, va_list args) {
  Line l{};
  fmt_puts(prefix, put_line, &l);
  fmt_format(format, args, put_line, &l);
  put_line('\n', &l);
  l.text[l.used] = 0;
  semihost_write(l.text);
}

void print_words(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print("", format, args);
  va_end(args);
}

}  // namespace

bool check(bool ok, const char* format, ...) {
  if (ok) {
    g_passed++;
    return true;
  }
  g_failed++;
  va_list args;
  va_start(args, format);
  print("FAIL: ", format, args);
  va_end(args);
  return false;
}

void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print("", format, args);
  va_end(args);
}

bool check_bytes(const uint8_t* a, const uint8_t* b, uint32_t n, const char* what) {
  for (uint32_t i = 0; i < n; i++) {
    // Returning here makes a mismatch one failure, however many bytes differ.
    if (a[i] != b[i]) return check(false, "%s: differs at byte %d (%b, expected %b)", what, i, a[i], b[i]);
  }
  return check(true, "");
}

int32_t load_fixture(const char* path, uint8_t* buffer, uint32_t room) {
  const int32_t n = semihost_read_file(path, buffer, room);
  check(n >= 0, "fixture %s missing or larger than %d bytes", path, room);
  return n;
}

extern "C" int arm_check_main() {
  arm_check_run();
  print_words("%d passed, %d failed", g_passed, g_failed);
  // A run that counted no check at all also exits with 1.
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
