// fota-codec: the firmware's deflate and inflate over standard input and
// output, so that any stream can be checked by hand against zlib and gzip.
//   fota-codec deflate|inflate --flavour N [--level L] [--flags N]
//              [--in-piece N] [--out-room N]
//              [--mtime N] [--xfl N] [--os N] [--name TEXT]   (gzip forms)
// --flags: CompressionFlags bits above the level (0x40 block truncation
// test, 0x80 doubled literal buffer). The gzip-form flavours (2, 3, 7, 9)
// write FLG, MTIME, XFL and OS from the options (FNAME with --name).
// Exit 0 on success; 1 with one line for a damaged or truncated stream or
// a failed compression; 2 for bad usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs/comp_image_desc.h"
#include "codecs/compression_stream.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"
#include "tools/fota_codec/codec_arena.h"
#include "tools/fota_codec/codec_drive.h"

namespace {

const char* const kUsage =
    "usage: fota-codec deflate|inflate --flavour N [--level L] [--flags N] [--in-piece N] [--out-room N] "
    "[--mtime N] [--xfl N] [--os N] [--name TEXT]";

[[noreturn]] void fail(int code, const std::string& why) {
  std::fprintf(stderr, "fota-codec: %s\n", why.c_str());
  std::exit(code);
}

// A number within [lo, hi], decimal or 0x hex; anything else is bad usage.
uint64_t number(const std::string& opt, const char* text, uint64_t lo, uint64_t hi) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < lo || v > hi)
    fail(2, opt + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

bool read_all(int fd, CodecBytes& data) {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.insert(data.end(), buf, buf + n);
  }
}

bool write_all(int fd, const CodecBytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool gzip_form(uint32_t flavour) { return flavour == 2 || flavour == 3 || flavour == 7 || flavour == 9; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (argc < 2) fail(2, kUsage);
  const std::string mode = argv[1];
  if (mode != "deflate" && mode != "inflate") fail(2, kUsage);
  bool have_flavour = false;
  uint32_t flavour = 0, level = 6, extra_flags = 0, os = 3;
  int xfl = -1;
  uint32_t mtime = 0;
  uint64_t in_piece = 1u << 30, out_room = 65536;
  std::string name;
  bool have_name = false, have_header = false;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) fail(2, "missing value for " + a);
    const char* v = argv[++i];
    if (a == "--flavour") {
      flavour = static_cast<uint32_t>(number(a, v, 0, 255));
      have_flavour = true;
    } else if (a == "--level") {
      level = static_cast<uint32_t>(number(a, v, 0, 9));
    } else if (a == "--flags") {
      extra_flags = static_cast<uint32_t>(number(a, v, 0, 0xFF));
      if (extra_flags & 0x0F) fail(2, "--flags takes the bits above the level (0x10-0xF0); use --level");
    } else if (a == "--in-piece") {
      in_piece = number(a, v, 1, 0x7FFFFFFF);
    } else if (a == "--out-room") {
      out_room = number(a, v, 1, 1u << 26);  // a buffer of that size is made
    } else if (a == "--mtime" || a == "--xfl" || a == "--os" || a == "--name") {
      have_header = true;
      if (a == "--name") {
        name = v;
        have_name = true;
      } else if (a == "--mtime") {
        mtime = static_cast<uint32_t>(number(a, v, 0, 0xFFFFFFFF));
      } else if (a == "--xfl") {
        xfl = static_cast<int>(number(a, v, 0, 255));
      } else {
        os = static_cast<uint32_t>(number(a, v, 0, 255));
      }
    } else {
      fail(2, "unknown option " + a);
    }
  }
  if (!have_flavour) fail(2, "--flavour is required");
  if (have_header && !(mode == "deflate" && gzip_form(flavour)))
    fail(2, "--mtime, --xfl, --name and --os are for deflate with the gzip-form flavours 2, 3, 7 and 9");

  CodecBytes in;
  if (!read_all(0, in)) fail(1, "cannot read standard input");
  if (in.size() > 0xFFFFFFFFu) fail(1, "input larger than 4 GiB");
  arena_reset();
  CompressionFlavour = flavour;
  CompressionFlags = level | extra_flags;

  CodecBytes out;
  std::string why;
  if (mode == "deflate") {
    if (gzip_form(flavour)) {
      // XFL as the gzip program sets it: 2 at the best level, 4 at the fastest.
      const uint8_t x = xfl >= 0 ? static_cast<uint8_t>(xfl) : level == 9 ? 2 : level == 1 ? 4 : 0;
      const CodecBytes blob = gzip_header_blob(have_name ? 0x08 : 0x00, mtime, x, static_cast<uint8_t>(os), name,
                                               flavour, CompressionFlags);
      const uint32_t at = mal_allocate(static_cast<uint32_t>(blob.size()));
      if (at == 0) fail(1, "gzip header too large");
      std::copy(blob.begin(), blob.end(), eng_ptr<uint8_t>(at));
      comp_new_desc.gzipHeader = at;
      comp_new_desc.gzipHeaderLength = static_cast<uint32_t>(blob.size());
    }
    if (!drive_deflate(in, in_piece, out_room, out, why)) fail(1, why);
  } else {
    if (drive_inflate(in, in_piece, out_room, out, why) != DriveEnd::finished) {
      write_all(1, out);
      fail(1, why);
    }
  }
  if (!write_all(1, out)) fail(1, "cannot write standard output");
  return 0;
}
