// fota-delta OLD NEW OUT [options]: writes the delta that turns OLD into NEW.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/delta_builder/delta_builder.h"

namespace {

const char USAGE[] =
    "usage: fota-delta OLD NEW OUT [options]\n"
    "  --sector-size N     sector size in bytes (default 131072)\n"
    "  --buffers N         backup buffers the caller lends (default 2)\n"
    "  --lzma | --lzma-whole  LZMA-alone streams (buffered / whole)\n"
    "  --backup-tag        mark the last buffer with the BackupTag\n"
    "  --ifs               XOR backup over all buffers instead of RAM slots\n"
    "  --exclude O,N,L     excluded range (old offset, new offset, length;\n"
    "                      -1 leaves a side out)\n"
    "  --split OFFSET      start a further section at OFFSET\n"
    "  --internal S        image sector S as an internal buffer\n"
    "  --data-slot N       buffer that holds the kept data (default 0)\n"
    "  --ram-needed N      RAM need written in the header\n"
    "  --fixups            retarget moved code references (single section)\n"
    "  --old-elf F --new-elf F  code kinds and addresses from the ELF files\n"
    "                      (with --fixups; guessed from the bytes without)\n";

bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

uint32_t num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  DeltaBuildOptions opt;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--sector-size" && has_value) {
      opt.sector_size = num(argv[++i]);
    } else if (a == "--buffers" && has_value) {
      opt.num_buffers = num(argv[++i]);
    } else if (a == "--lzma") {
      opt.codec = DeltaCodec::LZMA;
    } else if (a == "--lzma-whole") {
      opt.codec = DeltaCodec::LZMA_WHOLE;
    } else if (a == "--backup-tag") {
      opt.backup_tag = true;
    } else if (a == "--ifs") {
      opt.ifs = true;
    } else if (a == "--exclude" && has_value) {
      // O,N,L; 0xFFFFFFFF (or -1) leaves a side out.
      uint32_t v[3];
      char* p = argv[++i];
      for (int k = 0; k < 3; ++k) {
        char* end = nullptr;
        v[k] = static_cast<uint32_t>(std::strtoll(p, &end, 0));
        if (end == p || (k < 2 ? *end != ',' : *end != '\0')) {
          std::fputs(USAGE, stderr);
          return 2;
        }
        p = end + 1;
      }
      opt.excluded.push_back({v[0], v[1], v[2]});
    } else if (a == "--split" && has_value) {
      opt.section_splits.push_back(num(argv[++i]));
    } else if (a == "--internal" && has_value) {
      opt.internal_buffers.push_back(static_cast<int16_t>(std::strtol(argv[++i], nullptr, 0)));
    } else if (a == "--data-slot" && has_value) {
      opt.data_slot = num(argv[++i]);
    } else if (a == "--ram-needed" && has_value) {
      opt.ram_needed = num(argv[++i]);
    } else if (a == "--fixups") {
      opt.fixups.enabled = true;
    } else if ((a == "--old-elf" || a == "--new-elf") && has_value) {
      std::vector<uint8_t>& elf = a == "--old-elf" ? opt.fixups.old_elf : opt.fixups.new_elf;
      if (!read_file(argv[++i], elf) || elf.empty()) {
        std::fprintf(stderr, "fota-delta: cannot read %s\n", argv[i]);
        return 1;
      }
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  std::vector<uint8_t> old_image, new_image;
  if (!read_file(argv[1], old_image) || !read_file(argv[2], new_image)) {
    std::fprintf(stderr, "fota-delta: cannot read %s\n", old_image.empty() ? argv[1] : argv[2]);
    return 1;
  }
  DeltaBuildResult res = build_delta_ex(old_image, new_image, opt);
  if (res.delta.empty()) {
    std::fprintf(stderr, "fota-delta: %s\n", res.error.c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(res.delta.data()), static_cast<std::streamsize>(res.delta.size()));
  if (!out) {
    std::fprintf(stderr, "fota-delta: cannot write %s\n", argv[3]);
    return 1;
  }
  for (size_t i = 0; i < res.report.sections.size(); ++i) {
    const DeltaSectionReport& s = res.report.sections[i];
    std::printf("section %zu: %u new sectors, %zu rewritten, %u pieces, %u literal, %u diff, %u kept, %u given up\n", i,
                s.new_sectors, s.order.size(), s.pieces, s.literal_bytes, s.diff_bytes, s.kept_bytes,
                s.literalized_bytes);
    if (opt.fixups.enabled) std::printf("section %zu: %u fix-up candidates, %u fixed\n", i, s.fixup_candidates, s.fixups);
  }
  std::printf("delta %zu bytes, RAM needed %u\n", res.delta.size(), res.report.ram_needed);
  return 0;
}
