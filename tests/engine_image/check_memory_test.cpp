// The RAM test over the allocator's free RAM: good RAM passes, RAM whose
// upper half mirrors the lower half is found cyclic.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/engine_addr.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "tests/engine_support/test_port.h"

namespace {

TEST(CheckMemory, GoodRamPasses) {
  engine_test::reset_port(0x10000);
  const engine_test::TestPort& p = engine_test::port();
  wdxG.error = 0;
  mal_create(p.ram_start, p.ram_size);
  EXPECT_EQ(check_memory(), 0u);
  // A passing test leaves its two marks in the first and last words of the allocator's free RAM.
  EXPECT_EQ(*eng_ptr<uint32_t>(mal_state.curr_start), 4321u);
  EXPECT_EQ(*eng_ptr<uint32_t>(mal_state.curr_finish - 4), 1234u);
}

TEST(CheckMemory, MirroredRamIsCyclic) {
  constexpr size_t half = 0x10000;
  const int fd = memfd_create("mirror", 0);
  ASSERT_GE(fd, 0);
  // A new memfd is empty, and touching a mapped page past its end raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, half), 0);
  // Reserves room for both halves in one piece, so that the fixed mappings below replace only this
  // range and lie side by side.
  void* area = mmap(nullptr, 2 * half, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto* lo = static_cast<uint8_t*>(mmap(area, half, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0));
  // Maps the same file pages a second time: a byte written at lo + x reads back at hi + x.
  auto* hi = static_cast<uint8_t*>(mmap(static_cast<uint8_t*>(area) + half, half, PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_FIXED, fd, 0));
  ASSERT_EQ(hi, lo + half);
  engine_test::reset_port(0x10000);
  bus_region_register(lo, 2 * half);
  wdxG.error = 0;
  mal_create(eng_addr(lo), 2 * half);
  EXPECT_EQ(check_memory(), ENGINE_ERR_RAM_TEST);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_RAM_TEST);
  EXPECT_EQ(engine_test::port().traced("Vandrel: RAM seems to be cyclic"), 1u);
  // One unmap covers both halves, as together they fill the reserved area.
  munmap(area, 2 * half);
  close(fd);
}

}  // namespace
