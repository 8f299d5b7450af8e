/*
 * Checks the formatter behind the log by running formats through a sink that collects characters
 * in a string. The fmt() helper returns both that text and the formatter's own count, and the
 * table test holds the count against the length of the expected text. The supported conversions
 * differ from printf's in several ways, so the expectations here define them. Further tests cover
 * pointer-sized arguments and the helper routines.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "board/platform/console_log.h"

namespace {

// Character sink: context must point to a std::string, which grows by one character per call.
int capture(int c, void* context) {
  static_cast<std::string*>(context)->push_back(static_cast<char>(c));
  return c;
}

struct Formatted {
  std::string text;
  int count;
};

// Variadic front end to fmt_format. As with printf, nothing converts the arguments, so each must
// have the type its conversion reads.
Formatted fmt(const char* format, ...) {
  Formatted out{{}, 0};
  va_list args;
  va_start(args, format);
  out.count = fmt_format(format, args, capture, &out.text);
  va_end(args);
  return out;
}

struct Case {
  const char* what;
  Formatted got;
  std::string want;
};

TEST(Formatter, Conversions) {
  // fmt() runs while this table is being built, before any check. "%%" is no escape: the first
  // percent sign is printed as it is and the second starts a conversion, so "%%d" with 12 gives
  // "%12". An unknown conversion is copied out and takes no argument.
  const Case cases[] = {
      {"%x pads to eight digits", fmt("%x", 0x1Fu), "0000001f"},
      {"%x of zero", fmt("%x", 0u), "00000000"},
      {"%X prints lowercase", fmt("%X", 0xABCDEF12u), "abcdef12"},
      {"%h keeps the low 16 bits", fmt("%h", 0x12345678u), "5678"},
      {"%h pads to four digits", fmt("%h", 0xAu), "000a"},
      {"%b keeps the low 8 bits", fmt("%b", 0x1FFu), "ff"},
      {"%b pads to two digits", fmt("%b", 5u), "05"},
      {"%d negative", fmt("%d", -45), "-45"},
      {"%d zero", fmt("%d", 0), "0"},
      {"%d most negative", fmt("%d", INT32_MIN), "-2147483648"},
      {"%d most positive", fmt("%d", INT32_MAX), "2147483647"},
      {"%d of a word above 2^31 is negative", fmt("%d", 0xFFFFFFFFu), "-1"},
      {"%c", fmt("%c", 'Z'), "Z"},
      {"%s", fmt("[%s]", "hi"), "[hi]"},
      {"%s empty", fmt("<%s>", ""), "<>"},
      {"%s NULL", fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"%p of a handset address", fmt("%p", reinterpret_cast<void*>(uintptr_t{0x1900000})), "01900000"},
      {"%p of NULL", fmt("%p", static_cast<void*>(nullptr)), "00000000"},
      {"unknown conversion", fmt("%q"), "%q"},
      {"% at the end", fmt("ab%"), "ab%"},
      {"%% then a conversion", fmt("%%d", 12), "%12"},
      {"no widths", fmt("%08x|%5d"), "%08x|%5d"},
      {"no length modifiers", fmt("%ld"), "%ld"},
      {"line feed gets a carriage return", fmt("A\nB"), "A\r\nB"},
      {"line feed inside %s does not", fmt("%s", "A\nB"), "A\nB"},
      {"arguments in order", fmt("%d:%x:%s:%c:%b", 1, 2u, "s", 'c', 0x1234u), "1:00000002:s:c:34"},
      {"empty format", fmt(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.text, c.want);
    // The count covers characters sent, not format characters: "A\nB" counts 4 because of the
    // added carriage return.
    EXPECT_EQ(c.got.count, static_cast<int>(c.want.size()));
  }
}

TEST(Formatter, PointersAndStringsMixedWithWordsOnThisBuild) {
  // On a 64-bit host a pointer is not one 32-bit word: each conversion must
  // take its argument at its own size or every later one shifts.
  const char text[] = "txt";
  const void* ptr = text;
  const uintptr_t value = reinterpret_cast<uintptr_t>(ptr);
  std::string hex;
  // Builds the expected digits from the top nibble down: 16 digits when the address needs more
  // than 32 bits, otherwise 8, which matches the zero padding of %p.
  for (int shift = value > 0xFFFFFFFFu ? 60 : 28; shift >= 0; shift -= 4) hex += "0123456789abcdef"[(value >> shift) & 0xF];
  const Formatted got = fmt("%s %d %p %x %s", text, -7, ptr, 0xCAFEu, text);
  EXPECT_EQ(got.text, "txt -7 " + hex + " 0000cafe txt");
}

TEST(Formatter, HelperRoutines) {
  for (uint32_t v = 0; v < 16; v++) EXPECT_EQ(fmt_hex_digit(v), "0123456789abcdef"[v]) << v;
  // Only the low four bits select the digit, so 0x1A gives 'a'.
  EXPECT_EQ(fmt_hex_digit(0x1A), 'a');

  std::string out;
  // fmt_puts passes a line feed through unchanged, so the count is 3. The carriage return is added
  // only for line feeds in the format itself.
  EXPECT_EQ(fmt_puts("A\nB", capture, &out), 3);
  EXPECT_EQ(out, "A\nB");
  out.clear();
  EXPECT_EQ(fmt_puts("", capture, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(fmt_puts(nullptr, capture, &out), 6);
  EXPECT_EQ(out, "(null)");

  EXPECT_EQ(log_discard_char('x', nullptr), 'x');
}

}  // namespace
