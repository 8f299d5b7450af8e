// Applies a delta between two builds of a generated ARM program (a few
// megabytes of code and constant tables, compiled by arm-none-eabi-gcc) and
// prints throughput, the engine arena high-water mark (arena filled with a
// pattern before the run, scanned after it) and flash writes per target
// sector; then counts the instructions of the engine alone per output byte
// under callgrind (fota-apply runs the same delta; the count is taken inside
// update_image less the port functions), split into copies, CRC, clearing
// and LZMA decoding, with the share of the new-signature check before every
// target write. bspatch and xdelta3 apply their own patches of
// the same pair in the same run. Each codec runs without and with
// code-reference fix-ups.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/image/update_image.h"
#include "tests/engine_image/image_harness.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/fota_apply/arena_scan.h"

namespace {

const std::string kDir = "/tmp/bench_image_apply";

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A program of `funcs` functions and constant tables; version 2 inserts a
// function near the start, changes a few bodies and edits some tables.
std::string program(int funcs, int version) {
  std::string s = "typedef unsigned int u32;\n";
  unsigned x = 12345;
  for (int t = 0; t < 24; t++) {
    s += "const u32 table" + std::to_string(t) + "[16384] = {";
    for (int i = 0; i < 16384; i++) {
      x = x * 1103515245u + 12345u;
      unsigned v = (i % 7 == 0) ? (x >> 8) : static_cast<unsigned>(i * (t + 1));
      if (version == 2 && t % 11 == 3 && i % 997 == 5) v ^= 0x5A5A;
      s += std::to_string(v) + "u,";
    }
    s += "};\n";
  }
  if (version == 2) s += "u32 inserted(u32 a) { return a * 77u + table3[a & 1023]; }\n";
  for (int f = 0; f < funcs; f++) {
    const int k = (version == 2 && f % 41 == 13) ? 3 : 1;
    s += "u32 f" + std::to_string(f) + "(u32 a, u32 b) { u32 r = a;";
    for (int i = 0; i < 6; i++)
      s += " r = (r << " + std::to_string(1 + (f + i) % 7) + ") ^ (b + " + std::to_string(f * 31 + i * k) +
           "u) ^ table" + std::to_string((f + i) % 24) + "[(r + " + std::to_string(i) + "u) & 16383];";
    s += " return r; }\n";
  }
  return s;
}

bool build_images(std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  std::system(("mkdir -p " + kDir).c_str());
  for (int v = 1; v <= 2; v++) {
    const std::string base = kDir + "/v" + std::to_string(v);
    std::ofstream(base + ".c") << program(12000, v);
    if (!read_file(base + ".bin").empty()) continue;  // built by an earlier run
    const std::string cmd = "arm-none-eabi-gcc -O2 -mcpu=arm926ej-s -nostdlib -nostartfiles -Wl,-e,f0 -Wl,-Ttext=0 " +
                            base + ".c -o " + base + ".elf && arm-none-eabi-objcopy -O binary " + base + ".elf " +
                            base + ".bin";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  a = read_file(kDir + "/v1.bin");
  b = read_file(kDir + "/v2.bin");
  return !a.empty() && !b.empty();
}

// Instructions and seconds of a host tool, through perf stat.
bool tool_run(const std::string& cmd, double* seconds, double* instructions) {
  const std::string out = kDir + "/perf.txt";
  const auto t0 = std::chrono::steady_clock::now();
  const int r = std::system(("perf stat -x, -e instructions:u -o " + out + " " + cmd + " > /dev/null 2>&1").c_str());
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *instructions = 0;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);)
    if (line.find("instructions") != std::string::npos) *instructions = std::atof(line.c_str());
  return r == 0;
}

constexpr uint32_t kBlock = 0x20000;

const char* codec_name(DeltaCodec c) { return c == DeltaCodec::RAW ? "raw" : "lzma"; }

uint32_t partition_blocks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return static_cast<uint32_t>((std::max(a.size(), b.size()) + kBlock - 1) / kBlock) + 2;
}

// Instruction counts by function name from callgrind_annotate: inclusive
// (the largest entry of a name: inlined code is listed once per source
// file) or self (summed over those entries).
std::map<std::string, double> function_counts(const std::string& out, bool inclusive) {
  std::map<std::string, double> m;
  const std::string txt = kDir + "/annotate.txt";
  const std::string cmd = std::string("callgrind_annotate --threshold=100 ") + (inclusive ? "--inclusive=yes " : "") +
                          out + " > " + txt + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return m;
  std::ifstream f(txt);
  bool table = false;
  for (std::string line; std::getline(f, line);) {
    if (line.find("file:function") != std::string::npos) {
      table = true;
      continue;
    }
    if (!table) continue;
    if (line.find("Auto-annotated source") != std::string::npos) break;
    std::istringstream in(line);
    std::string count, digits;
    in >> count;
    for (char c : count)
      if (c != ',') digits += c;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const size_t name = line.find_first_not_of(" ", line.find(')') + 1);
    const size_t colon = name == std::string::npos ? std::string::npos : line.find(':', name);
    if (colon == std::string::npos) continue;
    std::string fn = line.substr(colon + 1);
    const std::string anon = "(anonymous namespace)::";
    fn = fn.substr(0, fn.find('(', fn.rfind(anon, 0) == 0 ? anon.size() : 0));
    fn = fn.substr(0, fn.find(" ["));
    const double n = std::atof(digits.c_str());
    double& slot = m[fn];
    slot = inclusive ? std::max(slot, n) : slot + n;
  }
  return m;
}

double count_of(const std::map<std::string, double>& m, const std::string& prefix) {
  double n = 0;
  for (const auto& [fn, c] : m)
    if (fn.rfind(prefix, 0) == 0) n += c;
  return n;
}

// The engine alone under callgrind: fota-apply (a port of plain copies)
// runs the delta; the instructions inside update_image less those of the
// port functions, per output byte, and where they go.
void count_instructions(const std::string& name, size_t newBytes) {
  const std::string out = kDir + "/callgrind." + name + ".out";
  const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + out + " '--toggle-collect=update_image*' " +
                          FOTA_APPLY_PATH + " " + kDir + "/v1.bin " + kDir + "/" + name + ".delta " + kDir +
                          "/out." + name + " --block-size " + std::to_string(kBlock) + " > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || read_file(kDir + "/out." + name) != read_file(kDir + "/v2.bin")) {
    std::printf("engine %-8s: callgrind run failed (%s)\n", name.c_str(), cmd.c_str());
    return;
  }
  const std::map<std::string, double> inc = function_counts(out, true), self = function_counts(out, false);
  const double total = count_of(inc, "update_image");
  const double port = count_of(inc, "VN_");  // plain copies and range checks
  const double engine = total - port;
  const double copies = count_of(self, "__memcpy") + count_of(self, "__memmove") - port;
  const double crc = count_of(self, "calc_sig") + count_of(self, "crc32");
  const double clearing = count_of(self, "__memset");
  const double lzma = count_of(inc, "lzma_code");
  const double check = count_of(inc, "(anonymous namespace)::check_new_sig");
  const double B = static_cast<double>(newBytes);
  std::printf("engine %-8s: %.2f instructions per output byte, the engine alone (callgrind): copies %.2f, CRC %.2f, "
              "clearing %.2f, LZMA decoding %.2f, the rest %.2f; the new-signature check before each write %.2f "
              "(%.1f %% of the engine)\n",
              name.c_str(), engine / B, copies / B, crc / B, clearing / B, lzma / B,
              (engine - copies - crc - clearing - lzma) / B, check / B, engine > 0 ? 100 * check / engine : 0.0);
}

}  // namespace

int main() {
  std::vector<uint8_t> oldImg, newImg;
  if (!build_images(oldImg, newImg)) {
    std::printf("could not build the ARM images\n");
    return 1;
  }
  std::printf("images: old %zu bytes, new %zu bytes\n", oldImg.size(), newImg.size());
  const uint32_t blocks = partition_blocks(oldImg, newImg);
  const bool callgrind = std::system("valgrind --version > /dev/null 2>&1") == 0;
  // Each codec without and with code-reference fix-ups (code kinds and
  // regions from the programs' ELF files).
  const std::vector<std::pair<DeltaCodec, bool>> variants = {
      {DeltaCodec::RAW, false}, {DeltaCodec::LZMA, false}, {DeltaCodec::RAW, true}, {DeltaCodec::LZMA, true}};
  for (const auto& [codec, fixups] : variants) {
    const std::string name = std::string(codec_name(codec)) + (fixups ? "+fix" : "");
    DeltaBuildOptions o;
    o.sector_size = kBlock;
    o.codec = codec;
    o.fixups.enabled = fixups;
    if (fixups) {
      o.fixups.old_elf = read_file(kDir + "/v1.elf");
      o.fixups.new_elf = read_file(kDir + "/v2.elf");
    }
    const DeltaBuildResult d = build_delta_ex(oldImg, newImg, o);
    if (d.delta.empty()) {
      std::printf("builder: %s\n", d.error.c_str());
      return 1;
    }
    std::ofstream(kDir + "/" + name + ".delta", std::ios::binary)
        .write(reinterpret_cast<const char*>(d.delta.data()), static_cast<std::streamsize>(d.delta.size()));
    image_test::Target t = image_test::target_with(oldImg, blocks, kBlock);
    const auto t0 = std::chrono::steady_clock::now();
    const image_test::RunResult r =
        image_test::run_engine(d.delta, t, OP_UPDATE, engine_test::ReadModel::kSnapshot, kBlock);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The test port fills the engine RAM with its poison word before the run.
    const engine_test::TestPort& p = engine_test::port();
    const uint32_t highWater = arena_high_water(reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(p.ram_start)),
                                                p.ram_size / 4, engine_test::kPoisonWord);
    const size_t sectors = d.report.sections[0].order.size();
    std::printf(
        "engine %-8s: result 0x%x, %s, delta %zu bytes, %.3f s, %.1f MB/s (with the test port and scout), arena "
        "high-water %u of %u bytes (bytes written), %.2f flash writes per target sector (%zu sectors)\n",
        name.c_str(), r.result, image_test::image_equals(t, newImg) ? "exact" : "WRONG", d.delta.size(), sec,
        newImg.size() / sec / 1e6, highWater, p.ram_size,
        sectors ? double(r.target_writes + r.backup_writes) / sectors : 0.0, sectors);
    if (callgrind) count_instructions(name, newImg.size());
    else std::printf("engine %-8s: no valgrind, no instruction count\n", name.c_str());
  }
  const std::string o = kDir + "/v1.bin", n = kDir + "/v2.bin";
  std::system(("bsdiff " + o + " " + n + " " + kDir + "/p.bsdiff").c_str());
  std::system(("xdelta3 -e -f -s " + o + " " + n + " " + kDir + "/p.xd3").c_str());
  double s, ins;
  if (tool_run("bspatch " + o + " " + kDir + "/out.bs " + kDir + "/p.bsdiff", &s, &ins))
    std::printf("bspatch    : patch %zu bytes, %.3f s, %.1f MB/s, %.1f instructions/byte (0: no counter)\n",
                read_file(kDir + "/p.bsdiff").size(), s, newImg.size() / s / 1e6, ins / newImg.size());
  if (tool_run("xdelta3 -d -f -s " + o + " " + kDir + "/p.xd3 " + kDir + "/out.xd3", &s, &ins))
    std::printf("xdelta3    : patch %zu bytes, %.3f s, %.1f MB/s, %.1f instructions/byte (0: no counter)\n",
                read_file(kDir + "/p.xd3").size(), s, newImg.size() / s / 1e6, ins / newImg.size());
  return 0;
}
