// UTF-16 string helpers of the installer (NUL-terminated, 16-bit units).
#pragma once
#include <stdint.h>

uint32_t wstr_len(const uint16_t* s);
// Difference of the first differing units (a's minus b's); 0 when equal.
int32_t wstr_cmp(const uint16_t* a, const uint16_t* b);
// As wstr_cmp over at most n units, folding only 'A' to 'Z'; n < 1 gives 0.
int32_t wstr_ncasecmp(const uint16_t* a, const uint16_t* b, int32_t n);
int32_t wstr_casecmp(const uint16_t* a, const uint16_t* b);
void wstr_cpy(uint16_t* dst, const uint16_t* src);
void wstr_from_ascii(uint16_t* dst, const char* src);
// First occurrence of needle in haystack; null when the needle is longer or
// the haystack is empty; an empty needle matches at the start.
const uint16_t* wstr_str(const uint16_t* haystack, const uint16_t* needle);
// True for a null or empty string.
bool wstr_empty(const uint16_t* s);
