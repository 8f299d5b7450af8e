// Test support for the codecs: an engine arena fake over the simulated main
// bump window, the system zlib as reference (in its own translation unit),
// and a small corpus of real files from the machine.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/fota_codec/codec_arena.h"

using Bytes = std::vector<uint8_t>;

// Stops the test program with a message (the support code is built without
// exceptions, like the firmware it links).
[[noreturn]] void test_fail(const std::string& what);

// Copies bytes into the arena's low end (so that engine addresses reach them).
uint8_t* arena_copy(const Bytes& data);

// Reference compressor: zlib's deflateInit2 (level, windowBits, memLevel,
// strategy), fed whole.
Bytes ref_deflate(const Bytes& in, int level, int window_bits, int mem_level = 8, int strategy = 0);
// Reference compressor with a preset dictionary (zlib wrapper).
Bytes ref_deflate_dict(const Bytes& in, const Bytes& dict);
// Reference decompressor (windowBits as zlib: -15 raw, 15 zlib, 31 gzip).
bool ref_inflate(const Bytes& in, int window_bits, Bytes& out);
uint32_t ref_crc32(const Bytes& in);
uint32_t ref_adler32(const Bytes& in);

// Output of a shell command (stdin from a file), for gzip and mkfs.cramfs.
Bytes run_command(const std::string& cmd);
Bytes read_file(const std::string& path, size_t limit = SIZE_MAX);
void write_file(const std::string& path, const Bytes& data);

struct CorpusFile {
  std::string name;
  Bytes data;
};
// Real files from the machine (text and binaries), each at most limit bytes.
const std::vector<CorpusFile>& corpus(size_t limit = 256 * 1024);
// Deterministic text-like data with repeats at many distances.
Bytes synthetic_text(size_t n, uint32_t seed);
