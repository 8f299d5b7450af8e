/*
 * Checks how a package's delta sizes become a table of update steps, and how those steps move the
 * picture and bar on the panel. FakePackage supplies the sizes, progress_build_table fills the
 * table, and expect_ranges looks entries up by step. The display tests build the table first, then
 * write a status word to the fake unit store, from which progress_show_step finds its entry. Each
 * case runs through in_fresh_process because the table and the screen keep their state between
 * calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/package_info.h"
#include "agent/progress_display.h"
#include "agent/progress_table.h"
#include "agent/status_word.h"
#include "board/display/progress_screen.h"
#include "board/unitstore/unit_store.h"
#include "tests/display/display_test_support.h"
#include "tests/display/fake_unit_store.h"

namespace {

// A package description with the given delta sizes per ImageType (0: no component).
struct FakePackage {
  // The component pointers in info point into this array, so the package must outlive their use,
  // and a copied package would still point into the original.
  uint8_t entries[IMAGE_TYPE_COUNT][16] = {};
  PackageInfo info{};
  // The index in sizes is the ImageType, so the list must not be longer than IMAGE_TYPE_COUNT. {0,
  // 0, 0, 0, 0, 4096} fills in type 5 alone and leaves the other component pointers null.
  FakePackage(std::vector<uint32_t> sizes, bool external) {
    for (uint32_t t = 0; t < sizes.size(); t++) {
      if (sizes[t] == 0) continue;
      put_le32(entries[t], t);
      put_le32(entries[t] + 4, sizes[t]);
      info.component[t] = entries[t];
    }
    // No size is needed here: the pointer alone marks the component as present, and its entry
    // stays zero unless sizes reaches it.
    if (external) info.component[IT_EXTERNAL] = entries[IT_EXTERNAL];
  }
};

struct Range {
  uint32_t step, picture, number, start, end;
};

// A missing step ends this helper at once, so the ranges after it go unchecked, while the calling
// test continues. Mode 2 is expected of each entry.
void expect_ranges(const std::vector<Range>& want) {
  for (const Range& r : want) {
    SCOPED_TRACE(r.step);
    const ProgressStepEntry* e = progress_find_step(r.step);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->picture, r.picture);
    EXPECT_EQ(e->number, r.number);
    EXPECT_EQ(e->mode, 2u);
    EXPECT_EQ(e->start, r.start);
    EXPECT_EQ(e->end, r.end);
  }
}

TEST(ProgressTable, BootOnly) {
  in_fresh_process([] {
    // The only component takes the whole of both spans, 5 to 50 for verifying and 51 to 100 for
    // updating. Steps for absent components keep an entry with equal start and end, so they don't
    // move the bar.
    FakePackage pkg({0, 0, 0, 0, 0, 4096}, false);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);
    EXPECT_EQ(progress_square_count(), 2u);
    expect_ranges({{STEP_START, 0, 2, 0, 1},           {STEP_CHECK_VERSION, 0, 2, 2, 4},
                   {STEP_VERIFY_UA, 0, 2, 5, 5},        {STEP_VERIFY_DSP, 0, 2, 5, 5},
                   {STEP_VERIFY_BOOT, 0, 2, 5, 50},     {STEP_VERIFIED, 0, 2, 50, 50},
                   {STEP_UPDATE_RECOVERY, 1, 2, 51, 51}, {STEP_UPDATE_BOOT, 1, 2, 51, 100},
                   {STEP_UPDATE_UA, 1, 2, 100, 100},    {STEP_DONE, 1, 2, 100, 100}});
    EXPECT_EQ(progress_find_step(STEP_IDLE), nullptr);
    EXPECT_EQ(progress_build_table(nullptr), -1);
  });
}

TEST(ProgressTable, LargeDeltasAndExternal) {
  in_fresh_process([] {
    // The deltas are 100 MiB and 1 MiB. Rounded down, 95 x 100 / 101 gives 94 and 95 x 1 / 101
    // gives 0, so the small component gets an empty range and the large one ends at 99 rather than
    // 100.
    FakePackage pkg({0, 0, 100u << 20, 0, 0, 1u << 20}, true);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);
    EXPECT_EQ(progress_square_count(), 4u);
    // W = 95: share(2) = 94, share(5) = 0; W2 = 100: share(2) = 99, share(5) = 0.
    expect_ranges({{STEP_VERIFY_AMSS_FS, 0, 2, 5, 5},   {STEP_VERIFY_AMSS, 0, 2, 5, 99},
                   {STEP_VERIFY_BOOT, 0, 2, 99, 99},     {STEP_VERIFIED, 0, 2, 100, 100},
                   {STEP_UPDATE_RECOVERY, 1, 4, 0, 0},   {STEP_UPDATE_AMSS, 1, 4, 0, 99},
                   {STEP_UPDATE_BOOT, 1, 4, 99, 99},     {STEP_DONE, 1, 4, 100, 100}});
  });
  in_fresh_process([] {
    // With nothing but the external component there is no update family: the version check runs up
    // to 99 and STEP_DONE has no entry.
    FakePackage pkg({}, true);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);
    EXPECT_EQ(progress_square_count(), 3u);
    expect_ranges({{STEP_START, 0, 2, 0, 1}, {STEP_CHECK_VERSION, 0, 2, 2, 99}, {STEP_VERIFY_UA, 0, 2, 100, 100}});
    EXPECT_EQ(progress_find_step(STEP_DONE), nullptr);
  });
}

TEST(ProgressTable, FullTableRefusesMore) {
  in_fresh_process([] {
    FakePackage pkg({1, 1, 1, 1, 1, 1}, false);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);  // 16 entries
    // Eight more entries fill the table at 24. They all carry the same step, so duplicates take up
    // places of their own.
    const ProgressStepEntry e = {0x12300, 0, 2, 2, 0, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(progress_add_step(&e), 0);
    EXPECT_EQ(progress_add_step(&e), -1);
    EXPECT_EQ(progress_add_step(nullptr), -1);
  });
}

uint16_t bar_pixel(uint32_t x) { return sim_panel()->pixel(x, 620); }
// The slice's first pixel stands for the colour of the filled bar.
uint16_t blue() { return screen_image(IMG_BAR_FULL_SLICE)->pixels[0]; }

TEST(ProgressDisplay, StepsAndBarNeverBack) {
  in_fresh_process([] {
    display_board();
    FakePackage pkg({0, 0, 0, 0, 0, 4096}, false);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);
    // Gives the step the range from 20 to 40 percent, so progress within it is scaled to a fifth
    // of the bar.
    const ProgressStepEntry custom = {0x12300, 0, 2, 2, 20, 40};
    ASSERT_EQ(progress_add_step(&custom), 0);
    EXPECT_EQ(progress_screen_init(), 0);
    // The low byte plays no part in the lookup: 0x123F0 finds the entry for 0x12300.
    ASSERT_EQ(unit_store_write_update_status(0x123F0), 1);
    EXPECT_EQ(progress_show_step(), 0);
    double f = 0;
    ui_get_fraction(&f);
    EXPECT_DOUBLE_EQ(f, 0.20);
    EXPECT_EQ(progress_draw(50), 0);  // 20 + 20 x 50 / 100
    ui_get_fraction(&f);
    EXPECT_DOUBLE_EQ(f, 0.30);
    // The bar is 378 pixels wide and 378 x 0.30 = 113.4, cut to 113. The last blue pixel is
    // therefore at x 163 and x 164 must not be blue.
    const uint32_t filled = static_cast<uint32_t>(378 * 0.30);
    EXPECT_EQ(bar_pixel(51 + filled - 1), blue());
    EXPECT_NE(bar_pixel(51 + filled), blue());
    const uint32_t packets = sim_mddi()->video_packets();
    // 10 percent of this step means 22 overall, below the 30 already shown; 101 is out of range.
    // Both answer 0, so the packet count is what proves that nothing was drawn.
    EXPECT_EQ(progress_draw(10), 0);  // below the last value: nothing drawn
    EXPECT_EQ(progress_draw(101), 0);
    EXPECT_EQ(sim_mddi()->video_packets(), packets);
    ui_get_fraction(&f);
    EXPECT_DOUBLE_EQ(f, 0.30);

    // A step without an entry: -1 and the screen as it was.
    ASSERT_EQ(unit_store_write_update_status(STEP_IDLE | 0xF0), 1);
    EXPECT_EQ(progress_show_step(), -1);
    EXPECT_EQ(sim_mddi()->video_packets(), packets);
    fake_unit_store_fail(true);
    EXPECT_EQ(progress_show_step(), -1);
    fake_unit_store_fail(false);

    // Into the update family: picture 1, the bar from 51.
    ASSERT_EQ(unit_store_write_update_status(STEP_UPDATE_BOOT | 0xF0), 1);
    EXPECT_EQ(progress_show_step(), 0);
    uint32_t picture = 0;
    ui_get_picture(&picture);
    EXPECT_EQ(picture, 1u);
    ui_get_fraction(&f);
    EXPECT_DOUBLE_EQ(f, 0.51);
  });
}

TEST(ProgressDisplay, ErrorScreen) {
  in_fresh_process([] {
    display_board();
    FakePackage pkg({0, 0, 0, 0, 0, 4096}, false);
    ASSERT_EQ(progress_build_table(&pkg.info), 0);
    // Puts squares and a bar on the screen first, so the checks below show that the error screen
    // removes them.
    ASSERT_EQ(unit_store_write_update_status(STEP_VERIFY_BOOT | 0xF0), 1);
    ASSERT_EQ(progress_show_step(), 0);
    EXPECT_EQ(progress_error_screen(), 0);
    const ImageRecord* p2 = screen_image(IMG_PICTURE2);
    for (uint32_t y = 0; y < 400; y += 7)
      for (uint32_t x = 0; x < 480; x += 5) ASSERT_EQ(sim_panel()->pixel(x, 119 + y), p2->pixels[y * 480 + x]);
    for (uint32_t x = 0; x < 480; x++) {
      EXPECT_EQ(sim_panel()->pixel(x, 549), 0);  // no step squares
      EXPECT_EQ(bar_pixel(x), 0);                // no bar
    }
  });
  in_fresh_process([] {
    display_board();
    EXPECT_EQ(progress_error_screen(), 0);  // the screen was not up: brought up on picture 2
    uint32_t picture = 0;
    ui_get_picture(&picture);
    EXPECT_EQ(picture, 2u);
  });
}

}  // namespace
