/*
 * Checks the progress screen pixel by pixel on the simulated panel: the bar, the row of step
 * squares and the pictures. Each test brings the board up, calls ui_init and then the setters, and
 * compares the panel with the screen images or with black. Refused values must leave the stored
 * state alone. The last test covers setters called while the panel doesn't answer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "board/display/display.h"
#include "board/display/progress_screen.h"
#include "board/display/screen_images.h"
#include "tests/display/display_test_support.h"

namespace {

constexpr uint32_t kBarY = 620;  // a row through the bar (rows 609..638)
// Both ends belong to the bar, so it is 428 - 51 + 1 = 378 pixels wide.
constexpr uint32_t kBarLeft = 51, kBarRight = 428;

uint16_t at(uint32_t x, uint32_t y) { return sim_panel()->pixel(x, y); }
uint16_t colour_of(uint32_t entry) { return screen_image(entry)->pixels[0]; }

// The picture's rows on the panel equal its bitmap.
bool picture_shown(uint32_t picture) {
  const ImageRecord* r = screen_image(picture);
  for (uint32_t y = 0; y < r->height; y++)
    for (uint32_t x = 0; x < r->width; x++)
      if (at(x, 119 + y) != r->pixels[y * r->width + x]) return false;
  return true;
}

// x1 and y1 are exclusive, which is why callers pass kBarRight + 1 and 639 for a bar ending at 428
// and row 638.
bool area_black(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  for (uint32_t y = y0; y < y1; y++)
    for (uint32_t x = x0; x < x1; x++)
      if (at(x, y) != 0) return false;
  return true;
}

TEST(ProgressScreen, BarAtFractions) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(ui_init(0, UI_MODE_BAR, 0.0, 0, 0), 0);
    const uint16_t grey = colour_of(IMG_BAR_EMPTY_SLICE), blue = colour_of(IMG_BAR_FULL_SLICE);
    // If the two colours were equal, the probes below could not tell a full bar from an empty one.
    ASSERT_NE(grey, blue);
    struct Probe {
      uint32_t x;
      bool blue;
    };
    // Half of 378 is 189, so at 0.5 the offsets 0 to 188 are blue and offset 189 is the first grey
    // one. The last probes at 1.0 make sure the fill reaches the right edge.
    const struct {
      double fraction;
      std::vector<Probe> probes;
    } cases[] = {
        {0.0, {{kBarLeft, false}, {240, false}, {kBarRight, false}}},
        {0.5, {{kBarLeft, true}, {kBarLeft + 188, true}, {kBarLeft + 189, false}, {kBarRight, false}}},
        {1.0, {{kBarLeft, true}, {240, true}, {kBarRight - 4, true}, {kBarRight, true}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fraction);
      EXPECT_EQ(ui_set_fraction(c.fraction), 0);
      for (const Probe& p : c.probes) EXPECT_EQ(at(p.x, kBarY), p.blue ? blue : grey) << "x " << p.x;
      EXPECT_EQ(at(kBarLeft - 1, kBarY), 0);
      EXPECT_EQ(at(kBarRight + 1, kBarY), 0);
    }
    EXPECT_EQ(ui_set_mode(UI_MODE_NO_BAR), 0);
    EXPECT_TRUE(area_black(kBarLeft, 609, kBarRight + 1, 639));  // mode 0: black whatever the fraction
    // NaN compares false with everything, so a plain test for below 0 or above 1 would let it
    // through. The fraction must stay at 1.0, the last value the loop above set.
    for (double bad : {-0.1, 1.1, std::nan("")}) {
      EXPECT_EQ(ui_set_fraction(bad), -1);
      double f = 0;
      ui_get_fraction(&f);
      EXPECT_EQ(f, 1.0);
    }
    EXPECT_EQ(ui_set_mode(1), -1);
  });
}

TEST(ProgressScreen, StepSquares) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(ui_init(1, UI_MODE_BAR, 0.0, 3, 6), 0);
    const uint16_t done = colour_of(IMG_STEP_DONE);
    // Squares are 32 wide and 40 apart. Six of them with five gaps of 8 take 232 pixels, which
    // leaves 124 on either side of a 480 pixel row.
    const uint32_t xs[6] = {124, 164, 204, 244, 284, 324};
    for (uint32_t i = 0; i < 6; i++) {
      const ImageRecord* want = screen_image(i < 3 ? IMG_STEP_DONE : IMG_STEP_TODO);
      for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 32; x++) ASSERT_EQ(at(xs[i] + x, 533 + y), want->pixels[y * 32 + x]) << i;
    }
    EXPECT_EQ(at(160, 549), 0);  // between squares
    // There are six squares, so 7 is refused while 6, the full row, is accepted.
    EXPECT_EQ(ui_set_step(7), -1);
    EXPECT_EQ(ui_set_step(6), 0);
    for (uint32_t x : xs) EXPECT_EQ(at(x + 16, 549), done);
    EXPECT_EQ(ui_set_step(0), 0);  // step 0: no row at all
    EXPECT_TRUE(area_black(0, 533, 480, 565));
  });
}

TEST(ProgressScreen, Pictures) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(ui_init(0, UI_MODE_NO_BAR, 0.0, 0, 0), 0);
    for (uint32_t p = 0; p < 3; p++) {
      EXPECT_EQ(ui_set_picture(p), 0);
      EXPECT_TRUE(picture_shown(p)) << p;
      // The picture covers rows 119 to 518; everything above and below must be black.
      EXPECT_TRUE(area_black(0, 0, 480, 119));
      EXPECT_TRUE(area_black(0, 519, 480, 854));
    }
    // Picture 2 is still up, so this also shows that the helper can tell pictures apart.
    EXPECT_FALSE(picture_shown(0));
    // 3 is accepted and shows an empty screen; 4 is the first value refused.
    EXPECT_EQ(ui_set_picture(3), 0);
    EXPECT_TRUE(area_black(0, 0, 480, 854));
    EXPECT_EQ(ui_set_picture(4), -1);
    // Starts at a value that is no picture, so the check fails if the getter doesn't write.
    uint32_t p = 9;
    EXPECT_EQ(ui_get_picture(&p), 0);
    EXPECT_EQ(p, 3u);
  });
}

// Setters while the display is down store their values; the frame owed is
// drawn in full once the display comes up.
TEST(ProgressScreen, DisplayDownThenUp) {
  in_fresh_process([] {
    display_board();
    sim_panel()->set_answers(false);
    EXPECT_EQ(ui_init(2, UI_MODE_BAR, 0.5, 0, 0), -1);
    EXPECT_EQ(ui_set_picture(2), 0);
    EXPECT_EQ(ui_set_fraction(0.25), 0);
    // The setters answered 0 although nothing was sent, so their result says only that the value
    // was stored.
    EXPECT_EQ(sim_mddi()->video_packets(), 0u);
    sim_panel()->set_answers(true);
    EXPECT_EQ(ui_init(2, UI_MODE_BAR, 0.25, 0, 0), 0);
    EXPECT_TRUE(picture_shown(2));
  });
}

}  // namespace
