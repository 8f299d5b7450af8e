// fota-delta OLD NEW OUT [options]: writes the delta that turns OLD into NEW.
// Bad input gets one line on stderr and exit 1 (2 for usage).
#include <cstdio>
#include <string>

#include "tools/cli/cli_input.h"
#include "tools/delta_builder/comp_delta.h"
#include "tools/delta_builder/comp_engine_check.h"
#include "tools/delta_builder/delta_builder.h"

namespace {

// Printed only when fewer than three arguments follow the program name. The defaults quoted here
// are plain text; the working ones come from DeltaBuildOptions, so a change there has to be
// repeated here.
const char USAGE[] =
    "usage: fota-delta OLD NEW OUT [options]\n"
    "  --sector-size N     sector size in bytes, a multiple of 512 (default 131072)\n"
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
    "                      (with --fixups; guessed from the bytes without)\n"
    "  --compressed KIND   both images compressed: core (zlib stream), zImage\n"
    "                      (gzip member), pkzip (raw deflate), cramfs (mkfs.cramfs)\n"
    "                      or param (zlib/gzip streams, per-chunk parameters)\n";

constexpr uint32_t kSectorUnit = 512;

// Returns the exit code as well as printing, so main can leave with one `return fail(...)`.
int fail(const std::string& why) {
  std::fprintf(stderr, "fota-delta: %s\n", why.c_str());
  return 1;
}

// O,N,L with -1 (or 0xFFFFFFFF) for a side left out.
bool parse_excluded(const std::string& text, DeltaExcludedRange* out, std::string* why) {
  uint32_t v[3];
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    // The third field looks for no comma, so all the remaining text goes to the number parser. For
    // "16,-1,32" the commas are at 2 and 5, and the fields start at 0, 3 and 6.
    const size_t comma = k < 2 ? text.find(',', at) : std::string::npos;
    if (k < 2 && comma == std::string::npos) {
      *why = "--exclude " + text + ": expected O,N,L";
      return false;
    }
    int64_t n = 0;
    // Only the two offsets may be -1; a length starts at 0.
    const int64_t min = k < 2 ? -1 : 0;
    if (!tool_cli::parse_int(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), min,
                             0xFFFFFFFFll, "--exclude", &n, why))
      return false;
    // The cast turns -1 into 0xFFFFFFFF, so both spellings of a side left out store the same
    // value.
    v[k] = static_cast<uint32_t>(n);
    // After the last field comma is npos and this wraps to 0, which is never used because the loop
    // ends.
    at = comma + 1;
  }
  *out = {v[0], v[1], v[2]};
  return true;
}

}  // namespace

// The three paths are positional and options start at argv[4]. Options are parsed before either
// image is read, and OUT is written only once a delta exists, so a failed build leaves an existing
// OUT as it was.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  DeltaBuildOptions opt;
  std::string why;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    // Both LZMA flags set the same field, so the later one on the command line wins.
    if (a == "--lzma") opt.codec = DeltaCodec::LZMA;
    else if (a == "--lzma-whole") opt.codec = DeltaCodec::LZMA_WHOLE;
    else if (a == "--backup-tag") opt.backup_tag = true;
    else if (a == "--ifs") opt.ifs = true;
    else if (a == "--sector-size" || a == "--buffers" || a == "--exclude" || a == "--split" || a == "--internal" ||
             a == "--data-slot" || a == "--ram-needed") {
      if (i + 1 >= argc) return fail("missing value for " + a);
      // The next argument is taken as the value whatever it looks like: in "--split --ifs" the
      // text "--ifs" is parsed as the offset.
      const std::string v = argv[++i];
      bool ok = true;
      if (a == "--sector-size") ok = tool_cli::parse_u32(v, a, &opt.sector_size, &why);
      else if (a == "--buffers") ok = tool_cli::parse_u32(v, a, &opt.num_buffers, &why);
      else if (a == "--data-slot") ok = tool_cli::parse_u32(v, a, &opt.data_slot, &why);
      else if (a == "--ram-needed") ok = tool_cli::parse_u32(v, a, &opt.ram_needed, &why);
      else if (a == "--split") {
        uint32_t s = 0;
        ok = tool_cli::parse_u32(v, a, &s, &why);
        // Splits, internal sectors and exclusions add up in command-line order, while a repeated
        // scalar option keeps its last value. The entry is pushed before ok is tested, but a
        // failed parse ends the run below, so it is never used.
        opt.section_splits.push_back(s);
      } else if (a == "--internal") {
        int64_t s = 0;
        // The limits are those of int16_t, so the narrowing cast below loses nothing.
        ok = tool_cli::parse_int(v, -32768, 32767, a, &s, &why);
        opt.internal_buffers.push_back(static_cast<int16_t>(s));
      } else {
        DeltaExcludedRange r{};
        ok = parse_excluded(v, &r, &why);
        opt.excluded.push_back(r);
      }
      if (!ok) return fail(why);
    } else if (a == "--compressed") {
      if (i + 1 >= argc) return fail("missing value for " + a);
      const std::string v = argv[++i];
      CompKind kind;
      if (!comp_kind_parse(v, &kind)) return fail("--compressed " + v + ": expected core, zImage, pkzip, cramfs or param");
      // This field doubles as the mode switch: the tests below read 0 as not compressed, so a kind
      // must be nonzero to take the compressed path.
      opt.compressed = static_cast<uint8_t>(kind);
    } else if (a == "--fixups") {
      opt.fixups.enabled = true;
    } else if (a == "--old-elf" || a == "--new-elf") {
      if (i + 1 >= argc) return fail("missing value for " + a);
      const std::string path = argv[++i];
      // Only stores the bytes; fixups.enabled is set by --fixups alone.
      std::vector<uint8_t>& elf = a == "--old-elf" ? opt.fixups.old_elf : opt.fixups.new_elf;
      if (!tool_cli::read_file(path, &elf, &why)) return fail(why);
      // An empty vector would look the same as an option that was never given.
      if (elf.empty()) return fail(a + " " + path + ": empty file");
    } else {
      return fail("unknown option " + a + " (fota-delta alone lists the options)");
    }
  }
  // Flash pages are multiples of 512 bytes, so a whole number of blocks is too.
  if (opt.sector_size % kSectorUnit != 0)
    return fail("--sector-size " + std::to_string(opt.sector_size) + ": not a multiple of 512");
  std::vector<uint8_t> old_image, new_image;
  // The second read is skipped when the first fails, so why describes the first failure.
  if (!tool_cli::read_file(argv[1], &old_image, &why) || !tool_cli::read_file(argv[2], &new_image, &why))
    return fail(why);
  // The compressed mode's deltas are accepted only when the engine's dry run
  // reproduces the new image (fota-apply next to this program).
  std::string fota_apply;
  if (opt.compressed) fota_apply = comp_find_fota_apply();
  // An empty fota_apply path selects the compressed build without the dry run; otherwise the check
  // is passed in as the last argument. It gets OLD as a path but NEW as bytes, with the same
  // sector size and buffer count as the build.
  DeltaBuildResult res =
      !opt.compressed ? build_delta_ex(old_image, new_image, opt)
      : fota_apply.empty()
          ? build_compressed_delta(old_image, new_image, opt)
          : build_compressed_delta(old_image, new_image, opt,
                                   comp_engine_dry_run(fota_apply, argv[1], new_image, opt.sector_size, opt.num_buffers));
  // An empty delta is the failure signal, with the reason in res.error.
  if (res.delta.empty()) return fail(res.error);
  if (!tool_cli::write_file(argv[3], res.delta, &why)) return fail(why);
  for (size_t i = 0; i < res.report.sections.size(); ++i) {
    const DeltaSectionReport& s = res.report.sections[i];
    std::printf("section %zu: %u new sectors, %zu rewritten, %u pieces, %u literal, %u diff, %u kept, %u given up\n", i,
                s.new_sectors, s.order.size(), s.pieces, s.literal_bytes, s.diff_bytes, s.kept_bytes,
                s.literalized_bytes);
    if (opt.fixups.enabled) std::printf("section %zu: %u fix-up candidates, %u fixed\n", i, s.fixup_candidates, s.fixups);
  }
  for (const std::string& line : res.report.chunk_lines) std::printf("%s\n", line.c_str());
  // Tells the user whether the engine check ran, since a compressed delta is written in either
  // case.
  if (opt.compressed)
    std::printf("engine check: %s\n", fota_apply.empty() ? "no fota-apply next to fota-delta, not run (decoder check only)"
                                                           : res.report.engine_check.c_str());
  std::printf("delta %zu bytes, RAM needed %u\n", res.delta.size(), res.report.ram_needed);
  return 0;
}
