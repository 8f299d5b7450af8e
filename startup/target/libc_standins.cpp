// The C library's byte routines for the handset image, which links no C
// library: the compiler lowers copies and the linked libraries call these
// by name. Built with -fno-tree-loop-distribute-patterns so that the loops
// are not turned back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uintptr_t kWordMask = sizeof(uint32_t) - 1;

bool both_aligned(const void* a, const void* b) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & kWordMask) == 0;
}

}  // namespace

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (both_aligned(d, s)) {
    for (; n >= 16; n -= 16, d += 16, s += 16) {
      uint32_t* dw = reinterpret_cast<uint32_t*>(d);
      const uint32_t* sw = reinterpret_cast<const uint32_t*>(s);
      dw[0] = sw[0];
      dw[1] = sw[1];
      dw[2] = sw[2];
      dw[3] = sw[3];
    }
    for (; n >= 4; n -= 4, d += 4, s += 4)
      *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (d == s || n == 0) return dst;
  if (d < s || d >= s + n) return memcpy(dst, src, n);
  // Overlap with the destination above the source: copy from the end.
  d += n;
  s += n;
  while (n--) *--d = *--s;
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t b = static_cast<uint8_t>(value);
  while (n && (reinterpret_cast<uintptr_t>(d) & kWordMask)) {
    *d++ = b;
    n--;
  }
  const uint32_t w = b * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<uint32_t*>(d) = w;
  while (n--) *d++ = b;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (; n; n--, x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) p++;
  return static_cast<size_t>(p - s);
}

int strcmp(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

}  // extern "C"
