/*
 * Checks how a phase of work, given as a start, an end and a total of units, becomes the rising
 * percentages the port receives. A test sets a range, steps to an item and reports percentages of
 * that item, then compares the values recorded by the port. The last reported value lives in the
 * record and decides what is sent next, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/installer/progress.h"
#include "tests/engine_support/test_port.h"

using engine_test::port;

namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::reset_port(0x1000);
    progress_reset(&r);
  }
  ProgressRecordState r{};
};

TEST_F(ProgressTest, SetRangeReportsOnlyARisingStart) {
  // A start equal to a nonzero last value is silent, while a start of 0 is reported even though
  // last is already 0.
  struct Case {
    uint32_t last_before, from;
    bool reported;
  } cases[] = {{5, 5, false}, {3, 5, true}, {0, 0, true}, {0, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    progress_reset(&r);
    r.last = c.last_before;
    port().progress.clear();
    ASSERT_EQ(progress_set_range(&r, c.from, 20, 1000), ENGINE_OK);
    EXPECT_EQ(port().progress.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(r.last, c.from);
    EXPECT_EQ(r.to, 20u);
  }
}

TEST_F(ProgressTest, OutOfOrderRangesAreRefusedAndKeepThePhase) {
  ASSERT_EQ(progress_set_range(&r, 20, 60, 100), ENGINE_OK);
  r.last = 30;
  const ProgressRecordState before = r;
  // The first pair starts above 100, the second starts below the last value of 30, and the third
  // ends above 100.
  const uint32_t bad[][2] = {{101, 101}, {25, 60}, {40, 101}};
  for (auto& b : bad) {
    EXPECT_EQ(progress_set_range(&r, b[0], b[1], 5), ENGINE_ERR_PROGRESS_RANGE);
    EXPECT_EQ(0, memcmp(&r, &before, sizeof r));
  }
  // In decimal the line reads 20, 60, 0, 0, 100, 30, 25, 60: the kept phase and its last value,
  // then the refused pair. Only the second pair matches it.
  EXPECT_EQ(port().traced("VN Error - 800100a3 - (Internal) 0x14 0x3c 0x0 0x0 0x64 0x1e 0x19 0x3c\n"), 1u);
}

TEST_F(ProgressTest, ReportsScaleRiseAndClamp) {
  ASSERT_EQ(progress_set_range(&r, 20, 100, 1000), ENGINE_OK);
  port().progress.clear();
  progress_step(&r, 500);  // first item: 500 units
  // At 50 percent a is 250, which gives 20 + 80 * 2 / 10 = 36. The 40 after it gives 36 again and
  // is not repeated.
  for (uint32_t p : {0u, 10u, 10u, 50u, 40u, 100u}) progress_report(&r, p);
  progress_step(&r, 500);  // second item; the first counts as done
  progress_report(&r, 100);
  progress_report(&r, 200);  // beyond the phase: clamped to its end
  // a = 5p + done; value = 20 + 80 * (a / 100) / 10
  EXPECT_EQ(port().progress, (std::vector<uint32_t>{28, 36, 60, 100}));
  EXPECT_EQ(r.last, 100u);
}

TEST_F(ProgressTest, SmallPhasesJumpToTheirEndAndZeroTotalsReportNothing) {
  ASSERT_EQ(progress_set_range(&r, 20, 100, 50), ENGINE_OK);
  port().progress.clear();
  progress_report(&r, 0);
  EXPECT_EQ(port().progress, (std::vector<uint32_t>{100}));

  // Without the reset, last would still be 100 and a range starting at 0 would be refused.
  progress_reset(&r);
  ASSERT_EQ(progress_set_range(&r, 0, 100, 0), ENGINE_OK);
  port().progress.clear();
  progress_step(&r, 10);
  progress_report(&r, 100);
  EXPECT_TRUE(port().progress.empty());
}

}  // namespace
