/*
 * Supplies the codec tests with inputs and with the output of outside programs. Files and command
 * output travel as whole Bytes values, and arena_copy moves such a value to where a 32-bit engine
 * address can reach it. A full arena or a failed command ends the program through test_fail, so
 * callers get no error value to check. The corpus is read once and kept in static storage, with
 * generated text as its last entry.
 */
#include "tests/codecs/codec_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/installer/mal.h"

void test_fail(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

// Empty data still takes one byte, so the result is a real address and 0 can only mean a full
// arena.
uint8_t* arena_copy(const Bytes& data) {
  uint32_t a = mal_allocate(static_cast<uint32_t>(data.size() ? data.size() : 1));
  if (a == 0) test_fail("arena full");
  uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

Bytes run_command(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) test_fail("popen failed: " + cmd);
  Bytes out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  if (pclose(f) != 0) test_fail("command failed: " + cmd);
  return out;
}

// A file that can't be opened gives empty Bytes, which corpus relies on to skip missing
// candidates.
Bytes read_file(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (out.size() > limit) out.resize(limit);
  return out;
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

const std::vector<CorpusFile>& corpus(size_t limit) {
  static std::vector<CorpusFile> files;
  static size_t loaded_limit = 0;
  // One limit is cached at a time: a call with another limit refills the same vector, and
  // references into its elements from before become invalid.
  if (!files.empty() && loaded_limit == limit) return files;
  files.clear();
  loaded_limit = limit;
  const char* candidates[] = {
      "/usr/share/common-licenses/GPL-3", "/usr/bin/cmake", "/usr/share/dict/words", "/usr/bin/bash",
      "/usr/share/misc/magic.mgc",        "/etc/services",  "/usr/include/stdlib.h", "/usr/bin/gzip"};
  for (const char* c : candidates) {
    Bytes d = read_file(c, limit);
    if (d.size() > 1000) files.push_back({c, std::move(d)});
  }
  files.push_back({"synthetic", synthetic_text(limit / 2, 7)});
  return files;
}

Bytes synthetic_text(size_t n, uint32_t seed) {
  static const char* words[] = {"update", "flash", "sector", "block",  "delta", "engine", "zlib",    "window",
                                "a",      "the",   "of",     "0x1F8B", "\n",    "  ",     "inflate", "deflate"};
  Bytes out;
  // Unsigned wrap-around keeps the sequence repeatable. Seed 0 steps to 1103527590, whose bits 16
  // to 19 are 6, so the text starts with "zlib".
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 16];
    out.insert(out.end(), w, w + std::strlen(w));
    if ((x >> 8) % 7 == 0) out.push_back(static_cast<uint8_t>(x >> 24));  // some binary noise
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}
