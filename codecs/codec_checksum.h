// The two checksums the firmware takes from zlib, declared with zlib's own
// signatures so that firmware code need not include zlib.h.
#pragma once

extern "C" {
unsigned long adler32(unsigned long adler, const unsigned char* buf, unsigned int len);
unsigned long crc32(unsigned long crc, const unsigned char* buf, unsigned int len);
}
