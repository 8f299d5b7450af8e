// Byte operations for freestanding code. They lower to the toolchain's
// run-time routines (or inline code), so no C library header is needed.
#pragma once
#include <stddef.h>
#include <stdint.h>

inline void* mem_copy(void* dst, const void* src, size_t n) { return __builtin_memcpy(dst, src, n); }
inline void* mem_move(void* dst, const void* src, size_t n) { return __builtin_memmove(dst, src, n); }
inline void* mem_set(void* dst, int value, size_t n) { return __builtin_memset(dst, value, n); }
inline int mem_compare(const void* a, const void* b, size_t n) { return __builtin_memcmp(a, b, n); }
inline size_t str_length(const char* s) { return __builtin_strlen(s); }
inline int str_compare(const char* a, const char* b) { return __builtin_strcmp(a, b); }
