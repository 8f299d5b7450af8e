// The update package reader: loads the radio update image from the start of
// "cache" into the high bump window and describes it.
#pragma once
#include <stdint.h>

#include "agent/package_info.h"

using PackageReadFn = int32_t (*)(void* buffer, uint32_t n);

// Loads and checks the package from "cache". Answers the image size, or 0
// when the package is missing or invalid (the RAM of a failed load is not
// given back).
uint32_t package_parse(PackageInfo* info, RadioUpdateHeader* header);
// Reads n bytes from the start of "cache": 0 when exactly n were read, else
// -1 (also without "cache").
int32_t package_read_cache(void* buffer, uint32_t n);
// Erases every block of "cache" (the package, the source ELF size list and
// image_backup with it): 0, or -1 on failure or without "cache".
int32_t package_erase();

// Reads and checks the 36-byte header: the image size, or 0.
uint32_t radio_update_read_header(RadioUpdateHeader* header, PackageReadFn read);
// Checks the component table at `table`, of which `available` bytes lie in
// RAM. Answers the bytes from the table start to the end of its last region
// (before the signature), or 0.
uint32_t radio_update_check_table(const uint8_t* table, uint32_t available, bool layout1);
// Header, image, checks and description. `out`, when given, must hold
// nullptr and receives the image. Answers the image size or 0.
uint32_t radio_update_load(RadioUpdateHeader* header, PackageInfo* info, const uint8_t** out,
                           PackageReadFn read);
