// The bench's host program: icount_host MODE, in the fixture folder; the
// same work and output as icount_arm.
#include <cstdio>

#include "bench/arm_icount/icount_work.h"
#include "board/platform/bus_addr.h"
#include "board/platform/memory_map.h"
#include "sim/core/sim_memory.h"

namespace {

int32_t load(const char* path, uint8_t* buffer, uint32_t room) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  const size_t n = std::fread(buffer, 1, room, f);
  const bool more = std::fgetc(f) != EOF;
  std::fclose(f);
  return more ? -1 : static_cast<int32_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icount_host MODE\n");
    return 2;
  }
  sim_memory_init();
  const IcountResult r = icount_run(argv[1], load, static_cast<uint8_t*>(bus_ptr(BUMP_MAIN_START + 0x1000)));
  std::printf("%s %u %u\n", argv[1], r.out_bytes, r.in_bytes);
  return r.ok ? 0 : 1;
}
