/*
 * Maps the handset's RAM windows at their own addresses and registers each as a bus region. The
 * bus must be reset before each call, or the windows would be registered twice; the mappings
 * themselves stay for the life of the process.
 */
#include "sim/core/sim_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "board/platform/memory_map.h"
#include "sim/core/sim_bus.h"

namespace {

struct Window {
  uint32_t base;
  uint32_t size;
  const char* name;
  bool mapped;
};

Window g_windows[] = {
    {BOOT_LOADER_AREA_BASE, BOOT_LOADER_AREA_SIZE, "boot loader area", false},
    {DMA_SECTION_BASE, DMA_SECTION_SIZE, "dma section", false},
    {BUMP_MAIN_START, BUMP_MAIN_LIMIT - BUMP_MAIN_START, "main bump window", false},
    {BUMP_HIGH_START, BUMP_HIGH_LIMIT - BUMP_HIGH_START, "high bump window", false},
};

void map_window(Window& w) {
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(w.base));
  if (w.mapped) {
    // Fresh zero pages: drop the old ones.
    if (mmap(want, w.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0) != want)
      sim_fail("remap of %s failed: %s", w.name, strerror(errno));
    return;
  }
  // MAP_FIXED_NOREPLACE refuses a range already in use, where MAP_FIXED would silently replace the
  // host's own mapping. A kernel that does not know the flag may choose another address, hence the
  // comparison with `want`.
  void* got = mmap(want, w.size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got != want) sim_fail("cannot map %s at 0x%08x: %s", w.name, w.base, strerror(errno));
  w.mapped = true;
}

}  // namespace

void sim_memory_init() {
  for (Window& w : g_windows) {
    map_window(w);
    sim_bus_add_region(w.base, reinterpret_cast<void*>(static_cast<uintptr_t>(w.base)), w.size, w.name);
  }
}
