// Fix-up deltas of ARM programs built by the toolchain (ARM state, and Thumb
// with ARM routines among them), whose second version inserts, drops and
// edits routines: the decoder rebuilds the exact new image from each delta.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Pair {
  const char* name;
  std::vector<uint8_t> old_elf, new_elf;
};

Pair load(const char* name) {
  const std::string dir = FIXUP_PROGRAM_DIR;
  return {name, slurp(dir + "/" + name + "_v1.elf"), slurp(dir + "/" + name + "_v2.elf")};
}

struct Built {
  size_t size = 0;
  uint32_t spelled = 0;  // literal and diff bytes
  uint32_t fixed = 0;
};

Built build_and_check(const Pair& p, bool fixups, bool elf, DeltaCodec codec, bool ifs = false) {
  DeltaBuildOptions opt;
  opt.ifs = ifs;
  if (ifs) opt.num_buffers = 10;  // room for every kept piece of the 1.1 MB images
  opt.codec = codec;
  opt.fixups.enabled = fixups;
  if (elf) {
    opt.fixups.old_elf = p.old_elf;
    opt.fixups.new_elf = p.new_elf;
  }
  DeltaBuildResult r = build_delta_ex(p.old_elf, p.new_elf, opt);
  EXPECT_FALSE(r.delta.empty()) << r.error;
  if (r.delta.empty()) return {};
  DecodeResult d = delta_decode(r.delta, p.old_elf);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.image == p.new_elf);
  const DeltaSectionReport& s = r.report.sections[0];
  return {r.delta.size(), s.literal_bytes + s.diff_bytes, s.fixups};
}

TEST(FixupPrograms, FixupDeltasRebuildTheNewImage) {
  for (const char* name : {"arm", "thumb"}) {
    SCOPED_TRACE(name);
    const Pair p = load(name);
    ASSERT_GT(p.old_elf.size(), 1u << 20);
    ASSERT_GT(p.new_elf.size(), 1u << 20);
    ASSERT_NE(p.old_elf, p.new_elf);
    const Built plain = build_and_check(p, false, false, DeltaCodec::LZMA);
    const Built elf_raw = build_and_check(p, true, true, DeltaCodec::RAW);
    const Built elf_lzma = build_and_check(p, true, true, DeltaCodec::LZMA);
    const Built scan = build_and_check(p, true, false, DeltaCodec::LZMA);
    std::printf("%s: LZMA delta %zu plain, %zu with fix-ups from the ELF files (raw %zu, %u fixed), %zu with"
                " guessed layout (%u fixed); bytes spelled out %u plain, %u with fix-ups\n",
                name, plain.size, elf_lzma.size, elf_raw.size, elf_raw.fixed, scan.size, scan.fixed, plain.spelled,
                elf_raw.spelled);
    // The fix-ups reproduce bytes that the plain delta spells out.
    EXPECT_GT(elf_raw.fixed, 100u);
    EXPECT_GT(scan.fixed, 100u);
    EXPECT_LT(elf_raw.spelled, plain.spelled);
    // Symbol values, name offsets and pointers into zero-filled data follow
    // their moves too: the LZMA delta is well below the plain one.
    EXPECT_LT(elf_lzma.size * 4, plain.size * 3) << elf_lzma.size << " vs " << plain.size;
  }
}

// With IFS the decoder also runs the resume's reverse pass over the new image
// and checks that it gives back every copied old byte.
TEST(FixupPrograms, IfsFixupDeltasCarryAnExactReversePass) {
  for (const char* name : {"arm", "thumb"}) {
    SCOPED_TRACE(name);
    const Pair p = load(name);
    const Built plain = build_and_check(p, false, false, DeltaCodec::LZMA, true);
    const Built elf = build_and_check(p, true, true, DeltaCodec::LZMA, true);
    std::printf("%s with IFS: LZMA delta %zu plain, %zu with fix-ups from the ELF files (%u fixed)\n", name,
                plain.size, elf.size, elf.fixed);
    EXPECT_GT(elf.fixed, 100u);
    EXPECT_LT(elf.spelled, plain.spelled);
  }
}

}  // namespace
