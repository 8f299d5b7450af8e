/*
 * Walks UTF-16 strings unit by unit up to their NUL; apart from wstr_empty the routines expect
 * non-null strings, and the copying ones need room in dst for the NUL as well.
 */
#include "engine/installer/wstr.h"

namespace {
uint16_t fold(uint16_t u) { return (u >= 'A' && u <= 'Z') ? static_cast<uint16_t>(u + 32) : u; }
}  // namespace

uint32_t wstr_len(const uint16_t* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

int32_t wstr_cmp(const uint16_t* a, const uint16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<int32_t>(*a) - static_cast<int32_t>(*b);
}

int32_t wstr_ncasecmp(const uint16_t* a, const uint16_t* b, int32_t n) {
  for (; n > 0; --n, ++a, ++b) {
    int32_t d = static_cast<int32_t>(fold(*a)) - static_cast<int32_t>(fold(*b));
    // With d at 0 both units are equal, so a zero in a means that both strings end here.
    if (d != 0 || *a == 0) return d;
  }
  return 0;
}

int32_t wstr_casecmp(const uint16_t* a, const uint16_t* b) { return wstr_ncasecmp(a, b, 0x7FFFFFFF); }

void wstr_cpy(uint16_t* dst, const uint16_t* src) {
  while ((*dst++ = *src++) != 0) {
  }
}

void wstr_from_ascii(uint16_t* dst, const char* src) {
  // The cast keeps bytes above 0x7F from being sign-extended where char is signed: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  while ((*dst++ = static_cast<uint8_t>(*src++)) != 0) {
  }
}

const uint16_t* wstr_str(const uint16_t* haystack, const uint16_t* needle) {
  uint32_t hn = wstr_len(haystack);
  uint32_t nn = wstr_len(needle);
  if (nn == 0) return haystack;
  if (hn == 0 || nn > hn) return nullptr;
  for (uint32_t i = 0; i + nn <= hn; ++i) {
    uint32_t j = 0;
    while (j < nn && haystack[i + j] == needle[j]) ++j;
    if (j == nn) return haystack + i;
  }
  return nullptr;
}

bool wstr_empty(const uint16_t* s) { return s == nullptr || s[0] == 0; }
