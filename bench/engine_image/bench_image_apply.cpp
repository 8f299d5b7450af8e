// Applies a delta between two builds of a generated ARM program (a few
// megabytes of code and constant tables, compiled by arm-none-eabi-gcc) and
// prints throughput, instructions per byte, the engine arena high-water mark
// and flash writes per target sector; bspatch and xdelta3 apply their own
// patches of the same pair in the same run.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/image/update_image.h"
#include "engine/installer/mal.h"
#include "tests/engine_image/image_harness.h"
#include "tools/delta_builder/delta_builder.h"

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

int perf_open() {
  perf_event_attr pe{};
  pe.type = PERF_TYPE_HARDWARE;
  pe.size = sizeof(pe);
  pe.config = PERF_COUNT_HW_INSTRUCTIONS;
  pe.disabled = 1;
  pe.exclude_kernel = 1;
  pe.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &pe, 0, -1, -1, 0));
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

}  // namespace

int main() {
  std::vector<uint8_t> oldImg, newImg;
  if (!build_images(oldImg, newImg)) {
    std::printf("could not build the ARM images\n");
    return 1;
  }
  std::printf("images: old %zu bytes, new %zu bytes\n", oldImg.size(), newImg.size());
  constexpr uint32_t block = 0x20000;
  const uint32_t blocks = static_cast<uint32_t>((std::max(oldImg.size(), newImg.size()) + block - 1) / block) + 2;
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    DeltaBuildOptions o;
    o.sector_size = block;
    o.codec = codec;
    const DeltaBuildResult d = build_delta_ex(oldImg, newImg, o);
    if (d.delta.empty()) {
      std::printf("builder: %s\n", d.error.c_str());
      return 1;
    }
    image_test::Target t = image_test::target_with(oldImg, blocks, block);
    uint32_t minGap = 0xFFFFFFFF;
    const int fd = perf_open();
    auto arm = [&] {
      engine_test::port().fault = [&](const engine_test::PortCall&) -> EngineError {
        const uint32_t gap = mal_state.curr_finish - mal_state.curr_start;
        if (gap < minGap) minGap = gap;
        return 0;
      };
      if (fd >= 0) {
        ioctl(fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    const image_test::RunResult r =
        image_test::run_engine(d.delta, t, OP_UPDATE, engine_test::ReadModel::kSnapshot, block, 0, nullptr, arm);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long instr = -1;
    if (fd >= 0) {
      ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
      if (read(fd, &instr, sizeof instr) != sizeof instr) instr = -1;
      close(fd);
    }
    const size_t sectors = d.report.sections[0].order.size();
    const uint32_t arena = engine_test::port().ram_size;
    std::printf(
        "engine %-4s: result 0x%x, %s, delta %zu bytes, %.3f s, %.1f MB/s, %.1f instructions/byte (0: no counter; incl. "
        "test port and scout), arena high-water %u of %u bytes, %.2f flash writes per target sector (%zu sectors)\n",
        codec == DeltaCodec::RAW ? "raw" : "lzma", r.result, image_test::image_equals(t, newImg) ? "exact" : "WRONG",
        d.delta.size(), sec, newImg.size() / sec / 1e6, instr > 0 ? double(instr) / newImg.size() : 0.0,
        arena - minGap, arena, sectors ? double(r.target_writes + r.backup_writes) / sectors : 0.0, sectors);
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
