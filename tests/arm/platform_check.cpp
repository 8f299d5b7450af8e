// The formatter's conversions (variadic words, pointers and strings as the
// ARM procedure call standard passes them), SHA-1 against the FIPS 180
// vectors, and the little-endian helpers on the ARM core.
#include <stdarg.h>

#include "agent/sha1.h"
#include "board/platform/console_log.h"
#include "board/platform/le_bytes.h"
#include "tests/arm/target/check.h"

namespace {

// Collects the output of put. `n` counts the stored characters without the closing zero, so at
// most 127 fit.
struct Text {
  char s[128];
  uint32_t n;
};

// The output callback given to fmt_format. It closes the string after each character, so `s` can
// be read at any time; once full, it drops characters but still returns them as written.
int put(int c, void* context) {
  Text* t = static_cast<Text*>(context);
  if (t->n + 1 < sizeof(t->s)) t->s[t->n++] = static_cast<char>(c);
  t->s[t->n] = 0;
  return c;
}

// At the end of either string the last comparison decides: "ab" against "abc" compares 0 with 'c'
// and fails.
bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

// Checks the text and also the returned count, which must equal the characters stored, so an
// expected text has to fit in 127.
void expect_format(const char* want, const char* format, ...) {
  Text t{};
  va_list args;
  va_start(args, format);
  const int count = fmt_format(format, args, put, &t);
  va_end(args);
  check(same_text(t.s, want) && count == static_cast<int>(t.n), "format \"%s\" gave \"%s\" (%d), expected \"%s\"",
        format, t.s, count, want);
}

void formatter_checks() {
  // Hex words have eight digits with leading zeros, and %X gives lower case too; %h keeps the low
  // 16 bits and %b the low 8.
  expect_format("0000001f", "%x", 0x1Fu);
  expect_format("abcdef12", "%X", 0xABCDEF12u);
  expect_format("5678", "%h", 0x12345678u);
  expect_format("ff", "%b", 0x1FFu);
  expect_format("-45", "%d", -45);
  // The lowest value has no positive counterpart in 32 bits, so negating it as a signed number
  // would overflow.
  expect_format("-2147483648", "%d", static_cast<int32_t>(0x80000000u));
  expect_format("2147483647", "%d", 0x7FFFFFFF);
  expect_format("-1", "%d", 0xFFFFFFFFu);
  expect_format("Z", "%c", 'Z');
  expect_format("[hi]", "[%s]", "hi");
  expect_format("(null)", "%s", static_cast<const char*>(nullptr));
  expect_format("01900000", "%p", reinterpret_cast<void*>(0x1900000));
  expect_format("%q", "%q");
  // A doubled percent sign is no escape here: the first is printed as it is, and the second starts
  // %d.
  expect_format("%12", "%%d", 12);
  // A newline comes out as carriage return and line feed, and both count as output.
  expect_format("A\r\nB", "A\nB");
  expect_format("1:00000002:s:c:34", "%d:%x:%s:%c:%b", 1, 2u, "s", 'c', 0x1234u);
  // Words, strings and pointers mixed: each takes one argument slot.
  const char text[] = "txt";
  Text addr{};
  // The address is known only at run time, so its eight digits are spelled out here, top nibble
  // first, without the formatter under test.
  const uintptr_t a = reinterpret_cast<uintptr_t>(text);
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(a >> shift) & 0xF], &addr);
  Text want{};
  for (const char* p = "txt -7 "; *p; p++) put(*p, &want);
  for (const char* p = addr.s; *p; p++) put(*p, &want);
  for (const char* p = " 0000cafe txt"; *p; p++) put(*p, &want);
  expect_format(want.s, "%s %d %p %x %s", text, -7, static_cast<const void*>(text), 0xCAFEu, text);
}

// `hex` must hold 40 digits in lower case, as `nibble` handles no others: "a9" becomes 0xA9. It
// also names the vector in a failure.
void expect_sha1(const uint8_t* data, uint32_t n, const char* hex) {
  uint8_t digest[SHA1_DIGEST_BYTES];
  sha1_digest(data, n, digest);
  uint8_t want[SHA1_DIGEST_BYTES];
  for (uint32_t i = 0; i < SHA1_DIGEST_BYTES; i++) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    want[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  check_bytes(digest, want, SHA1_DIGEST_BYTES, hex);
}

uint8_t g_million[1000000];

void sha1_checks() {
  expect_sha1(reinterpret_cast<const uint8_t*>("abc"), 3, "a9993e364706816aba3e25717850c26c9cd0d89d");
  expect_sha1(reinterpret_cast<const uint8_t*>(""), 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const char* two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so the
  // padding spills into a second block.
  expect_sha1(reinterpret_cast<const uint8_t*>(two_blocks), 56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  for (uint8_t& b : g_million) b = 'a';
  expect_sha1(g_million, sizeof(g_million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Fed in uneven pieces, the context gives the same digest.
  Sha1Context ctx;
  sha1_init(&ctx);
  // The steps run 1, 4, 13, 40, 121 and so on, never above 997, so pieces start and end at varied
  // places within a block. The last one is clipped to what is left.
  for (uint32_t at = 0, step = 1; at < sizeof(g_million); at += step, step = step * 3 % 997 + 1)
    sha1_update(&ctx, g_million + at, at + step <= sizeof(g_million) ? step : sizeof(g_million) - at);
  uint8_t pieces[SHA1_DIGEST_BYTES], whole[SHA1_DIGEST_BYTES];
  sha1_final(&ctx, pieces);
  sha1_digest(g_million, sizeof(g_million), whole);
  check_bytes(pieces, whole, SHA1_DIGEST_BYTES, "sha1 in pieces");
}

void le_checks() {
  // With `b` aligned, b + 1 is certain to be unaligned; its bytes 56 34 12 EF must read as
  // 0xEF123456.
  alignas(4) uint8_t b[8] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90};
  check(get_le32(b) == 0x12345678u && get_le32(b + 1) == 0xEF123456u, "get_le32 %x %x", get_le32(b),
        get_le32(b + 1));
  // The fifth byte is a guard: put_le32 must write four bytes and leave the 0xAA alone.
  uint8_t out[5] = {0, 0, 0, 0, 0xAA};
  put_le32(out, 0x90ABCDEFu);
  const uint8_t want[5] = {0xEF, 0xCD, 0xAB, 0x90, 0xAA};
  check_bytes(out, want, 5, "put_le32");
}

}  // namespace

void arm_check_run() {
  formatter_checks();
  sha1_checks();
  le_checks();
}
