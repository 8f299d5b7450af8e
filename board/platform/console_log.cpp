/*
 * Prints formatted messages through a replaceable character hook. log_message filters by level,
 * prints a prefix, has it padded, then formats the text by the same path as log_printf. The
 * padding width is kept between calls, so one prefixed message affects the layout of later ones.
 */
#include "board/platform/console_log.h"

#include "board/platform/delay.h"

uint32_t log_flags = LOG_FLAGS_DEFAULT;

namespace {

ConsoleHook console_hook = log_discard_char;

// Prefix alignment: width pads shorter prefixes; a window of 40 shorter
// prefixes ends by shrinking width to the widest of them.
struct LogState {
  // Stays 0, so only messages of level 0 pass.
  int32_t threshold;
  uint32_t width;
  // Shorter prefixes seen since the width last changed or the window ended.
  uint32_t counter;
  uint32_t max;
};
LogState log_state = {0, 0, 0, 0};

constexpr uint32_t ALIGN_WINDOW = 40;

const char* base_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p != '\0'; p++)
    if (*p == '/') base = p + 1;
  return base;
}

uint32_t print_prefix(const char* file, int32_t line, const char* function, const char* tag, uint32_t level) {
  int n = 0;
  if (log_flags & LOG_FLAG_TIME) {
    UptimeRecord up;
    clock_get_uptime(&up);
    const uint32_t ms = up.nanoseconds / 1000000;
    // The formatter has no field widths, so the leading zeros are part of the format: 12 s and 7
    // ms print as "12.007 ".
    const char* form = ms >= 100 ? "%d.%d " : ms >= 10 ? "%d.0%d " : "%d.00%d ";
    n += log_printf(form, up.seconds, ms);
  }
  if (log_flags & LOG_FLAG_LEVEL) n += log_printf("%d ", level);
  if (log_flags & LOG_FLAG_TAG) n += log_printf("%s ", tag);
  if (log_flags != 0) {
    n += log_printf("[");
    if (log_flags & LOG_FLAG_BASENAME)
      n += log_printf("%s:", base_name(file));
    else if (log_flags & LOG_FLAG_FILE)
      n += log_printf("%s:", file);
    if (log_flags & LOG_FLAG_FUNCTION) n += log_printf("%s:", function);
    if (log_flags & LOG_FLAG_LINE) n += log_printf("%d", line);
    n += log_printf("]  ");
  }
  return static_cast<uint32_t>(n);
}

void align(uint32_t n) {
  LogState& s = log_state;
  // A prefix at least as wide as the current width sets it, restarts the window and needs no
  // padding.
  if (n >= s.width) {
    s.width = n;
    s.counter = 0;
    s.max = 0;
    return;
  }
  if (n > s.max) s.max = n;
  // Shrinks before the padding loop, so the fortieth prefix already uses the new width: with width
  // 60 and a widest prefix of 45, it is padded to 45.
  if (++s.counter >= ALIGN_WINDOW) {
    s.width = s.max;
    s.counter = 0;
    s.max = 0;
  }
  for (uint32_t i = n; i < s.width; i++) console_hook(' ', nullptr);
}

}  // namespace

void log_set_putc(ConsoleHook hook) { console_hook = hook; }

int log_discard_char(int character, void* context) { return character; }

int log_vprintf(const char* format, va_list args) { return fmt_format(format, args, console_hook, nullptr); }

int log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = log_vprintf(format, args);
  va_end(args);
  return n;
}

int log_message(uint32_t level, const char* file, int32_t line, const char* function, const char* tag,
                const char* format, ...) {
  const uint32_t lvl = level & LOG_LEVEL_MASK;
  // The masked level is at most 0xFFFF, so the cast cannot turn it negative.
  if (static_cast<int32_t>(lvl) > log_state.threshold) return 0;
  // The prefix is printed while the argument is evaluated; align then gets its character count and
  // adds the spaces.
  if ((level & LOG_RAW) == 0) align(print_prefix(file, line, function, tag, lvl));
  va_list args;
  va_start(args, format);
  log_vprintf(format, args);
  va_end(args);
  return 0;
}
