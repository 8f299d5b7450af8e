// Flash operations and modeled device time of the unit store on "kv": per
// unit write (buffered, no flash) and per commit, for small and large units
// and growing stores.
#include <cstdio>
#include <vector>

#include "board/unitstore/unit_store.h"
#include "tests/support/kv_fixture.h"
#include "tests/support/nand_fixture.h"

namespace {

struct Sample {
  SimNandStats s;
};

SimNandStats now() { return nand_fixture_flash().boot_stats(); }

// Passing n = 1 prints the total of the interval, while a larger n gives the mean: 40 programs
// over 20 rounds print as 2.0. With n = 0 every figure is zero.
void print(const char* what, const SimNandStats& a, const SimNandStats& b, uint32_t n) {
  const double k = n ? 1.0 / n : 0.0;
  std::printf("  %-34s programs %7.1f erases %5.2f page_reads %7.1f device %8.3f ms\n", what,
              (b.programs - a.programs) * k, (b.erases - a.erases) * k, (b.page_reads - a.page_reads) * k,
              (b.device_ns - a.device_ns) * k / 1e6);
}

}  // namespace

int main() {
  std::printf("unit store on kv (8 blocks of 128 KiB), per operation:\n");
  for (uint32_t size : {4u, 64u, 2000u, 16000u}) {
    for (uint32_t units : {4u, 24u}) {
      kv_fixture_new_chip();
      if (kv_fixture_format() != 0) return 1;
      kv_fixture_boot();
      if (!unit_store_open()) return 1;
      // A store of `units` units of `size` bytes, committed.
      for (uint32_t i = 0; i < units; i++) {
        const auto v = kv_bytes(size, i);
        if (!unit_store_write(i, v.data(), size)) return 1;
      }
      if (!unit_store_commit()) return 1;
      std::printf(" %u units of %u bytes:\n", units, size);
      const uint32_t rounds = 20;
      SimNandStats a = now();
      // With 4 units the 20 rounds rewrite each unit five times; with 24 they touch units 0 to 19
      // once and leave the last four alone.
      for (uint32_t r = 0; r < rounds; r++) {
        const auto v = kv_bytes(size, 100 + r);
        unit_store_write(r % units, v.data(), size);
      }
      SimNandStats b = now();
      print("write (same size)", a, b, rounds);
      if (!unit_store_commit()) return 1;
      SimNandStats c = now();
      // One commit covers all 20 writes, so its cost is printed whole and not per write.
      print("commit after those writes", b, c, 1);
      for (uint32_t r = 0; r < rounds; r++) {
        const auto v = kv_bytes(size, 200 + r);
        // Here every write has its own commit, in contrast to the batch above.
        if (!unit_store_write(r % units, v.data(), size) || !unit_store_commit()) return 1;
      }
      SimNandStats d = now();
      print("write and commit", c, d, rounds);
      for (uint32_t r = 0; r < rounds; r++) {
        // The requested size grows by 4 bytes a round: for 4-byte units it runs from 8 to 84, so
        // no round asks for the original size.
        const auto v = kv_bytes(size + 4 + r * 4, 300 + r);
        if (!unit_store_write(r % units, v.data(), v.size()) || !unit_store_commit()) return 1;
      }
      SimNandStats e = now();
      print("resize and commit", d, e, rounds);
      kv_fixture_boot();
      // Taken after the boot, so that only the work of opening the store is counted.
      SimNandStats f = now();
      if (!unit_store_open()) return 1;
      print("open", f, now(), 1);
    }
  }
  return 0;
}
