// The two zlib checksum routines the firmware links (zlib's own signatures).
#pragma once

extern "C" {
unsigned long adler32(unsigned long adler, const unsigned char* buf, unsigned int len);
unsigned long crc32(unsigned long crc, const unsigned char* buf, unsigned int len);
}
