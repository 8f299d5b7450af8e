// Choosing the stream variant and compressor options: from an image's
// stored gzip header blob or from a chunk's CompressionDescriptor.
#pragma once
#include <stdint.h>

// With a blob of at least 2 bytes: CompressionFlavour = its second-to-last
// byte, CompressionFlags = its last byte; otherwise nothing.
void codec_select_flavour(const uint8_t* blob, uint32_t length);
// Applies a CompressionDescriptor: 1 accepted, 0 refused. A descriptor with
// bits 5-11 clear changes nothing. Otherwise CompressionFlags is replaced
// first (so a refused descriptor still leaves the new flags in force).
int codec_apply_descriptor(uint16_t descriptor);
// The same in two steps.
int codec_parse_descriptor(const uint16_t* descriptor);
int codec_parse_descriptor_flags(uint16_t descriptor);
int codec_parse_descriptor_flavour(uint16_t descriptor);
