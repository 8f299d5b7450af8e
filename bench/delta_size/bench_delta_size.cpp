// Delta sizes per image pair in one run: the builder's delta without and with
// fix-ups (ELF layouts), raw and LZMA, next to bsdiff's and xdelta3's
// (-e -9 -s) patch of the same pair. Every builder delta is decoded and
// checked against the new image first.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

// A file that cannot be opened gives an empty vector, because the stream iterator is at its end
// from the start; main relies on this to detect a missing image.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The -1 keeps a missing patch apart from an empty one, whose size would be 0.
long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Size of the external tool's patch, or -1 when it fails.
long tool_patch(const std::string& command, const std::string& out) {
  // Every pair writes to the same patch name, so a leftover would otherwise be measured as this
  // pair's result if the tool wrote nothing.
  unlink(out.c_str());
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return file_size(out);
}

struct Pair {
  const char* name;
  std::string old_path, new_path;
};

// Size of the builder's delta, or -1 when it fails to build or to decode.
long builder_delta(const std::vector<uint8_t>& o, const std::vector<uint8_t>& n, bool fixups, DeltaCodec codec,
                   std::string& why) {
  DeltaBuildOptions opt;
  opt.codec = codec;
  if (fixups) {
    // The images compared are themselves ELF files, so the same bytes serve as image and as layout
    // source.
    opt.fixups.enabled = true;
    opt.fixups.old_elf = o;
    opt.fixups.new_elf = n;
  }
  DeltaBuildResult r = build_delta_ex(o, n, opt);
  if (r.delta.empty()) {
    why = r.error;
    return -1;
  }
  DecodeResult d = delta_decode(r.delta, o);
  // A size counts only after a full round trip: the delta applied to the old image must give the
  // new one byte for byte.
  if (!d.ok || d.image != n) {
    // Nothing clears this string on success, so after several calls it holds the last failure,
    // even if later builds worked.
    why = d.ok ? "decoded image differs" : d.error;
    return -1;
  }
  return static_cast<long>(r.delta.size());
}

}  // namespace

int main() {
  const std::string progs = FIXUP_PROGRAM_DIR, demo = DEMO_IMAGE_DIR;
  std::vector<Pair> pairs = {{"arm", progs + "/arm_v1.elf", progs + "/arm_v2.elf"},
                             {"thumb", progs + "/thumb_v1.elf", progs + "/thumb_v2.elf"}};
  for (const char* img : {"ua", "recovery", "amss", "dsp", "boot"})
    pairs.push_back({img, demo + "/" + img + "_v1.elf", demo + "/" + img + "_v2.elf"});
  // mkdtemp replaces the X's in place, which needs a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/bench_delta_size.XXXXXX";
  if (!mkdtemp(dir)) {
    std::fprintf(stderr, "bench_delta_size: no temporary folder\n");
    return 1;
  }
  const std::string tmp = dir;
  std::printf("delta sizes in bytes (sector 128 KiB, 2 buffers); ratio = fix-up LZMA / bsdiff\n");
  std::printf("%-9s %9s %11s %10s %11s %10s %8s %8s %6s\n", "pair", "new size", "plain raw", "plain lzma",
              "fixup raw", "fixup lzma", "bsdiff", "xdelta3", "ratio");
  int failures = 0;
  for (const Pair& p : pairs) {
    const std::vector<uint8_t> o = slurp(p.old_path), n = slurp(p.new_path);
    if (o.empty() || n.empty()) {
      std::printf("%-9s missing %s or %s\n", p.name, p.old_path.c_str(), p.new_path.c_str());
      ++failures;
      continue;
    }
    std::string why;
    const long plain_raw = builder_delta(o, n, false, DeltaCodec::RAW, why);
    const long plain_lzma = builder_delta(o, n, false, DeltaCodec::LZMA, why);
    const long fix_raw = builder_delta(o, n, true, DeltaCodec::RAW, why);
    const long fix_lzma = builder_delta(o, n, true, DeltaCodec::LZMA, why);
    const std::string bs = tmp + "/patch.bsdiff", xd = tmp + "/patch.xdelta3";
    const long bsdiff = tool_patch("bsdiff '" + p.old_path + "' '" + p.new_path + "' '" + bs + "'", bs);
    const long xdelta = tool_patch("xdelta3 -e -9 -f -s '" + p.old_path + "' '" + p.new_path + "' '" + xd + "'", xd);
    std::printf("%-9s %9zu %11ld %10ld %11ld %10ld %8ld %8ld", p.name, n.size(), plain_raw, plain_lzma, fix_raw,
                fix_lzma, bsdiff, xdelta);
    // Either size can be -1, which would give a meaningless quotient. With 50000 bytes against
    // 40000 the column shows 1.25.
    if (fix_lzma > 0 && bsdiff > 0)
      std::printf(" %6.2f\n", static_cast<double>(fix_lzma) / static_cast<double>(bsdiff));
    else
      std::printf("      -\n");
    // Up to four failed builds add one failure here and print one reason.
    if (!why.empty()) {
      std::printf("          builder: %s\n", why.c_str());
      ++failures;
    }
    if (bsdiff < 0 || xdelta < 0) {
      std::printf("          bsdiff or xdelta3 failed\n");
      ++failures;
    }
  }
  // rmdir removes only an empty folder, so both patches must go first.
  unlink((tmp + "/patch.bsdiff").c_str());
  unlink((tmp + "/patch.xdelta3").c_str());
  rmdir(tmp.c_str());
  // The count is reduced to 0 or 1 because an exit status keeps only its low 8 bits: 256 failures
  // would read as success.
  return failures ? 1 : 0;
}
