/*
 * Routes register accesses to the device whose address range holds them, and translates between
 * bus addresses and host pointers through a table of RAM regions. Devices, regions and boot loader
 * routines are registered for a boot and dropped together by sim_bus_reset, so they must be
 * registered again after it. A lookup that finds nothing stops the run through sim_fail, except
 * for register accesses in lenient mode.
 */
#include "sim/core/sim_bus.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "board/platform/host/host_bus.h"

namespace {

struct Mapping {
  uint32_t base;
  uint32_t size;
  std::unique_ptr<SimDevice> device;
  std::string name;
};

struct Region {
  uint32_t bus_base;
  uint8_t* host;
  uint32_t size;
  std::string name;
};

std::vector<Mapping>& mappings() { static std::vector<Mapping> m; return m; }
std::vector<Region>& regions() { static std::vector<Region> r; return r; }
std::map<uint32_t, SimBootLoaderFn>& boot_loader_fns() { static std::map<uint32_t, SimBootLoaderFn> f; return f; }
bool g_lenient = false;

// Comparing addr - base with the size avoids computing base + size, which could wrap at the top of
// the 32-bit space.
Mapping* find_mapping(uint32_t addr) {
  for (auto& m : mappings())
    if (addr >= m.base && addr - m.base < m.size) return &m;
  return nullptr;
}

// Next free bus address for host blocks registered without a fixed place:
// above the image, below the DMA section, as static data would lie.
uint32_t g_next_static_bus = 0x01700000;

}  // namespace

void sim_fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "sim: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
  std::fflush(stderr);
  std::abort();
}

void sim_bus_map(uint32_t base, uint32_t size, std::unique_ptr<SimDevice> device, std::string name) {
  // Ranges are half open, so neighbours may touch: 4 bytes at 0xB8000108 and a device at
  // 0xB800010C do not overlap.
  for (auto& m : mappings())
    if (base < m.base + m.size && m.base < base + size)
      sim_fail("device %s at 0x%08x overlaps %s", name.c_str(), base, m.name.c_str());
  mappings().push_back({base, size, std::move(device), std::move(name)});
}

SimDevice* sim_bus_device_at(uint32_t addr) {
  Mapping* m = find_mapping(addr);
  return m ? m->device.get() : nullptr;
}

void sim_bus_add_region(uint32_t bus_base, void* host, uint32_t size, std::string name) {
  regions().push_back({bus_base, static_cast<uint8_t*>(host), size, std::move(name)});
}

// Destroys the devices, so pointers got from sim_bus_device_at end here. The lenient setting is
// kept, and so can be chosen before a boot.
void sim_bus_reset() {
  mappings().clear();
  regions().clear();
  boot_loader_fns().clear();
  g_next_static_bus = 0x01700000;
}

void sim_bus_set_lenient(bool lenient) { g_lenient = lenient; }

void sim_boot_loader_register(uint32_t fn_addr, SimBootLoaderFn fn) { boot_loader_fns()[fn_addr] = fn; }

extern "C" uint32_t sim_bus_read(uint32_t addr, unsigned bytes) {
  Mapping* m = find_mapping(addr);
  if (!m) {
    if (g_lenient) return 0;
    sim_fail("read%u of unmapped register 0x%08x", bytes * 8, addr);
  }
  return m->device->read(addr - m->base, bytes);
}

extern "C" void sim_bus_write(uint32_t addr, uint32_t value, unsigned bytes) {
  Mapping* m = find_mapping(addr);
  if (!m) {
    if (g_lenient) return;
    sim_fail("write%u of 0x%08x to unmapped register 0x%08x", bytes * 8, value, addr);
  }
  m->device->write(addr - m->base, value, bytes);
}

extern "C" uint32_t sim_bus_addr_of(const void* ptr) {
  const auto* p = static_cast<const uint8_t*>(ptr);
  // The end pointer of a region is not accepted here, unlike its end address in sim_bus_ptr_of.
  for (auto& r : regions())
    if (p >= r.host && p < r.host + r.size) return r.bus_base + static_cast<uint32_t>(p - r.host);
  sim_fail("bus_addr of %p: not in a device-visible RAM region", ptr);
}

extern "C" void* sim_bus_ptr_of(uint32_t addr) {
  // Every region is searched for the address itself before any end is considered, so where one
  // region ends and another starts, the one starting there wins.
  for (auto& r : regions())
    if (addr >= r.bus_base && addr - r.bus_base < r.size) return r.host + (addr - r.bus_base);
  // One past a region's end is a valid pointer too (an empty block at a
  // window's limit), as long as nothing is accessed there.
  for (auto& r : regions())
    if (addr - r.bus_base == r.size) return r.host + r.size;
  sim_fail("bus_ptr of 0x%08x: not in a RAM region", addr);
}

// A block lying wholly inside a known region keeps its address, so registering it twice changes
// nothing.
extern "C" void sim_bus_region_register(void* ptr, uint32_t size) {
  const auto* p = static_cast<const uint8_t*>(ptr);
  for (auto& r : regions())
    if (p >= r.host && p + size <= r.host + r.size) return;  // already visible
  const uint32_t base = g_next_static_bus;
  // Rounds up to whole 4 KiB steps: a size of 0x1234 moves the next address on by 0x2000.
  g_next_static_bus += (size + 0xFFF) & ~0xFFFu;
  if (g_next_static_bus > 0x01900000) sim_fail("static device-visible blocks exceed the image area");
  sim_bus_add_region(base, ptr, size, "static");
}

extern "C" uint32_t sim_boot_loader_call(uint32_t fn_addr, const uint32_t* args, unsigned count) {
  auto it = boot_loader_fns().find(fn_addr);
  if (it == boot_loader_fns().end()) sim_fail("call into the boot loader at 0x%08x: nothing there", fn_addr);
  return it->second(args, count);
}
