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

// Inflates the stream in pieces of `piece` bytes, each run stopping with an
// InflateCheckpoint that the next resumes from (the caller's window holding
// the last 32 KiB of output). Writes the output to out and every record
// (its length word and the rest) one after the other to records. Answers
// the output size, or 0xFFFFFFFF on failure; *records_size the bytes of
// records written.
uint32_t codec_work_inflate_pieces(uint8_t* ram, const uint8_t* in, uint32_t n, uint32_t piece, uint8_t* out,
                                   uint32_t room, uint8_t* records, uint32_t records_room, uint32_t* records_size);
