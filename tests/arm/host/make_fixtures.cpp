// Makes the ARM checks' fixtures on the host: every engine case's images,
// delta and host outcome, the codec inputs with the host's deflate output
// at each level, the packages with their descriptions, the unit store's
// outcomes at every power cut, and the instruction-count bench's inputs. Each host result is checked first (the new image
// exact, the streams decoding back), so a fixture never records a fault.
// Usage: arm_fixtures OUT_DIR (made when missing)
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/platform/bus_addr.h"
#include "board/platform/memory_map.h"
#include "board/platform/le_bytes.h"
#include "sim/core/sim_memory.h"
#include "tests/arm/work/cases.h"
#include "tests/arm/work/codec_work.h"
#include "tests/arm/work/engine_work.h"
#include "tests/arm/work/package_work.h"
#include "tests/arm/work/unitstore_work.h"
#include "tools/fotapack/fotapack.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before the first case; write_file puts it in front of each name.
std::string g_out;

bool write_file(const std::string& name, const uint8_t* data, size_t n) {
  const std::string path = g_out + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "arm_fixtures: cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(data, 1, n, f) == n;
  // fclose stands on the left so that the file is closed even after a short write. Its result
  // counts as well, since buffered data may only reach the disk, and fail, at the close.
  return std::fclose(f) == 0 && ok;
}
bool write_file(const std::string& name, const Bytes& b) { return write_file(name, b.data(), b.size()); }

// The engine and codec runs all work in this one area, so nothing kept there outlasts the next
// run; results that are needed later go to buffers of their own.
uint8_t* engine_ram() { return static_cast<uint8_t*>(bus_ptr(WORK_ENGINE_RAM_ADDR)); }

// Builds the delta, applies it on the host and writes the four files of a case only if the new
// image came out exact. A fixture index outside the list makes at() throw.
bool make_engine_case(const EngineCase& c, const std::vector<DeltaFixture>& fixtures) {
  const DeltaFixture& f = fixtures.at(c.fixture);
  DeltaBuildOptions o;
  o.sector_size = f.sector_size;
  o.codec = c.codec == 0 ? DeltaCodec::RAW : c.codec == 1 ? DeltaCodec::LZMA : DeltaCodec::LZMA_WHOLE;
  o.ifs = c.xor_backup;
  const DeltaBuildResult b = build_delta_ex(f.old_image, f.new_image, o);
  if (b.delta.empty()) {
    std::fprintf(stderr, "arm_fixtures: %s: builder failed: %s\n", c.name, b.error.c_str());
    return false;
  }
  // The partition must hold the larger of the two images, as the update happens in place, plus the
  // blocks behind it and one block more.
  Bytes flash(std::max(f.old_image.size(), f.new_image.size()) + WORK_BLOCKS_BEHIND * WORK_BLOCK + WORK_BLOCK);
  Bytes backup(WORK_BACKUP_BLOCKS * WORK_BLOCK);
  // engine_work_run is given only the RAM and the cut, so the images and buffers have to be set up
  // here first, and flash and backup must live until the run is over.
  if (!engine_work_prepare(b.delta.data(), static_cast<uint32_t>(b.delta.size()), f.old_image.data(),
                           static_cast<uint32_t>(f.old_image.size()), static_cast<uint32_t>(f.new_image.size()),
                           flash.data(), static_cast<uint32_t>(flash.size()), backup.data()))
    return false;
  const EngineOutcome r = engine_work_run(engine_ram(), c.cut_at);
  // With a cut, the first run has to fail and the resumed one succeed; a first run that succeeded
  // would mean the cut never took effect. Only the new image's length is compared, not what lies
  // behind it.
  if (r.result != 0 || (c.cut_at && r.first == 0) ||
      !std::equal(f.new_image.begin(), f.new_image.end(), flash.begin())) {
    std::fprintf(stderr, "arm_fixtures: %s: the host update failed (%x/%x)\n", c.name, r.first, r.result);
    return false;
  }
  // Four bytes per outcome word; the ARM side skips a case whose .expect file has any other size.
  uint8_t expect[ENGINE_OUTCOME_WORDS * 4];
  engine_outcome_encode(r, expect);
  const std::string base = std::string("engine_") + c.name;
  return write_file(base + ".old", f.old_image) && write_file(base + ".new", f.new_image) &&
         write_file(base + ".delta", b.delta) && write_file(base + ".expect", expect, sizeof(expect));
}

// Codec inputs of 48 KiB: words of a small vocabulary, noise, runs with
// noise between them, and a little-endian table of increasing words with
// instruction-like patterns.
Bytes codec_input(const std::string& name) {
  // The loops below may run past this size by part of a word or run, and the final resize trims
  // the result to exactly 49152 bytes.
  constexpr size_t kSize = 48 * 1024;
  Bytes b;
  uint32_t x = 12345;
  // A xorshift generator with a fixed seed, restarted on each call, so a name gives the same bytes
  // every time. The state must not start at zero, because it would then stay zero.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  if (name == "text") {
    const char* words[] = {"update ", "image ", "sector ", "the ", "flash ", "backup ", "delta\n", "of ", "a "};
    while (b.size() < kSize)
      for (const char* p = words[next() % 9]; *p; ++p) b.push_back(static_cast<uint8_t>(*p));
  } else if (name == "random") {
    while (b.size() < kSize) b.push_back(static_cast<uint8_t>(next() >> 8));
  } else if (name == "runs") {
    // Each round adds 0 to 299 copies of one byte, then 0 to 19 noise bytes.
    while (b.size() < kSize) {
      const uint8_t v = static_cast<uint8_t>(next());
      for (uint32_t n = next() % 300; n > 0; n--) b.push_back(v);
      for (uint32_t n = next() % 20; n > 0; n--) b.push_back(static_cast<uint8_t>(next()));
    }
  } else {
    // Any other name ends up here, among them the "program" that make_bench_inputs asks for.
    for (uint32_t i = 0; b.size() < kSize; i++) {
      // The three kinds of word take turns: i = 4 gives 0xEB000004, and i = 5 gives 20, stored as
      // 14 00 00 00.
      const uint32_t w = (i % 3 == 0) ? 0xE59F0000u | (next() & 0xFFF) : (i % 3 == 1) ? 0xEB000000u | (i & 0xFFFF) : i * 4;
      for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
  }
  b.resize(kSize);
  return b;
}

// Writes the input, then one stream per level, each only after it has inflated back to the input.
// The names must match those path_of builds in the ARM check.
bool make_codec_input(const char* name) {
  const Bytes in = codec_input(name);
  if (!write_file(std::string("codec_") + name + ".in", in)) return false;
  // Twice the input plus 1 KiB, 99328 bytes for 48 KiB, leaves room for noise that deflate can't
  // shrink.
  Bytes out(in.size() * 2 + 1024), back(in.size());
  for (int level = 1; level <= 9; level++) {
    const uint32_t n = codec_work_deflate(engine_ram(), in.data(), static_cast<uint32_t>(in.size()), level,
                                          out.data(), static_cast<uint32_t>(out.size()));
    // A deflate that gave nothing is not inflated; n == 0 then fails the test below.
    const uint32_t m = n ? codec_work_inflate(engine_ram(), out.data(), n, back.data(), static_cast<uint32_t>(back.size()))
                         : 0;
    if (n == 0 || m != in.size() || back != in) {
      std::fprintf(stderr, "arm_fixtures: codec %s level %d: the host round trip failed\n", name, level);
      return false;
    }
    if (!write_file(std::string("codec_") + name + "_" + std::to_string(level) + ".z", out.data(), n)) return false;
    if (level == 6) {
      Bytes records(1 << 20);
      uint32_t records_size = 0;
      // The buffer still holds the right answer from the inflate above. Without clearing it, a run
      // in pieces that wrote nothing could pass the comparison.
      std::fill(back.begin(), back.end(), 0);
      const uint32_t m = codec_work_inflate_pieces(engine_ram(), out.data(), n, CODEC_CHECKPOINT_PIECE, back.data(),
                                                   static_cast<uint32_t>(back.size()), records.data(),
                                                   static_cast<uint32_t>(records.size()), &records_size);
      // An empty record list counts as a failure, since the ARM check would have nothing to
      // compare.
      if (m != in.size() || back != in || records_size == 0) {
        std::fprintf(stderr, "arm_fixtures: codec %s: the host's inflate in pieces failed\n", name);
        return false;
      }
      if (!write_file(std::string("codec_") + name + "_6.ckpt", records.data(), records_size)) return false;
    }
  }
  return true;
}

// Packages for the reader: a description on the host, its digest checked
// against OpenSSL's SHA-1 of the bytes fotapack signed.
bool make_packages() {
  for (uint32_t i = 0; i < PACKAGE_CASE_COUNT; i++) {
    fotapack::Spec s;
    // Case 1 has the second signature layout, and case 2 below gets a changed magic; the other
    // settings are the same for all cases.
    s.layout = i == 1 ? 1 : 0;
    for (uint32_t type : {2u, 5u, 6u}) {
      fotapack::Component c;
      c.image_type = type;
      c.delta = codec_input("random");
      // Cut to 500, 800 and 900 bytes for types 2, 5 and 6. The generator restarts on each call,
      // so the shorter deltas are prefixes of the longer ones.
      c.delta.resize(300 + 100 * type);
      c.target_size = type == 6 ? 0 : 0x4000 * type;
      s.components.push_back(c);
    }
    s.pre_xml = {1, 2, 3};
    s.version_xml = fotapack::version_xml("SW1", "EU", "R2");
    s.post_xml = {9, 9};
    s.signature = std::vector<uint8_t>(128, 0x5A);
    if (i == 2) s.magic = "MSM-RADIO-UPDATX";
    const fotapack::Package pkg = fotapack::build(s);
    uint8_t d[PACKAGE_DESCRIPTION_BYTES];
    const uint32_t size = package_work_describe(pkg.image.data(), static_cast<uint32_t>(pkg.image.size()), d);
    // A size of zero means that the package was refused, which has to agree with the table for
    // this case.
    if ((size != 0) != PACKAGE_CASES_LOAD[i]) {
      std::fprintf(stderr, "arm_fixtures: package %u: load answered %u\n", i, size);
      return false;
    }
    if (size) {
      // The description ends with the signed length in 4 bytes and the SHA-1 digest in 20, hence
      // the offsets 24 and 20 from its end.
      const uint32_t signed_length = get_le32(d + PACKAGE_DESCRIPTION_BYTES - 24);
      unsigned char want[EVP_MAX_MD_SIZE];
      unsigned int want_length = 0;
      // The length is compared first, so OpenSSL hashes only a range that fotapack itself
      // reported. The signed bytes start at the layout's table offset.
      if (signed_length != pkg.layout.signed_length ||
          !EVP_Digest(pkg.image.data() + pkg.layout.table, signed_length, want, &want_length, EVP_sha1(), nullptr) ||
          std::memcmp(want, d + PACKAGE_DESCRIPTION_BYTES - 20, 20) != 0) {
        std::fprintf(stderr, "arm_fixtures: package %u: signed bytes or digest differ from fotapack's\n", i);
        return false;
      }
    }
    // The ARM check patches a single digit into this name, so the case numbers must stay below 10.
    const std::string base = "package_" + std::to_string(i);
    if (!write_file(base + ".bin", pkg.image) || !write_file(base + ".expect", d, sizeof(d))) return false;
  }
  return true;
}

// The unit store workload cut at every flash operation, before it and torn
// (and not at all): {count, then per run the cut (bit 31: torn) and the
// outcome words}.
bool make_unitstore() {
  // The uncut run tells how many flash operations there are to cut at.
  const KvOutcome whole = kv_work_run(0, false);
  // Four bytes kept free for the count, which is filled in after the loop.
  std::vector<uint8_t> out(4);
  uint32_t count = 0;
  // Run 0 is uncut, then each operation gets two runs: run 1 cuts before operation 1, run 2 tears
  // it, run 3 cuts before operation 2. With N operations that makes 2N + 1 records.
  for (uint32_t run = 0; run <= 2 * whole.ops; run++) {
    const uint32_t cut = (run + 1) / 2;
    const bool torn = run % 2 == 0 && run > 0;
    const KvOutcome o = kv_work_run(cut, torn);
    if (!o.consistent) {
      std::fprintf(stderr, "arm_fixtures: unit store cut at %u%s: a unit lost its value on the host\n", cut,
                   torn ? " (torn)" : "");
      return false;
    }
    // The torn cut at operation 1 is stored as 0x80000001. The number of values here has to follow
    // KV_OUTCOME_WORDS.
    const uint32_t words[1 + KV_OUTCOME_WORDS] = {cut | (torn ? 0x80000000u : 0u), o.ops, o.open, o.flash_crc,
                                                  o.units_crc, o.consistent};
    for (uint32_t w : words)
      for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
    count++;
  }
  put_le32(out.data(), count);
  return write_file("unitstore.expect", out);
}

// The instruction-count bench's inputs (bench/arm_icount): a 64 KiB
// program-like image and a new version with changes, inserts and a moved
// block, its raw and LZMA deltas, and a 64 KiB codec input with its
// level-6 stream.
bool make_bench_inputs() {
  Bytes old_image = codec_input("program");
  const Bytes text = codec_input("text");
  // 48 KiB of program and 16 KiB of text make 65536 bytes.
  old_image.insert(old_image.end(), text.begin(), text.begin() + 16 * 1024);
  // The new image keeps the first 20000 bytes, takes in 1500 new ones, then has the block
  // 40000-52000 ahead of 20000-40000, and ends with the old tail: 67036 bytes, the old size plus
  // the insert.
  Bytes new_image(old_image.begin(), old_image.begin() + 20000);
  const Bytes inserted = codec_input("runs");
  new_image.insert(new_image.end(), inserted.begin(), inserted.begin() + 1500);
  new_image.insert(new_image.end(), old_image.begin() + 40000, old_image.begin() + 52000);
  new_image.insert(new_image.end(), old_image.begin() + 20000, old_image.begin() + 40000);
  new_image.insert(new_image.end(), old_image.begin() + 52000, old_image.end());
  // Changes one byte in every 997. An XOR with a nonzero value always alters the byte.
  for (size_t i = 100; i < new_image.size(); i += 997) new_image[i] ^= 0x21;
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    DeltaBuildOptions o;
    o.sector_size = WORK_BLOCK;
    o.codec = codec;
    const DeltaBuildResult b = build_delta_ex(old_image, new_image, o);
    if (b.delta.empty()) {
      std::fprintf(stderr, "arm_fixtures: bench delta: %s\n", b.error.c_str());
      return false;
    }
    if (!write_file(codec == DeltaCodec::RAW ? "bench_raw.delta" : "bench_lzma.delta", b.delta)) return false;
  }
  Bytes in = codec_input("text");
  const Bytes program = codec_input("program");
  in.insert(in.end(), program.begin(), program.begin() + 16 * 1024);
  Bytes out(in.size() * 2 + 1024);
  const uint32_t n = codec_work_deflate(engine_ram(), in.data(), static_cast<uint32_t>(in.size()), 6, out.data(),
                                        static_cast<uint32_t>(out.size()));
  if (n == 0) return false;
  return write_file("bench_old.bin", old_image) && write_file("bench_new.bin", new_image) &&
         write_file("bench_codec.in", in) && write_file("bench_codec_6.z", out.data(), n);
}

}  // namespace

// Exits with 2 for wrong usage, 1 for the first failure and 0 when everything was written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: arm_fixtures OUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  std::error_code ec;
  // The error_code form reports through `ec` instead of throwing, and a directory that is already
  // there is no error.
  std::filesystem::create_directories(g_out, ec);
  if (ec) {
    std::fprintf(stderr, "arm_fixtures: cannot create %s: %s\n", g_out.c_str(), ec.message().c_str());
    return 1;
  }
  // Comes before the cases, as they reach the engine RAM through its bus address.
  sim_memory_init();
  const std::vector<DeltaFixture> fixtures = delta_fixtures();
  for (const EngineCase& c : ENGINE_CASES)
    if (!make_engine_case(c, fixtures)) return 1;
  for (const char* name : CODEC_INPUTS)
    if (!make_codec_input(name)) return 1;
  // The chain stops at the first failure, so the later fixtures are then not written.
  return make_packages() && make_unitstore() && make_bench_inputs() ? 0 : 1;
}
