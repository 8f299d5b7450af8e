/*
 * Formats each message into one string that grows until a test clears it; text beyond 511
 * characters is cut from a message.
 */
#include "tests/support/fake_log.h"

#include <cstdarg>
#include <cstdio>

#include "board/platform/console_log.h"

std::string& fake_log_text() {
  static std::string text;
  return text;
}

int log_message(uint32_t, const char*, int32_t, const char*, const char*, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  fake_log_text() += line;
  return n;
}
