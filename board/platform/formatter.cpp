#include <stddef.h>

#include "board/platform/console_log.h"

namespace {

// Counts the characters it sends, so every path returns the hook calls made.
struct Sink {
  ConsoleHook hook;
  void* context;
  int count;
  void put(char c) {
    hook(static_cast<unsigned char>(c), context);
    count++;
  }
};

// Digits are built backwards; 16 hex digits cover a host pointer.
constexpr int DIGIT_BUFFER = 17;

void put_hex(Sink& out, uint64_t value, int digits) {
  char buf[DIGIT_BUFFER];
  for (int i = digits - 1; i >= 0; i--) {
    buf[i] = fmt_hex_digit(static_cast<uint32_t>(value));
    value >>= 4;
  }
  for (int i = 0; i < digits; i++) out.put(buf[i]);
}

void put_decimal(Sink& out, int32_t value) {
  // The magnitude in unsigned arithmetic, so the most negative value has one.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    out.put('-');
    magnitude = 0u - magnitude;
  }
  char buf[DIGIT_BUFFER];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) out.put(buf[--n]);
}

void put_pointer(Sink& out, const void* ptr) {
  const uint64_t value = reinterpret_cast<uintptr_t>(ptr);
  put_hex(out, value, value > 0xFFFFFFFFu ? 16 : 8);
}

}  // namespace

char fmt_hex_digit(uint32_t value) { return "0123456789abcdef"[value & 0xF]; }

int fmt_puts(const char* text, ConsoleHook hook, void* context) {
  if (text == nullptr) text = "(null)";
  int n = 0;
  for (; text[n] != '\0'; n++) hook(static_cast<unsigned char>(text[n]), context);
  return n;
}

int fmt_format(const char* format, va_list args, ConsoleHook hook, void* context) {
  Sink out{hook, context, 0};
  for (const char* p = format; *p != '\0'; p++) {
    if (*p == '\n') {
      out.put('\r');
      out.put('\n');
      continue;
    }
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    // A conversion letter consumes one argument; anything else, even the
    // terminating NUL, leaves "%" alone and the walk resumes behind it.
    switch (p[1]) {
      case 'd':
        put_decimal(out, static_cast<int32_t>(va_arg(args, int)));
        break;
      case 'x':
      case 'X':
        put_hex(out, va_arg(args, unsigned int), 8);
        break;
      case 'p':
        put_pointer(out, va_arg(args, const void*));
        break;
      case 'h':
        put_hex(out, va_arg(args, unsigned int) & 0xFFFFu, 4);
        break;
      case 'b':
        put_hex(out, va_arg(args, unsigned int) & 0xFFu, 2);
        break;
      case 'c':
        out.put(static_cast<char>(va_arg(args, int)));
        break;
      case 's':
        out.count += fmt_puts(va_arg(args, const char*), hook, context);
        break;
      default:
        out.put('%');
        continue;
    }
    p++;
  }
  return out.count;
}
