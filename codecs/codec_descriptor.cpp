/*
 * Turns a blob's last two bytes or a 16-bit descriptor into the two globals behind the stream
 * variant and options. codec_stream_open reads CompressionFlavour to choose raw or wrapped data,
 * so the choice must precede opening.
 */
#include "codecs/codec_descriptor.h"

#include "codecs/compression_stream.h"

uint32_t CompressionFlavour = 1;
uint32_t CompressionFlags = 9;

void codec_select_flavour(const uint8_t* blob, uint32_t length) {
  if (blob == nullptr || length < 2) return;
  CompressionFlavour = blob[length - 2];
  CompressionFlags = blob[length - 1];
}

int codec_parse_descriptor_flags(uint16_t d) {
  uint32_t flags = (d >> 5) & 15u;
  if (d & 0x2000) flags |= 0x40;
  if (d & 0xC000) flags |= 0x80;
  CompressionFlags = flags;
  return 1;
}

int codec_parse_descriptor_flavour(uint16_t d) {
  // Example: 0x6320 has form 1, bit 12 clear and top bits 3, giving flavour 3 after flags 0xC9.
  // Forms other than 1 and 3 are accepted and keep the previous flavour.
  const uint32_t form = (d >> 9) & 7u;
  if (form == 1) {
    if (d & 0x1000) {
      CompressionFlavour = 2;
      return 1;
    }
    const uint32_t high = d >> 13;
    if (high == 0) {
      CompressionFlavour = 0;
      return 1;
    }
    if (high == 3) {
      CompressionFlavour = 3;
      return 1;
    }
    return 0;
  }
  if (form == 3) CompressionFlavour = (d & 0x1000) ? 8 : 7;
  return 1;
}

int codec_parse_descriptor(const uint16_t* descriptor) {
  const uint16_t d = *descriptor;
  if ((d & 0x0FE0) == 0) return 1;
  codec_parse_descriptor_flags(d);
  return codec_parse_descriptor_flavour(d);
}

int codec_apply_descriptor(uint16_t descriptor) { return codec_parse_descriptor(&descriptor); }
