// Version check of the package's version XML against the handset's units.
#pragma once
#include <stdint.h>

// 0 when the package fits the handset, -1 when not. Fatal 0x800010 when the
// handset's version units cannot be read.
int32_t check_versions(const uint8_t* xml, uint32_t size);

constexpr uint32_t VERSION_TEXT_BYTES = 64;
// Largest version XML the check takes a working copy of; a larger one does
// not parse.
constexpr uint32_t VERSION_XML_MAX_BYTES = 0x10000;

// Copies the XML with a terminating NUL into a working buffer and parses it
// into two 64-byte NUL-padded texts: 0, or -1 when it does not parse or is
// larger than VERSION_XML_MAX_BYTES.
int32_t package_versions(const uint8_t* xml, uint32_t size, char* software, char* customization);
// Parses a NUL-terminated version XML: 0, or -1.
int32_t parse_version_xml(const char* text, char* software, char* customization);
