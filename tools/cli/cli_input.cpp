/*
 * Moves whole files between disk and memory and turns text into range-checked integers. Input is
 * gathered in locals and handed to the caller's output as the last step, so a failure at an
 * earlier step cannot leave a half-filled result. The unsigned parser is a narrow front for the
 * signed one, which does the checking and words the error.
 */
#include "tools/cli/cli_input.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tool_cli {

bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Tested before fopen, which on POSIX may open a directory and would wait on a FIFO for a
  // writer. stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) {
    *why = path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file");
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  // fread returns 0 both at end of file and on an error, so the stream must be asked before
  // fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "cannot read " + path;
    return false;
  }
  *out = std::move(data);
  return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes buffered bytes, so a full disk may show only here. It runs even after a short
  // write, to release the handle.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *why = "cannot write " + path;
    return false;
  }
  return true;
}

bool parse_int(const std::string& text, int64_t min, int64_t max, const std::string& what, int64_t* out,
               std::string* why) {
  const char* s = text.c_str();
  // strtoll would skip leading blanks and take a '+': the text starts with a digit or '-'.
  const bool starts_well = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
  errno = 0;
  char* end = nullptr;
  const long long v = starts_well ? std::strtoll(s, &end, 0) : 0;
  if (!starts_well || end == s || *end != '\0') {
    *why = what + ": '" + text + "' is not a number";
    return false;
  }
  // On overflow strtoll returns the nearest 64-bit limit, which may itself lie in [min, max]; only
  // errno tells the two apart.
  if (errno == ERANGE || v < min || v > max) {
    *why = what + ": " + text + " is out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
    return false;
  }
  *out = v;
  return true;
}

bool parse_u32(const std::string& text, const std::string& what, uint32_t* out, std::string* why) {
  int64_t v = 0;
  if (!parse_int(text, 0, 0xFFFFFFFFll, what, &v, why)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace tool_cli
