// The package reader over a package in memory, run the same way on the ARM
// core and on the host: radio_update_load, then SHA-1 over the bytes the
// signature check signs (the table up to the unsigned tail of the layout).
#pragma once
#include <stdint.h>

constexpr uint32_t PACKAGE_INFO_WORDS = 25;
// The description: the load's answer, the five header words, the 25
// PackageInfo words (an address as its offset in the loaded image plus 1,
// 0 for none), the signed length, then the 20-byte digest; little-endian.
constexpr uint32_t PACKAGE_DESCRIPTION_BYTES = (1 + 5 + PACKAGE_INFO_WORDS + 1) * 4 + 20;

// Loads the n package bytes at pkg and writes the description to out.
// Answers the load's answer (the image size, 0 when refused).
uint32_t package_work_describe(const uint8_t* pkg, uint32_t n, uint8_t out[PACKAGE_DESCRIPTION_BYTES]);
