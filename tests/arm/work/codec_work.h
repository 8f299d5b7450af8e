// The codecs' zlib streams over one input and one output buffer, with the
// engine allocator over the given engine RAM: run the same way on the ARM
// core and on the host.
#pragma once
#include <stdint.h>

constexpr uint32_t WORK_CODEC_RAM = 0x100000;

// Compresses n bytes at `level` (1-9) into out (room bytes): the stream's
// length, or 0 when the compressor failed or the room was too small.
uint32_t codec_work_deflate(uint8_t* ram, const uint8_t* in, uint32_t n, uint32_t level, uint8_t* out,
                            uint32_t room);
// Decompresses a zlib stream into out (room bytes): the bytes written, or
// 0xFFFFFFFF on failure.
uint32_t codec_work_inflate(uint8_t* ram, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room);
