// Fix-up deltas of generated code images: random ARM and Thumb routines that
// call each other and load literals, with routines inserted and dropped in the
// new version; the decoder must rebuild the exact new image.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

struct Routine {
  uint32_t id;
  std::vector<uint32_t> body;  // filler words (not references)
  std::vector<uint32_t> calls;  // ids of routines called
  bool thumb;
};

// Lays the routines out and encodes their calls and a literal pool holding
// the address of the next routine (base 0x20000000).
std::vector<uint8_t> assemble(const std::vector<Routine>& rs) {
  std::vector<uint32_t> at(4096, 0);
  uint32_t pos = 0;
  for (const Routine& r : rs) {
    at[r.id] = pos;
    pos += 4 * static_cast<uint32_t>(r.body.size() + r.calls.size() + 2);
  }
  std::vector<uint8_t> out(pos);
  auto put32 = [&](uint32_t p, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[p + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (size_t k = 0; k < rs.size(); ++k) {
    const Routine& r = rs[k];
    uint32_t p = at[r.id];
    for (uint32_t w : r.body) put32(p, w), p += 4;
    for (uint32_t c : r.calls) {
      const int32_t n = static_cast<int32_t>(at[c] - p);
      if (r.thumb) {
        const uint32_t m = static_cast<uint32_t>(n - 4);
        put32(p, (0xF000 | ((m >> 12) & 0x7FF)) | (0xF800 | ((m & 0xFFF) >> 1)) << 16);
      } else {
        put32(p, 0xEB000000 | ((static_cast<uint32_t>(n - 8) >> 2) & 0xFFFFFF));
      }
      p += 4;
    }
    // LDR r0, [pc, #-4] naming the pool word behind it (ARM), or a Thumb
    // LDR r0, [pc, #0] then a filler half-word.
    put32(p, r.thumb ? 0xBF004800u : 0xE51F0004u);
    const uint32_t next = k + 1 < rs.size() ? at[rs[k + 1].id] : 0;
    put32(p + 4, 0x20000000u + next);
  }
  return out;
}

TEST(FixupDeltas, GeneratedCodeWithRoutinesInsertedAndDropped) {
  std::mt19937 rng(1234);
  int checked = 0;
  uint64_t spelled_fixups = 0, spelled_plain = 0, ifs_fixes = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const bool thumb = round % 2 == 1;
    std::vector<Routine> old_rs;
    const uint32_t count = 40 + rng() % 80;
    uint32_t next_id = 0;
    auto make = [&](uint32_t id) {
      Routine r{id, {}, {}, thumb};
      const uint32_t words = 4 + rng() % 40;
      // Filler: data-processing words that are no reference (ARM cond E,
      // not a branch or literal load; Thumb halves that are no reference).
      for (uint32_t i = 0; i < words; ++i)
        r.body.push_back(thumb ? 0x1C001800u | (rng() & 0x00FF00FFu) : 0xE0800000u | (rng() & 0x000FFFFFu));
      return r;
    };
    for (uint32_t i = 0; i < count; ++i) old_rs.push_back(make(next_id++));
    for (Routine& r : old_rs)
      for (uint32_t c = 0; c < 1 + rng() % 4; ++c) r.calls.push_back(rng() % count);
    std::vector<Routine> new_rs;
    for (const Routine& r : old_rs) {
      if (rng() % 10 == 0) new_rs.push_back(make(next_id++));  // inserted
      if (rng() % 15 == 0 && r.id != 0) continue;            // dropped
      new_rs.push_back(r);
    }
    for (Routine& r : new_rs) {
      if (r.calls.empty()) r.calls.push_back(new_rs[0].id);
      for (uint32_t& c : r.calls)
        if (std::none_of(new_rs.begin(), new_rs.end(), [&](const Routine& x) { return x.id == c; }))
          c = new_rs[0].id;
      if (rng() % 12 == 0) r.body[rng() % r.body.size()] ^= 0x10;  // edited
    }
    const std::vector<uint8_t> old_img = assemble(old_rs), new_img = assemble(new_rs);
    DeltaBuildOptions opt;
    opt.sector_size = 1024u << (rng() % 3);
    opt.fixups.enabled = true;
    DeltaBuildResult r = build_delta_ex(old_img, new_img, opt);
    ASSERT_FALSE(r.delta.empty()) << r.error;
    DecodeResult d = delta_decode(r.delta, old_img);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_TRUE(d.image == new_img);
    EXPECT_GT(r.report.sections[0].fixups, 0u);
    DeltaBuildOptions plain_opt = opt;
    plain_opt.fixups.enabled = false;
    DeltaBuildResult plain = build_delta_ex(old_img, new_img, plain_opt);
    ASSERT_FALSE(plain.delta.empty());
    spelled_fixups += r.report.sections[0].diff_bytes;
    spelled_plain += plain.report.sections[0].diff_bytes;
    // With IFS the delta also carries the resume's reverse tables, which the
    // decoder runs over the new image to give back every copied old byte.
    DeltaBuildOptions ifs_opt = opt;
    ifs_opt.ifs = true;
    ifs_opt.num_buffers = 8;
    DeltaBuildResult ri = build_delta_ex(old_img, new_img, ifs_opt);
    ASSERT_FALSE(ri.delta.empty()) << ri.error;
    DecodeResult di = delta_decode(ri.delta, old_img);
    ASSERT_TRUE(di.ok) << di.error;
    ASSERT_TRUE(di.image == new_img);
    ifs_fixes += ri.report.sections[0].fixups;
    ++checked;
  }
  EXPECT_EQ(checked, 24);
  EXPECT_GT(ifs_fixes, 0u);
  // Over all rounds the fix-ups leave far fewer diff bytes (a round may lose
  // a little to a different covering; inserted routines are literals in both).
  EXPECT_LT(spelled_fixups * 10, spelled_plain * 7) << spelled_fixups << " vs " << spelled_plain;
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Skips a two-level region list of one group at base 0 (mode 1).
size_t skip_two_level(const std::vector<uint8_t>& b, size_t at) {
  uint32_t g = b[at] | b[at + 1] << 8, n = 0, v = 0;
  at += 2;
  if (g == 0) return at + 1;
  EXPECT_TRUE(decode_esc(b, at, n));
  at += 1 + 4;  // mode, base increment
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_TRUE(decode_esc(b, at, v));
    EXPECT_TRUE(decode_esc(b, at, v));
    at += 4;
  }
  return at;
}

// Fix-ups on, 1 KiB sectors, eight buffers.
DeltaBuildOptions fixup_options(bool ifs) {
  DeltaBuildOptions opt;
  opt.sector_size = 1024;
  opt.num_buffers = 8;
  opt.ifs = ifs;
  opt.fixups.enabled = true;
  return opt;
}

TEST(FixupDeltas, ReversePassOfTheResumeIsChecked) {
  // Routines shifted by an inserted one: branches and literal-pool pointers
  // move, so the reverse tables carry pointer fixes.
  std::vector<Routine> old_rs, new_rs;
  std::mt19937 rng(77);
  auto body = [&](uint32_t words) {
    std::vector<uint32_t> b;
    for (uint32_t j = 0; j < words; ++j) b.push_back(0xE0800000u | (rng() & 0x000FFFFFu));
    return b;
  };
  for (uint32_t i = 0; i < 200; ++i) {
    Routine r{i, body(6 + i % 7), {(i * 7 + 3) % 200}, false};
    old_rs.push_back(r);
    if (i == 5) new_rs.push_back({999, body(30), {0}, false});
    new_rs.push_back(r);
  }
  const std::vector<uint8_t> old_img = assemble(old_rs), new_img = assemble(new_rs);
  DeltaBuildResult r = build_delta_ex(old_img, new_img, fixup_options(true));
  ASSERT_FALSE(r.delta.empty()) << r.error;
  EXPECT_EQ(get32(r.delta, 36), 4u);  // flags2: two lists
  DecodeResult d = delta_decode(r.delta, old_img);
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_TRUE(d.image == new_img);
  EXPECT_GT(r.report.sections[0].fixups, 200u);

  // List 4 (old offsets of the reverse target side) with a wrong value: the
  // forward pass is unchanged, the reverse pass no longer gives the old bytes.
  std::vector<uint8_t> bad = r.delta;
  const size_t streams = 100 + 1 + 24;
  size_t at = streams + get32(bad, 101);  // stream 1 behind stream 0 (raw)
  at = skip_two_level(bad, at);           // list 1
  at += 1 + 12 * bad[at];                 // list 2
  at = skip_two_level(bad, at);           // list 3
  ASSERT_EQ(bad[at], 1u);                 // list 4: one region
  set32(bad, at + 9, get32(bad, at + 9) + 0x100);
  set32(bad, 0, static_cast<uint32_t>(crc32(0, bad.data() + 4, static_cast<uInt>(bad.size() - 4))));
  DecodeResult db = delta_decode(bad, old_img);
  EXPECT_FALSE(db.ok);
  EXPECT_EQ(db.error.rfind("reverse pass: old byte at new offset", 0), 0u) << db.error;
}

TEST(FixupDeltas, ReversePassThroughAPieceThatSharesItsNewOffset) {
  // The old image starts with a routine the new one drops: the new image's
  // first piece starts at new offset 0 but not at old 0, so the walk opens
  // with an empty piece at the same new offset. The new-to-old lookup takes
  // the last of the two, so references into the piece are fixed with IFS too.
  std::mt19937 rng(5);
  std::vector<Routine> old_rs, new_rs;
  old_rs.push_back({500, std::vector<uint32_t>(64, 0xE0811002u), {0}, false});
  for (uint32_t i = 0; i < 100; ++i) {
    Routine r{i, {}, {0, (i * 3 + 1) % 100}, false};
    for (uint32_t j = 0; j < 10; ++j) r.body.push_back(0xE0800000u | (rng() & 0x000FFFFFu));
    old_rs.push_back(r);
    new_rs.push_back(r);
  }
  const std::vector<uint8_t> old_img = assemble(old_rs), new_img = assemble(new_rs);
  for (bool ifs : {false, true}) {
    SCOPED_TRACE(ifs);
    DeltaBuildResult r = build_delta_ex(old_img, new_img, fixup_options(ifs));
    ASSERT_FALSE(r.delta.empty()) << r.error;
    DecodeResult d = delta_decode(r.delta, old_img);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_TRUE(d.image == new_img);
    EXPECT_GT(r.report.sections[0].fixups, 50u);
  }
}

TEST(FixupDeltas, RefusedOptionsAndFiles) {
  const std::vector<uint8_t> img(8192, 0x11);
  struct Case {
    const char* what;
    DeltaBuildOptions opt;
    const char* error;
  };
  std::vector<Case> cases(3);
  for (Case& c : cases) c.opt.fixups.enabled = true;
  cases[0] = {"several sections", cases[0].opt, "fix-ups need a single-section delta"};
  cases[0].opt.section_splits = {4096};
  cases[0].opt.sector_size = 4096;
  cases[1] = {"one ELF file", cases[1].opt, "fix-ups need both ELF files or neither"};
  cases[1].opt.fixups.old_elf = img;
  cases[2] = {"not an ELF file", cases[2].opt, "ELF file: not an ELF file"};
  cases[2].opt.fixups.old_elf = cases[2].opt.fixups.new_elf = img;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeltaBuildResult r = build_delta_ex(img, img, c.opt);
    EXPECT_TRUE(r.delta.empty());
    EXPECT_EQ(r.error, c.error);
  }
  // A section table that runs past the file.
  std::vector<uint8_t> elf(64, 0);
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 1, elf[5] = 1;
  elf[0x20] = 0x30, elf[0x2E] = 40, elf[0x30] = 2;
  DeltaBuildOptions opt;
  opt.fixups.enabled = true;
  opt.fixups.old_elf = opt.fixups.new_elf = elf;
  EXPECT_EQ(build_delta_ex(img, img, opt).error, "ELF file: bad section table");
}

}  // namespace
