#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/platform/bump_alloc.h"
#include "board/platform/memory_map.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_memory.h"

namespace {

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The windows are mapped at their handset addresses, so pointers are bus
// addresses here.
class BumpWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_bus_reset();
    sim_memory_init();
  }
};

TEST_F(BumpWindowTest, BlocksAre32ByteAlignedAndTakeTheirSizeRoundedUp) {
  BumpWindow w{BUMP_MAIN_START, BUMP_MAIN_LIMIT};
  struct Case {
    uint32_t size;
    uint32_t want;  // address handed out
  };
  // Each block starts where the previous one's rounded size ended.
  const Case cases[] = {{1, 0x05800000}, {1, 0x05800020}, {31, 0x05800040}, {32, 0x05800060},
                        {33, 0x05800080}, {0, 0x058000C0}, {64, 0x058000C0}, {100, 0x05800100},
                        {1, 0x05800180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(addr(bump_window_alloc(&w, c.size)), c.want);
  }
  EXPECT_EQ(w.end, 0x058001A0u);
}

TEST_F(BumpWindowTest, ZeroesExactlyTheRequestedBytes) {
  BumpWindow w{BUMP_HIGH_START, BUMP_HIGH_LIMIT};
  auto* ram = reinterpret_cast<uint8_t*>(uintptr_t{BUMP_HIGH_START});
  std::memset(ram, 0xAA, 64);
  auto* block = static_cast<uint8_t*>(bump_window_alloc(&w, 40));
  ASSERT_EQ(block, ram);
  for (int i = 0; i < 40; i++) EXPECT_EQ(block[i], 0) << i;
  for (int i = 40; i < 64; i++) EXPECT_EQ(block[i], 0xAA) << i;  // rounding slack left as it was
}

TEST_F(BumpWindowTest, ExhaustionRefusesWithoutMovingTheEnd) {
  BumpWindow w{BUMP_MAIN_LIMIT - 96, BUMP_MAIN_LIMIT};
  EXPECT_EQ(bump_window_alloc(&w, 97), nullptr);  // would pass the limit
  EXPECT_EQ(w.end, BUMP_MAIN_LIMIT - 96);
  EXPECT_EQ(addr(bump_window_alloc(&w, 60)), BUMP_MAIN_LIMIT - 96);  // a smaller one still fits
  EXPECT_EQ(addr(bump_window_alloc(&w, 32)), BUMP_MAIN_LIMIT - 32);  // ends exactly at the limit
  EXPECT_EQ(w.end, BUMP_MAIN_LIMIT);
  EXPECT_EQ(bump_window_alloc(&w, 1), nullptr);
  EXPECT_EQ(addr(bump_window_alloc(&w, 0)), BUMP_MAIN_LIMIT);  // empty block at the limit
  EXPECT_EQ(w.end, BUMP_MAIN_LIMIT);
}

TEST_F(BumpWindowTest, ASizeThatWouldCarryPast32BitsIsRefused) {
  // A 32-bit sum of end + size + 31 would wrap to just above the end and be
  // accepted; the end must not move.
  struct Case {
    uint32_t end;
    uint32_t size;
  };
  for (const Case c : {Case{0x40000000, 0xFFFFFFFF}, Case{0x40000000, 0xC0000000}, Case{0x05800000, 0xFFFFFFE1}}) {
    BumpWindow w{c.end, 0xFFFFFFE0};
    EXPECT_EQ(bump_window_alloc(&w, c.size), nullptr) << std::hex << c.end << " " << c.size;
    EXPECT_EQ(w.end, c.end);
  }
}

// The system's two windows start where the memory map puts them and are
// independent; a fresh boot gives fresh windows.
void entry_two_windows() {
  const void* a = bump_alloc(1);
  const void* b = bump_alloc(1);
  const void* h = bump_alloc_high(100);
  const void* h2 = bump_alloc_high(0);
  bump_free(const_cast<void*>(a));  // never reclaims
  const void* c = bump_alloc(1);
  char line[96];
  std::snprintf(line, sizeof line, "%08x %08x %08x %08x %08x", addr(a), addr(b), addr(h), addr(h2), addr(c));
  sim_report("blocks", line);
}

TEST(BumpAlloc, MainAndHighWindowsFromAFreshBoot) {
  SimBootOptions options;
  options.entry = entry_two_windows;
  const SimBootResult r = sim_boot_once(options);
  EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
  EXPECT_EQ(r.report, "blocks=05800000 05800020 40000000 40000080 05800040\n");
}

}  // namespace
