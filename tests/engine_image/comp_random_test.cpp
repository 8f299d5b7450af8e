// Random compressed pairs through fota-delta --compressed and the engine:
// texts with random edits, compressed by the system zlib (zlib stream or
// raw deflate) or `gzip -n` at random levels, or cramfs images of random
// trees; random sector sizes, buffer counts, stream codecs and read models.
// Each delta the builder accepts must update the old image in place to
// exactly the new one, and again after a power cut at a random write and a
// resume. A builder refusal (one line, non-zero exit) is accepted and
// counted; an engine refusal or a wrong image is a failure.
//
// COMP_ENGINE_SEEDS seeds (default 6) from COMP_ENGINE_FIRST (default 1);
// COMP_ENGINE_KEEP names a folder where failing pairs and deltas are kept.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/image/update_image.h"
#include "tests/engine_image/comp_pairs.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_image/power_cuts.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

// An empty variable counts as unset; text that is not a number reads as 0, as strtoul gives it.
uint32_t env_or(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Both ends are included, and lo must not exceed hi.
uint32_t pick(std::mt19937& g, uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(g); }

// Overwrites, insertions and deletions at random places; now and then a
// longer tail or a shorter one.
std::vector<uint8_t> random_edit(std::vector<uint8_t> a, std::mt19937& g) {
  const uint32_t edits = pick(g, 1, 6);
  // Stops once the text is empty, because a.size() - 1 would wrap. The text can run out when a
  // deletion covers all of it.
  for (uint32_t e = 0; e < edits && !a.empty(); e++) {
    const size_t at = pick(g, 0, static_cast<uint32_t>(a.size() - 1));
    // One edit in four may reach 2000 bytes; the others stay within 40.
    const uint32_t len = pick(g, 1, pick(g, 0, 3) == 0 ? 2000 : 40);
    switch (pick(g, 0, 3)) {
      case 0:
        for (size_t i = at; i < a.size() && i < at + len; i++) a[i] = static_cast<uint8_t>('A' + pick(g, 0, 25));
        break;
      case 1: {
        const std::vector<uint8_t> ins = text_words(len, g(), pick(g, 5, 500));
        a.insert(a.begin() + static_cast<long>(at), ins.begin(), ins.end());
        break;
      }
      case 2:
        // The end is clamped to the text: at 90 with length 40 in 100 bytes, bytes 90 to 99 go.
        a.erase(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(std::min(a.size(), at + len)));
        break;
      default: {
        // A block moved to another place.
        const size_t end = std::min(a.size(), at + len);
        std::vector<uint8_t> moved(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(end));
        a.erase(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(end));
        // Drawn after the erase, so the position fits the shortened text; its size itself is
        // allowed and puts the block at the end. If the block was the whole text, it goes back to
        // 0.
        const size_t to = a.empty() ? 0 : pick(g, 0, static_cast<uint32_t>(a.size()));
        a.insert(a.begin() + static_cast<long>(to), moved.begin(), moved.end());
      }
    }
  }
  if (pick(g, 0, 7) == 0) {
    const std::vector<uint8_t> tail = text_words(pick(g, 1, 8000), g());
    a.insert(a.end(), tail.begin(), tail.end());
  } else if (pick(g, 0, 7) == 0 && a.size() > 2000) {
    a.resize(a.size() - pick(g, 1, 1500));
  }
  return a;
}

// Declared ahead because random_case calls it before its definition.
std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& in, int level);

// One generated pair with the settings for the builder and the engine. An empty image means that
// making it failed, which the test reports as a failure.
struct RandomCase {
  std::string kind, text;  // text: how the pair was made
  std::vector<uint8_t> old_image, new_image;
  uint32_t sector, buffers;
  bool lzma;
  ReadModel model;
};

// All draws come in sequence from one generator seeded with `seed`, so adding, removing or moving
// a pick changes what the later draws give and an old seed no longer reproduces its case.
RandomCase random_case(uint32_t seed, const std::string& dir) {
  std::mt19937 g(seed);
  RandomCase c;
  static const char* const kinds[] = {"core", "zImage", "pkzip", "cramfs"};
  c.kind = kinds[pick(g, 0, 3)];
  static const uint32_t sectors[] = {4096, 8192, 16384, 65536, 131072};
  c.sector = sectors[pick(g, 0, 4)];
  static const uint32_t buffers[] = {2, 3, 4, 6};
  c.buffers = buffers[pick(g, 0, 3)];
  c.lzma = pick(g, 0, 1) == 1;
  c.model = pick(g, 0, 1) ? ReadModel::kSnapshot : ReadModel::kSeesWrites;
  const int level = static_cast<int>(pick(g, 1, 9));
  // A small vocabulary repeats its words often and compresses well; a large one leaves longer
  // compressed streams.
  const uint32_t vocabulary = pick(g, 10, 5000);
  char text[160];
  if (c.kind == "cramfs") {
    std::vector<TreeFile> a, b;
    const uint32_t files = pick(g, 1, 6);
    for (uint32_t i = 0; i < files; i++) {
      const std::vector<uint8_t> f = text_words(pick(g, 0, 40000), g(), vocabulary);
      a.push_back({"f" + std::to_string(i), f});
      // Values 3 and 4 both reach the default, so a file is changed in two draws out of five and
      // removed, renamed or kept in one each.
      switch (pick(g, 0, 4)) {
        case 0: break;                                                        // removed
        case 1: b.push_back({"r" + std::to_string(i), f}); break;              // renamed
        case 2: b.push_back({"f" + std::to_string(i), f}); break;              // kept
        default: b.push_back({"f" + std::to_string(i), random_edit(f, g)});   // changed
      }
    }
    if (pick(g, 0, 1)) b.push_back({"added", text_words(pick(g, 1, 20000), g(), vocabulary)});
    // The prefixes keep the two trees and image files apart within the same folder.
    c.old_image = cramfs_image(a, dir + "a_");
    c.new_image = cramfs_image(b, dir + "b_");
    std::snprintf(text, sizeof text, "cramfs of %u files, vocabulary %u", files, vocabulary);
  } else {
    const std::vector<uint8_t> a = text_words(pick(g, 500, 150000), g(), vocabulary);
    const std::vector<uint8_t> b = random_edit(a, g);
    if (c.kind == "core") {
      c.old_image = zlib_image(a, level);
      c.new_image = zlib_image(b, level);
    } else if (c.kind == "pkzip") {
      c.old_image = raw_deflate(a, level);
      c.new_image = raw_deflate(b, level);
    } else {
      // Both calls write the same "plain" files in `dir`; that works because the first result is
      // already in memory when the second call starts.
      c.old_image = gzip_image(a, level, dir);
      c.new_image = gzip_image(b, level, dir);
    }
    std::snprintf(text, sizeof text, "%zu -> %zu bytes of text, vocabulary %u, level %d", a.size(), b.size(),
                  vocabulary, level);
  }
  c.text = text;
  return c;
}

std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& in, int level) {
  // Zeroed so that zlib sees null allocator pointers and uses its own allocation functions.
  z_stream s{};
  // Negative window bits select raw deflate, with no header or checksum, over a 32 KiB window.
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With room for deflateBound bytes, a single deflate call with Z_FINISH can complete the stream;
  // any other result than Z_STREAM_END is answered with an empty vector.
  std::vector<uint8_t> out(deflateBound(&s, static_cast<uLong>(in.size())));
  // The cast only satisfies the type of next_in; deflate does not write to its input.
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return r == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

// The text leads with the seed, so a reported case can be rerun alone with COMP_ENGINE_FIRST set
// to it and COMP_ENGINE_SEEDS set to 1.
std::string describe(uint32_t seed, const RandomCase& c) {
  return "seed " + std::to_string(seed) + ": " + c.kind + " " + c.text + ", sector " + std::to_string(c.sector) +
         ", " + std::to_string(c.buffers) + " buffers" + (c.lzma ? ", lzma" : "") + ", " + read_model_name(c.model);
}

// Does nothing without a folder, and gives up quietly when the folder cannot be made, so keeping
// files does not alter the test's verdict.
void keep(const std::string& folder, uint32_t seed, const RandomCase& c, const std::vector<uint8_t>& delta) {
  if (folder.empty()) return;
  const std::string d = folder + "/seed-" + std::to_string(seed) + "/";
  if (std::system(("mkdir -p " + d).c_str()) != 0) return;
  auto put = [&](const std::string& name, const std::vector<uint8_t>& b) {
    std::ofstream(d + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  put("old.img", c.old_image);
  put("new.img", c.new_image);
  put("delta.bin", delta);
  std::ofstream(d + "case.txt") << describe(seed, c) << "\n";
}

// Each seed goes through making the pair, building the delta, an uncut update and a cut one with
// its resume. A seed that drops out is counted or listed and the loop goes on, so one run reports
// all its failures at the end.
TEST(CompEngineRandom, RandomPairs) {
  const uint32_t first = env_or("COMP_ENGINE_FIRST", 1), seeds = env_or("COMP_ENGINE_SEEDS", 6);
  const char* keep_env = std::getenv("COMP_ENGINE_KEEP");
  const std::string keep_dir = keep_env ? keep_env : "";
  // The first seed is part of the name, so runs that start at different seeds do not delete each
  // other's files.
  const std::string dir = fresh_dir("comp_engine_random_" + std::to_string(first));
  size_t exact = 0, resumed = 0, refused = 0, skipped = 0;
  std::map<std::string, size_t> refusals;
  std::vector<std::string> failures;
  for (uint32_t seed = first; seed < first + seeds; seed++) {
    const RandomCase c = random_case(seed, dir);
    // Checked before the engine is asked about the kind, so a missing tool shows up as a failure
    // and not as a skip.
    if (c.old_image.empty() || c.new_image.empty()) {
      failures.push_back(describe(seed, c) + ": the pair was not made");
      continue;
    }
    if (!engine_admits(c.kind)) {
      skipped++;
      continue;
    }
    const CompDelta d = build_comp_delta(c.old_image, c.new_image, c.kind, c.sector, c.buffers, c.lzma, dir);
    // A tool that answered 0 but left no delta also lands here and is a failure, as its status is
    // not 1. Refusals are grouped by the first 60 characters of their message.
    if (!d.built) {
      // One line and exit 1 is a refusal; a signal or another code is not.
      if (d.status != 1) failures.push_back(describe(seed, c) + ": fota-delta ended with status " +
                                            std::to_string(d.status) + ": " + d.message);
      else refused++, refusals[d.message.substr(0, 60)]++;
      continue;
    }
    // Sectors above 8192 get two blocks each on even seeds: 65536 gives 32768-byte blocks for seed
    // 2 and 65536-byte blocks for seed 3.
    const uint32_t block = c.sector <= 8192 || (seed & 1) ? c.sector : c.sector / 2;
    Target t = comp_target(c.old_image, c.new_image, block);
    const RunResult r = run_comp_engine(d.bytes, t, OP_UPDATE, c.model, block, c.sector, c.buffers);
    if (r.result != 0 || !image_equals(t, c.new_image)) {
      char why[64];
      std::snprintf(why, sizeof why, ": Op 0 answered 0x%x%s", r.result, r.result == 0 ? ", wrong image" : "");
      failures.push_back(describe(seed, c) + why);
      keep(keep_dir, seed, c, d.bytes);
      continue;
    }
    exact++;
    // One power cut at a random write, then the resume.
    std::mt19937 g(seed ^ 0x5EED);
    const size_t writes = r.target_writes + r.backup_writes;
    // The uncut run's count bounds the choice, so the cut falls on a write the update reaches.
    // Braces evaluate from left to right, which fixes the order of the two draws.
    PowerCut cut{pick(g, 0, static_cast<uint32_t>(writes - 1)), kCuts[pick(g, 0, 3)]};
    // A new target with the old image is needed, since `t` already holds the updated one.
    Target ct = comp_target(c.old_image, c.new_image, block);
    // The result is ignored because this run is meant to be interrupted; the resume below decides.
    run_comp_engine(d.bytes, ct, OP_UPDATE, c.model, block, c.sector, c.buffers, [&] { cut.arm(); });
    cut.finish();
    // run_comp_engine copied flash and backup before finish() ran, so both are taken again from
    // the port to resume from the state after it.
    ct.flash = engine_test::port().flash;
    ct.backup = engine_test::port().backup;
    const RunResult rr = run_comp_engine(d.bytes, ct, OP_UPDATE, c.model, block, c.sector, c.buffers);
    if (rr.result != 0 || !image_equals(ct, c.new_image)) {
      char why[120];
      std::snprintf(why, sizeof why, ": cut at write %zu of %zu (%s 0x%x) mode %d, resume answered 0x%x%s", cut.at,
                    writes, cut.write.fn.c_str(), cut.write.address, int(cut.how), rr.result,
                    rr.result == 0 ? ", wrong image" : "");
      failures.push_back(describe(seed, c) + why);
      keep(keep_dir, seed, c, d.bytes);
      continue;
    }
    resumed++;
  }
  for (const std::string& f : failures) std::printf("failed %s\n", f.c_str());
  std::printf("random compressed engine pairs: %u seeds from %u, %zu exact, %zu resumed after a cut, %zu refused by "
              "the builder, %zu kinds not admitted, %zu failures\n",
              seeds, first, exact, resumed, refused, skipped, failures.size());
  for (const auto& [why, n] : refusals) std::printf("  refused %zu x: %s\n", n, why.c_str());
  // True only if the engine turned down the kind of every seed. A pair that could not be made is
  // not counted as skipped, so its failure still reaches the check below.
  if (skipped == seeds) GTEST_SKIP() << "this engine refuses compressed sections";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures (listed above)";
}

}  // namespace
