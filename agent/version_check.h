// Version check of the package's version XML against the handset's units.
#pragma once
#include <stdint.h>

// 0 when the package fits the handset, -1 when not. Fatal 0x800010 when the
// handset's version units cannot be read.
int32_t check_versions(const uint8_t* xml, uint32_t size);
