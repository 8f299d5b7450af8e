/*
 * Checks two allocators that hand out memory from both ends of one range: the mal functions on the
 * global mal_state, and the region functions on a RegionAllocator the caller passes. The low end
 * grows up and the high end grows down in steps of 4 bytes, and a request that would make them
 * cross returns 0. Memory is given back by moving an end to a position saved earlier with a
 * zero-size request, not block by block. A failed mal request also sets wdxG.error and writes a
 * trace through the port, so the fixture resets both before each test.
 */
#include <gtest/gtest.h>

#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_layer.h"
#include "tests/engine_support/test_port.h"

using engine_test::port;

namespace {

class MalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::reset_port(0x10000);
    wdxG = ImageUpdateState{};
  }
};

TEST_F(MalTest, UnalignedBaseAlignsInwardAndSizesRoundUp) {
  mal_create(0x1002, 0x100);  // end 0x1102 aligns down to 0x1100
  EXPECT_EQ(mal_state.start, 0x1004u);
  EXPECT_EQ(mal_state.finish, 0x1100u);
  EXPECT_EQ(mal_allocate(10), 0x1004u);
  EXPECT_EQ(mal_state.curr_start, 0x1010u);  // 10 bytes took 12
  // The high end also rounds 10 up to 12, so the block starts at 0x1100 - 0xC = 0x10F4.
  EXPECT_EQ(mal_allocate_from_end(10), 0x10F4u);

  RegionAllocator r{};
  // The region aligns the same way: start 0x2001 goes up to 0x2004, and end 0x2041 goes down to
  // 0x2040.
  region_init(&r, 0x2001, 0x40);
  EXPECT_EQ(r.start, 0x2004u);
  EXPECT_EQ(r.finish, 0x2040u);
  EXPECT_EQ(region_allocate(&r, 1), 0x2004u);
  EXPECT_EQ(r.curr_start, 0x2008u);
}

TEST_F(MalTest, ZeroRequestsSavePositions) {
  mal_create(0x1000, 0x100);
  mal_allocate(8);
  mal_allocate_from_end(8);
  // The answer is the next free address at the low end, 0x1000 + 8. At the high end it is the
  // start of the last block taken, 0x1100 - 8.
  EXPECT_EQ(mal_allocate(0), 0x1008u);
  EXPECT_EQ(mal_allocate_from_end(0), 0x10F8u);
  EXPECT_EQ(mal_state.curr_start, 0x1008u);
  EXPECT_EQ(mal_state.curr_finish, 0x10F8u);
  EXPECT_EQ(wdxG.error, ENGINE_OK);
}

TEST_F(MalTest, ExactFillThenBothEndsRefuse) {
  mal_create(0x1000, 0x100);
  EXPECT_EQ(mal_allocate(0x80), 0x1000u);
  EXPECT_EQ(mal_allocate_from_end(0x80), 0x1080u);
  // Equal positions mean a full arena, which is a valid state; only the next nonzero request
  // fails.
  EXPECT_EQ(mal_state.curr_start, mal_state.curr_finish);
  EXPECT_EQ(mal_allocate(4), 0u);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_NO_MEMORY);
  EXPECT_EQ(port().traced("Vandrel: Not enough memory\n"), 1u);  // written with the trace switch off
  EXPECT_EQ(mal_allocate_from_end(4), 0u);
  EXPECT_EQ(port().traced("Vandrel: Not enough memory [0x8000001e]"), 1u);
  // A refused request must leave both positions where they were.
  EXPECT_EQ(mal_state.curr_start, 0x1080u);
  EXPECT_EQ(mal_state.curr_finish, 0x1080u);

  RegionAllocator r{};
  region_init(&r, 0x1000, 0x10);
  EXPECT_EQ(region_allocate(&r, 0x10), 0x1000u);
  EXPECT_EQ(region_allocate(&r, 4), 0u);
  EXPECT_EQ(region_allocate_from_end(&r, 4), 0u);
  // The trace prints positions in decimal: 4112 is 0x1010, the end of the 16-byte region.
  EXPECT_EQ(port().traced("Allocation error:\r\nCurrent start: 4112\r\nCurrent finish: 4112\r\nRequested size: 4"), 1u);
  EXPECT_EQ(port().traced("Allocation error-\r\n"), 1u);
  EXPECT_EQ(r.curr_start, 0x1010u);
}

// A size near 2^32 must fail, not wrap the position past the other end.
TEST_F(MalTest, HugeSizesDoNotWrap) {
  // The first two sizes wrap to 0 when rounded up to 4 and could pass for a zero request.
  // 0xFFFFFFFC survives the rounding, but added to 0x10000000 it wraps to 0x0FFFFFFC, below the
  // finish. 0x80000000 wraps only when subtracted from the high end.
  const uint32_t sizes[] = {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFF000u, 0x80000000u};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    mal_create(0x10000000, 0x1000);
    // The error word keeps its first value, so without this reset a later round would pass on the
    // error of an earlier one.
    wdxG.error = ENGINE_OK;
    EXPECT_EQ(mal_allocate(size), 0u);
    EXPECT_EQ(mal_allocate_from_end(size), 0u);
    EXPECT_EQ(mal_state.curr_start, 0x10000000u);
    EXPECT_EQ(mal_state.curr_finish, 0x10001000u);
    EXPECT_EQ(wdxG.error, ENGINE_ERR_NO_MEMORY);

    RegionAllocator r{};
    region_init(&r, 0x10000000, 0x1000);
    EXPECT_EQ(region_allocate(&r, size), 0u);
    EXPECT_EQ(region_allocate_from_end(&r, size), 0u);
    EXPECT_EQ(r.curr_start, 0x10000000u);
    EXPECT_EQ(r.curr_finish, 0x10001000u);
  }
}

TEST_F(MalTest, ErrorWordKeepsFirstFailure) {
  mal_create(0x1000, 0x10);
  wdxG.error = ENGINE_ERR_DELTA_SIG;
  EXPECT_EQ(mal_allocate(0x100), 0u);
  EXPECT_EQ(mal_allocate_from_end(0x100), 0u);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_DELTA_SIG);
}

TEST_F(MalTest, SubRegionServesFirstAndIsAbandonedAfterOverflow) {
  mal_create(0x1000, 0x1000);
  // The sub-region has 32 bytes. After the first 16 are taken, a request for 20 does not fit and
  // goes to the main arena, and later requests stay there even if they are small enough.
  mal_set_sub_region(0x8000, 0x20);
  EXPECT_EQ(mal_allocate_sub(0x10), 0x8000u);
  EXPECT_EQ(mal_allocate_sub(0x14), 0x1000u);  // does not fit: main arena
  EXPECT_EQ(mal_allocate_sub(4), 0x1014u);     // would have fitted, but the sub-region is spent
  // Setting zeros switches the sub-region off, so the next request continues in the main arena at
  // 0x1014 + 4.
  mal_set_sub_region(0, 0);
  EXPECT_EQ(mal_state.subregion_start, 0u);
  EXPECT_EQ(mal_allocate_sub(4), 0x1018u);
}

TEST_F(MalTest, ReleasesRefuseTheWrongSideOfTheOtherEnd) {
  mal_create(0x1000, 0x100);
  // The positions are saved before the blocks are taken: low is 0x1000 and high is 0x1100.
  // Afterwards the free gap runs from 0x1040 to 0x10C0.
  uint32_t low = mal_allocate(0);
  mal_allocate(0x40);
  uint32_t high = mal_allocate_from_end(0);
  mal_allocate_from_end(0x40);

  EXPECT_EQ(mal_set_free_start(0x10C8), 0u);  // above curr_finish
  EXPECT_EQ(mal_state.curr_start, 0x1040u);
  // Tracing is switched on so that the missing line proves the refused release ended without doing
  // anything.
  wdxG.flags = IUF_TRACE_ALLOCATOR;
  mal_free_start(0x10C8);
  EXPECT_EQ(port().traced("mal_free_start"), 0u);
  mal_set_free_finish(0x1000);  // below curr_start
  EXPECT_EQ(mal_state.curr_finish, 0x10C0u);

  EXPECT_EQ(mal_set_free_start(low + 1), 1u);  // aligned up
  EXPECT_EQ(mal_state.curr_start, 0x1004u);
  mal_set_free_finish(high);
  EXPECT_EQ(mal_state.curr_finish, 0x1100u);
  // The trace shows bytes in use before the release takes effect: 0x1100 - 0x10C0 = 0x40 at the
  // high end, and 4 at the low end.
  EXPECT_EQ(port().traced("Vandrel: mal_set_free_finish curr_finish 0x00000040 curr_start 0x00000004 pos 0x00001100\n"), 1u);

  RegionAllocator r{};
  region_init(&r, 0x1000, 0x100);
  region_allocate(&r, 0x20);
  EXPECT_EQ(region_release_start(&r, 0x1200), 0u);
  EXPECT_EQ(region_release_start(&r, 0x1000), 1u);
  region_allocate(&r, 0x20);
  region_release_end(&r, 0x1010);  // below curr_start: no change
  EXPECT_EQ(r.curr_finish, 0x1100u);
}

TEST_F(MalTest, TraceLinesPrintBytesInUse) {
  // The flag has to be set before mal_create, or that call's own line would be missing.
  wdxG.flags = IUF_TRACE_ALLOCATOR;
  mal_create(0x1000, 0x100);
  mal_allocate(6);
  mal_allocate_from_end(5);
  mal_free_all();
  const std::string t = port().trace_text();
  EXPECT_NE(t.find("Vandrel: mal_create size 0x00000100 memory_position 0x00001000\n"), std::string::npos);
  // The size is printed after rounding, 6 becoming 8, while the in-use counts are those from
  // before the allocation.
  EXPECT_NE(t.find("Vandrel: mal_allocate size 0x00000008 curr_start 0x00000000 curr_finish 0x00000000\n"),
            std::string::npos);
  EXPECT_NE(t.find("Vandrel: mal_allocate_from_end. request size 0x00000005 size 0x00000008 curr_start 0x00000008 "
                   "curr_finish 0x00000000\n"),
            std::string::npos);
  EXPECT_NE(t.find("Vandrel: mal_free_all curr_start 0x00000008 curr_finish 0x00000008\n"), std::string::npos);
  EXPECT_EQ(mal_state.curr_start, mal_state.start);
  EXPECT_EQ(mal_state.curr_finish, mal_state.finish);
}

TEST_F(MalTest, TakeBlockAnswersZeroEvenWhenNothingWasTaken) {
  // region_take_block gets no allocator argument and works on this global one, so the test has to
  // set it up first.
  region_init(&QDPIGlobalResources::mal, 0x1000, 0x20);
  uint32_t rec[3] = {9, 9, 9};
  // The block comes from the high end: 0x1020 - 0x10 = 0x1010.
  EXPECT_EQ(region_take_block(rec, 2, 0x10), 0u);
  EXPECT_EQ(rec[2], 0x1010u);
  // 0x40 bytes do not fit, yet the return value is the same as for a success. A caller has to look
  // at rec[2], which is 0 when nothing was taken; the first two words are filled in either way.
  EXPECT_EQ(region_take_block(rec, 3, 0x40), 0u);
  EXPECT_EQ(rec[0], 3u);
  EXPECT_EQ(rec[1], 0x40u);
  EXPECT_EQ(rec[2], 0u);
}

}  // namespace
