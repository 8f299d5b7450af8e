/*
 * Turns a seed into a random pair of images with delta options, then checks that the delta
 * rebuilds the new image both in the builder's decoder and in the update engine. make_case draws
 * the sector size, the images and the options, in that order, from one generator. run_case builds
 * the delta, decodes it, and runs the engine under two read models, with a second run over each
 * successful result. The engine works through global port state, so runs must follow one another.
 * The remaining functions describe a case and save it for replay.
 */
#include "tests/engine_differential/differential_case.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_layer.h"
#include "tests/engine_differential/program_images.h"
#include "tests/engine_support/test_port.h"
#include "tools/delta_builder/delta_decoder.h"
#include "tools/delta_builder/delta_fixtures.h"

namespace differential {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kEngineRam = 0x800000;  // the handset's engine RAM

// A limit of 0 gives 0 without drawing, so computed limits need no check by the caller. The plain
// modulo keeps a seed's choices the same across standard libraries, which
// std::uniform_int_distribution does not promise.
uint32_t below(std::mt19937& rng, uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }
bool chance(std::mt19937& rng, uint32_t percent) { return below(rng, 100) < percent; }

Bytes random_bytes(std::mt19937& rng, uint32_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint32_t pick_sector_size(std::mt19937& rng, Scale scale) {
  // An entry listed twice is picked twice as often: 512 comes up 2 times in 12. Sizes such as
  // 1000, 2047 and 4095 cover sectors that are not a power of two.
  static const uint32_t quick[] = {512, 512, 1000, 1024, 2047, 2048, 4094, 4095, 4096, 8192, 16384, 131072};
  static const uint32_t big[] = {65536, 131072, 131072, 262144, 1048576};
  if (scale == Scale::kLong && chance(rng, 12)) return big[below(rng, 5)];
  return quick[below(rng, sizeof quick / sizeof quick[0])];
}

// Image size for a sector size: a few to a few dozen sectors, within a cap.
uint32_t pick_image_size(std::mt19937& rng, uint32_t S, Scale scale) {
  const uint32_t cap = scale == Scale::kQuick ? 192 * 1024 : 4 * 1024 * 1024;
  uint32_t sectors = 2 + below(rng, S >= 65536 ? 10 : 28);
  // The extra part of a sector means most images end inside one. With S = 4096 the size runs from
  // 8192 to 29 x 4096 + 4095 = 122879 bytes.
  uint64_t n = static_cast<uint64_t>(sectors) * S + below(rng, S);
  // Over the cap, a new size is drawn from its upper half. In a quick run S = 131072 always ends
  // up here, giving 98304 to 196607 bytes, so one or two sectors.
  if (n > cap) n = std::max<uint64_t>(cap / 2 + below(rng, cap / 2), S / 2);
  return static_cast<uint32_t>(n);
}

// Edits of the kinds a new version brings: insertions, deletions,
// overwrites, moves, growth, shrinkage, scattered byte changes.
void random_edits(Bytes& img, std::mt19937& rng, uint32_t S, const Bytes& old, std::string& origin) {
  const uint32_t edits = 1 + below(rng, 5);
  // Edits build on one another, so size and position are drawn afresh each time. The loop ends
  // early if a deletion empties the image, since no position could be drawn then.
  for (uint32_t e = 0; e < edits && !img.empty(); e++) {
    const uint32_t n = static_cast<uint32_t>(img.size());
    const uint32_t at = below(rng, n);
    // Up to one and a half sectors, so an edit can reach across a sector boundary; tiny sectors
    // still get up to 64 bytes.
    const uint32_t len = 1 + below(rng, std::max<uint32_t>(3 * S / 2, 64));
    switch (below(rng, 7)) {
      case 0: {
        const Bytes ins = random_bytes(rng, len);
        img.insert(img.begin() + at, ins.begin(), ins.end());
        origin += "+insert";
        break;
      }
      case 1:
        img.erase(img.begin() + at, img.begin() + std::min(n, at + len));
        origin += "+delete";
        break;
      case 2:
        for (uint32_t i = at; i < std::min(n, at + len); i++) img[i] = static_cast<uint8_t>(rng());
        origin += "+overwrite";
        break;
      case 3: {
        const uint32_t end = std::min(n, at + len);
        Bytes piece(img.begin() + at, img.begin() + end);
        img.erase(img.begin() + at, img.begin() + end);
        // Drawn after the erase, from the shortened image. The + 1 lets the piece land at the very
        // end, and keeps this valid when the piece was the whole image.
        const uint32_t to = below(rng, static_cast<uint32_t>(img.size()) + 1);
        img.insert(img.begin() + to, piece.begin(), piece.end());
        origin += "+move";
        break;
      }
      case 4: {
        // Growth with old bytes at a new place (a copy) or fresh bytes.
        Bytes tail = chance(rng, 50) && !old.empty()
                         ? Bytes(old.begin() + below(rng, static_cast<uint32_t>(old.size())), old.end())
                         : random_bytes(rng, len);
        // Limits growth to two sectors, because a copied tail may be nearly the whole old image.
        if (tail.size() > 2 * S) tail.resize(2 * S);
        img.insert(img.end(), tail.begin(), tail.end());
        origin += "+grow";
        break;
      }
      case 5:
        // Always leaves more than half a sector. With S = 512 and n = 600 the cut is at most 343
        // bytes, leaving 257.
        if (n > S) img.resize(n - below(rng, std::min(n - S / 2, 2 * S)));
        origin += "+shrink";
        break;
      default:
        // XOR with 1 to 255 always alters the byte it hits. The limit is drawn again before each
        // pass, so moving it out of the loop would change the cases that seeds produce.
        for (uint32_t i = 0; i < 1 + below(rng, 20); i++) img[below(rng, n)] ^= static_cast<uint8_t>(1 + below(rng, 255));
        origin += "+flips";
        break;
    }
  }
  // The option ranges and the builder get at least one byte to work on.
  if (img.empty()) img = random_bytes(rng, 1 + below(rng, S));
}

// A file that can't be opened gives an empty vector, which toolchain_pair takes as a missing
// program.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Two builds of a program by the ARM toolchain (about 1 MB, ARM state or
// Thumb with ARM islands), when the build made them.
bool toolchain_pair(Case& c, std::mt19937& rng) {
#ifdef FIXUP_PROGRAM_DIR
  const std::string state = chance(rng, 50) ? "arm" : "thumb";
  c.old_image = read_file(std::string(FIXUP_PROGRAM_DIR) + "/" + state + "_v1.elf");
  c.new_image = read_file(std::string(FIXUP_PROGRAM_DIR) + "/" + state + "_v2.elf");
  c.origin = "toolchain " + state + " program";
  c.toolchain = true;
  return !c.old_image.empty() && !c.new_image.empty();
#else
  (void)c;
  (void)rng;
  // The caller then makes a generated pair instead, so a seed that gets here yields another case
  // in a build with FIXUP_PROGRAM_DIR.
  return false;
#endif
}

void make_pair(Case& c, std::mt19937& rng, Scale scale) {
  const uint32_t S = c.options.sector_size;
  // Drawn before the branches, although toolchain pairs and fixtures don't use it; moving it would
  // shift all later draws for a seed.
  const uint32_t size = pick_image_size(rng, S, scale);
  if (scale == Scale::kLong && S >= 65536 && chance(rng, 20) && toolchain_pair(c, rng)) return;
  // One case in four starts from a fixture, two from a pair of program versions and one from a
  // slice.
  switch (below(rng, 4)) {
    case 0: {
      // One of the builder's own fixtures at this sector size.
      std::vector<DeltaFixture> f = delta_fixtures(S);
      const DeltaFixture& x = f[below(rng, static_cast<uint32_t>(f.size()))];
      c.origin = "fixture " + x.name;
      c.old_image = x.old_image;
      c.new_image = x.new_image;
      if (chance(rng, 50)) random_edits(c.new_image, rng, S, c.old_image, c.origin);
      return;
    }
    case 1:
    case 2: {
      // Two versions of a generated program.
      const bool thumb = chance(rng, 40);
      // The divisors are rough bytes per function: 100000 bytes asks for 500 ARM or 909 Thumb
      // functions.
      const uint32_t functions = std::max<uint32_t>(4, size / (thumb ? 110 : 200));
      Program v1 = random_program(rng, functions, thumb);
      Program v2 = next_version(v1, rng);
      c.origin = thumb ? "thumb program" : "arm program";
      c.old_image = link_program(v1);
      c.new_image = link_program(v2);
      if (chance(rng, 40)) random_edits(c.new_image, rng, S, c.old_image, c.origin);
      return;
    }
    default: {
      // A slice of a program, edited.
      Program p = random_program(rng, std::max<uint32_t>(4, size / 150), chance(rng, 50));
      const Bytes whole = link_program(p);
      // The cut falls at any byte of the first third, so code in the slice need not start on an
      // instruction boundary, and at least two thirds remain.
      const uint32_t from = below(rng, static_cast<uint32_t>(whole.size() / 3));
      c.old_image.assign(whole.begin() + from, whole.end());
      c.new_image = c.old_image;
      c.origin = "program slice";
      random_edits(c.new_image, rng, S, c.old_image, c.origin);
      return;
    }
  }
}

// Needs both images in place, because their sizes bound the splits, excluded ranges and internal
// buffers.
void pick_options(Case& c, std::mt19937& rng) {
  DeltaBuildOptions& o = c.options;
  const uint32_t S = o.sector_size;
  const uint32_t codec = below(rng, 3);
  o.codec = codec == 0 ? DeltaCodec::RAW : codec == 1 ? DeltaCodec::LZMA : DeltaCodec::LZMA_WHOLE;
  o.num_buffers = 1 + below(rng, S >= 1048576 ? 2 : 4);
  o.ifs = chance(rng, 30);
  o.backup_tag = chance(rng, 25);
  // Picks at most one of sections, excluded ranges and internal buffers. Values 0 and 1 mean
  // sections, but an image of two sectors or fewer drops through to excluded ranges. From 5 up the
  // delta has none of them.
  const uint32_t kind = below(rng, 10);
  const uint32_t newSize = static_cast<uint32_t>(c.new_image.size());
  const uint32_t oldSize = static_cast<uint32_t>(c.old_image.size());
  if (kind < 2 && newSize > 2 * S) {
    // Several sections.
    const uint32_t sectors = (newSize - 1) / S;
    // Splits lie on sector boundaries inside the new image. For 20000 bytes and S = 4096, sectors
    // is 4, the first split is at 4096 or 8192, and a second is kept only below 20000.
    uint32_t at = (1 + below(rng, std::max<uint32_t>(1, sectors / 2))) * S;
    o.section_splits.push_back(at);
    const uint32_t more = at + (1 + below(rng, std::max<uint32_t>(1, sectors))) * S;
    if (chance(rng, 40) && more < newSize) o.section_splits.push_back(more);
  } else if (kind < 4) {
    // Excluded ranges: carried device bytes, an old-only and a new-only range.
    const uint32_t lim = std::min(oldSize, newSize);
    if (lim > 64) {
      // The start is in the first half and the length is at most a quarter, so the range ends
      // inside both images. Above 64 bytes none of these limits can be 0.
      const uint32_t a = below(rng, lim / 2), la = 1 + below(rng, std::min<uint32_t>(lim / 4, 2 * S));
      switch (below(rng, 3)) {
        case 0:
          o.excluded.push_back({a, a, la});
          break;
        case 1:
          // 0xFFFFFFFF marks the side on which the range has no place.
          o.excluded.push_back({a, 0xFFFFFFFF, la});
          break;
        default:
          o.excluded.push_back({0xFFFFFFFF, a, la});
          break;
      }
      // Starts at or after the end of the first range, so the two can't overlap; the length is
      // checked against lim below.
      const uint32_t b = a + la + below(rng, lim / 4);
      const uint32_t lb = 1 + below(rng, 200);
      if (chance(rng, 50) && b + lb <= lim) o.excluded.push_back({b, b, lb});
    }
  } else if (kind < 5) {
    // Internal buffers behind both images.
    const uint32_t sectors = (std::max(oldSize, newSize) + S - 1) / S;
    const uint32_t count = 1 + below(rng, 2);
    // Leaves one sector free behind the larger image. With 20000 bytes and S = 4096 the images
    // fill sectors 0 to 4 and the buffers are 6 and 7. partition_bytes makes the flash large
    // enough to hold them.
    for (uint32_t i = 0; i < count; i++) o.internal_buffers.push_back(static_cast<int16_t>(sectors + 1 + i));
    if (chance(rng, 40) && count > 1) o.data_slot = o.num_buffers;  // kept data in an internal buffer
  }
  // Code-reference fix-ups (single sections), with the ELF files of a
  // toolchain pair or with the code kinds guessed from the bytes.
  if (o.section_splits.empty() && chance(rng, c.toolchain ? 80 : 35)) {
    o.fixups.enabled = true;
    if (c.toolchain && chance(rng, 50)) {
      o.fixups.old_elf = c.old_image;
      o.fixups.new_elf = c.new_image;
    }
  }
  // Block size: the sector, or a whole fraction of it.
  c.block_size = S;
  // A later hit replaces an earlier one, so S = 4096 gives 4096, 2048 or 1024. S = 512 stops at
  // 256, and an odd size such as 2047 stays whole.
  for (uint32_t d : {2u, 4u})
    if (S % d == 0 && S / d >= 256 && chance(rng, 25)) c.block_size = S / d;
}

// The write counts let run_case tell a refusal made before any write from a failure halfway
// through.
struct EngineRun {
  EngineError result = 0;
  size_t target_writes = 0, backup_writes = 0;
  Bytes flash;
};

uint32_t partition_bytes(const Case& c) {
  const uint32_t S = c.options.sector_size;
  // Rounds up to whole sectors and adds one. An internal buffer in sector 7 raises the count to 8.
  uint64_t sectors = (std::max(c.old_image.size(), c.new_image.size()) + S - 1) / S + 1;
  for (int16_t s : c.options.internal_buffers) sectors = std::max<uint64_t>(sectors, static_cast<uint64_t>(s) + 1);
  return static_cast<uint32_t>(sectors * S);
}

// The flash passed in stays unchanged and the result is in the returned run. The backup is updated
// in place, so a second run finds what the first left there.
EngineRun run_engine(const Bytes& delta, const Case& c, const Bytes& flash, Bytes& backup,
                     engine_test::ReadModel model) {
  engine_test::TestPort& p = engine_test::port();
  const uint32_t per_buffer = c.options.sector_size / c.block_size;
  // Each buffer is split into blocks: three buffers of 4096 bytes with 1024 byte blocks make 12
  // entries, at offsets 0, 1024 and so on.
  const uint32_t entries = c.options.num_buffers * per_buffer;
  p.delta = delta;
  p.flash = flash;
  p.block_size = c.block_size;
  p.backup_count = entries;
  p.backup = backup;
  p.model = model;
  engine_test::reset_port(kEngineRam);
  PortUserData = &p;
  // These globals outlive the call, so each run sets them again.
  PortVariant = PORT_VARIANT_SERVED;
  DeltaBaseOffset = 0;
  EngineModeFlags = 0;
  wdxG.flags = std::getenv("DIFFERENTIAL_TRACE") ? (IUF_TRACE_PHASE | IUF_TRACE_SECTOR_SIG) : 0;
  engine_test::begin_run();
  std::vector<uint32_t> bck(entries);
  for (uint32_t i = 0; i < entries; i++) bck[i] = i * c.block_size;
  const uint32_t zeros[3] = {0, 0, 0};
  EngineRun r;
  r.result = update_image(&p, 0, static_cast<uint32_t>(flash.size()), p.ram_start, p.ram_size, 0, 0, bck.data(),
                          c.options.num_buffers, OP_UPDATE, 12, zeros);
  r.target_writes = p.count("VN_WriteBlock");
  r.backup_writes = p.count("VN_WriteBackupBlock");
  r.flash = p.flash;
  backup = p.backup;
  if (std::getenv("DIFFERENTIAL_TRACE")) std::fprintf(stderr, "%s", p.trace_text().c_str());
  return r;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// First differing offset and the count of differing bytes, as text.
std::string difference(const Bytes& got, const Bytes& want) {
  size_t first = want.size(), count = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const bool differs = i >= got.size() || got[i] != want[i];
    if (differs && first == want.size()) first = i;
    count += differs;
  }
  return std::to_string(count) + " bytes differ, first at " + std::to_string(first);
}

// Only the new image's length is compared, since the partition also holds spare sectors, internal
// buffers and perhaps the tail of a longer old image.
bool prefix_equals(const Bytes& flash, const Bytes& want) {
  return flash.size() >= want.size() && std::equal(want.begin(), want.end(), flash.begin());
}

}  // namespace

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kApplied:
      return "applied";
    case Verdict::kBuilderRefused:
      return "builder refused";
    case Verdict::kEngineRefused:
      return "engine refused";
    default:
      return "FAILED";
  }
}

Case make_case(uint64_t seed, Scale scale) {
  // Both halves of the seed go in, so seeds that differ only above bit 31 still give different
  // generators.
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), 0x17u};
  std::mt19937 rng(seq);
  Case c;
  c.seed = seed;
  c.options.sector_size = pick_sector_size(rng, scale);
  make_pair(c, rng, scale);
  pick_options(c, rng);
  return c;
}

// Ranges excluded on both sides keep the device's bytes: {100, 100, 50} puts old bytes 100 to 149
// over the new ones. One-sided ranges change nothing here.
std::vector<uint8_t> expected_image(const Case& c) {
  Bytes want = c.new_image;
  if (!c.options.section_splits.empty()) return want;
  for (const DeltaExcludedRange& r : c.options.excluded)
    if (r.old_offset != 0xFFFFFFFF && r.new_offset != 0xFFFFFFFF)
      std::copy_n(c.old_image.begin() + r.old_offset, r.length, want.begin() + r.new_offset);
  return want;
}

// The returns that set only detail leave the verdict at its default; the others assign it.
Outcome run_case(const Case& c) {
  Outcome o;
  const DeltaBuildResult b = build_delta_ex(c.old_image, c.new_image, c.options);
  if (b.delta.empty()) {
    o.verdict = Verdict::kBuilderRefused;
    o.detail = b.error;
    return o;
  }
  o.delta = b.delta;
  const Bytes want = expected_image(c);
  const DecodeResult dec = delta_decode(b.delta, c.old_image);
  // Checked before the engine runs, so a mismatch reported later comes from the engine's side and
  // not from the delta's content.
  if (!dec.ok || dec.image != want) {
    o.detail = "builder's decoder: " + (dec.ok ? difference(dec.image, want) : dec.error);
    return o;
  }
  // The space behind the old image is filled with 0xFF, as erased flash reads.
  Bytes flash(partition_bytes(c), 0xFF);
  std::copy(c.old_image.begin(), c.old_image.end(), flash.begin());
  bool refused = false;
  for (engine_test::ReadModel m : {engine_test::ReadModel::kSeesWrites, engine_test::ReadModel::kSnapshot}) {
    const std::string model = engine_test::read_model_name(m);
    Bytes backup(static_cast<size_t>(c.options.num_buffers) * c.options.sector_size, 0xFF);
    EngineRun r = run_engine(b.delta, c, flash, backup, m);
    if (r.result != 0) {
      // A refusal is accepted only if nothing was written and the flash is unchanged; any write
      // before the error makes it a failure.
      if (r.target_writes || r.backup_writes || r.flash != flash) {
        o.detail = model + ": engine failed with " + hex(r.result) + " after " + std::to_string(r.target_writes) +
                   " block writes and " + std::to_string(r.backup_writes) + " backup writes";
        return o;
      }
      refused = true;
      o.detail = model + ": engine refused with " + hex(r.result);
      // The other read model is still tried, so a refusal under one can't hide a wrong result
      // under the other.
      continue;
    }
    if (!prefix_equals(r.flash, want)) {
      o.detail = model + ": engine answered 0, " + difference(r.flash, want);
      return o;
    }
    // Started again over the new image (as after a reboot), it answers 0
    // and leaves the new image. Sectors whose old bytes are a prefix of
    // their new bytes still look old to the scout and are written again.
    const EngineRun again = run_engine(b.delta, c, r.flash, backup, m);
    if (again.result != 0 || !prefix_equals(again.flash, want)) {
      o.detail = model + ": second run answered " + hex(again.result) + ", " + difference(again.flash, want);
      return o;
    }
  }
  // A refusal under either model decides the verdict, even if the other applied the delta.
  o.verdict = refused ? Verdict::kEngineRefused : Verdict::kApplied;
  if (!refused) o.detail.clear();
  return o;
}

std::string builder_command(const Case& c) {
  const DeltaBuildOptions& o = c.options;
  std::ostringstream s;
  s << "fota-delta old.bin new.bin delta.bin --sector-size " << o.sector_size << " --buffers " << o.num_buffers;
  if (o.codec == DeltaCodec::LZMA) s << " --lzma";
  if (o.codec == DeltaCodec::LZMA_WHOLE) s << " --lzma-whole";
  if (o.backup_tag) s << " --backup-tag";
  if (o.ifs) s << " --ifs";
  if (o.fixups.enabled) s << " --fixups";
  // The fixed names work because pick_options uses the two images themselves as the ELF files, and
  // save_case writes them as old.bin and new.bin.
  if (!o.fixups.old_elf.empty()) s << " --old-elf old.bin --new-elf new.bin";
  for (const DeltaExcludedRange& r : o.excluded)
    s << " --exclude " << static_cast<int64_t>(r.old_offset == 0xFFFFFFFF ? -1 : r.old_offset) << ","
      << static_cast<int64_t>(r.new_offset == 0xFFFFFFFF ? -1 : r.new_offset) << "," << r.length;
  for (uint32_t at : o.section_splits) s << " --split " << at;
  for (int16_t i : o.internal_buffers) s << " --internal " << i;
  if (o.data_slot) s << " --data-slot " << o.data_slot;
  return s.str();
}

std::string describe(const Case& c) {
  std::ostringstream s;
  s << "seed " << c.seed << ": " << c.origin << ", old " << c.old_image.size() << " new " << c.new_image.size()
    << ", block " << c.block_size << "; " << builder_command(c);
  return s.str();
}

// The directory must exist already, since opening a file doesn't create it. Stops at the first
// file that fails, and leaves out delta.bin when the builder made none.
bool save_case(const std::string& dir, const Case& c, const Outcome& o) {
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
  };
  if (!put("old.bin", c.old_image) || !put("new.bin", c.new_image)) return false;
  if (!o.delta.empty() && !put("delta.bin", o.delta)) return false;
  std::ofstream t(dir + "/case.txt");
  t << describe(c) << "\n"
    << verdict_name(o.verdict) << ": " << o.detail << "\n"
    << "replay: " << builder_command(c) << "\n"
    << "        fota-apply old.bin delta.bin out.bin --block-size " << c.block_size << " --buffers "
    << c.options.num_buffers << " && cmp out.bin new.bin\n";
  return static_cast<bool>(t);
}

}  // namespace differential
