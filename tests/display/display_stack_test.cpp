#include <gtest/gtest.h>

#include "agent/progress_display.h"
#include "board/display/display.h"
#include "board/display/display_board.h"
#include "board/display/i2c_backlight.h"
#include "board/display/mddi.h"
#include "board/display/panel.h"
#include "board/platform/gpio.h"
#include "board/platform/hw_access.h"
#include "sim/core/sim_clock.h"
#include "tests/display/display_test_support.h"

namespace {

uint32_t sim_gpio_reg(uint32_t addr) { return hw_read_reg(addr); }

TEST(Display, IdentificationPicksDescriptor) {
  struct Case {
    const char* id;
    const char* da;
    const char* dc;
    int descriptor;  // index in the search list, -1 none
  };
  const Case cases[] = {
      {"1", nullptr, nullptr, 0}, {"2", nullptr, nullptr, 1}, {"3", nullptr, nullptr, 2},
      {"4", nullptr, nullptr, 3}, {"5", nullptr, nullptr, 4}, {"0", nullptr, nullptr, -1},
      {"5", "0x70", "0x0C", -1},  // answers, but with values no descriptor has
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("panel ") + c.id);
    in_fresh_process([&] {
      std::vector<std::pair<std::string, std::string>> s = {{"panel.id", c.id}};
      if (c.da) s.push_back({"panel.da", c.da});
      if (c.dc) s.push_back({"panel.dc", c.dc});
      display_board(s);
      const int32_t r = display_init(0x1234);
      if (c.descriptor < 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(display_framebuffer(), nullptr);
        EXPECT_EQ(display_flush(), -1);
        EXPECT_EQ(display_on(), -1);
        EXPECT_EQ(sim_i2c()->backlight_reg(0x09), 128);  // the backlight still goes up
        return;
      }
      EXPECT_EQ(r, 1);
      EXPECT_EQ(panel_detected(), kPanelDescriptorList[c.descriptor]);
      EXPECT_TRUE(sim_panel()->display_on());
      EXPECT_FALSE(sim_panel()->sleeping());
      EXPECT_EQ(display_init(0), 0);  // once only
    });
  }
}

TEST(Display, FullFrameReachesGram) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(display_init(0), 1);
    uint16_t* fb = display_framebuffer();
    ASSERT_NE(fb, nullptr);
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++) fb[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    sim_mddi()->reset_counts();
    const uint32_t frames = sim_panel()->frames();
    EXPECT_EQ(display_flush(), 0);
    EXPECT_EQ(sim_mddi()->lists(), 2306u);
    EXPECT_EQ(sim_mddi()->video_packets(), 23058u);
    EXPECT_EQ(sim_mddi()->max_list_entries(), 10u);
    EXPECT_EQ(sim_panel()->frames(), frames + 1);
    const std::vector<uint16_t>& gram = sim_panel()->gram();
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++) mismatches += gram[i] != fb[i];
    EXPECT_EQ(mismatches, 0u);
    sim_mddi()->reset_counts();
    EXPECT_EQ(mddi_update(fb, 1, 0, 480, 854), 0);  // does not fit: nothing sent
    EXPECT_EQ(mddi_update(fb, 0, 0, 0, 854), 0);
    EXPECT_EQ(sim_mddi()->lists(), 0u);
  });
}

// A host that reads each list some time after it was given: the entries of a
// list in flight are not refilled, and the frame is taken whole before the
// flush returns (the pixels are read in place from the framebuffer).
TEST(Display, SlowHostGetsEveryListIntact) {
  in_fresh_process([] {
    display_board({{"mddi.latency", "5"}});
    ASSERT_EQ(display_init(0), 1);
    uint16_t* fb = display_framebuffer();
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++) fb[i] = static_cast<uint16_t>(i * 40503u);
    sim_mddi()->reset_counts();
    ASSERT_EQ(display_flush(), 0);
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++) fb[i] = 0;  // the next frame's drawing
    EXPECT_EQ(sim_mddi()->overruns(), 0u);
    EXPECT_EQ(sim_mddi()->video_packets(), 23058u);
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < DISPLAY_WIDTH * DISPLAY_HEIGHT; i++)
      mismatches += sim_panel()->gram()[i] != static_cast<uint16_t>(i * 40503u);
    EXPECT_EQ(mismatches, 0u);
  });
}

// A host that stops finishing lists costs one bounded wait and drops the frame.
TEST(Display, DeadHostDropsFrame) {
  in_fresh_process([] {
    display_board();
    ASSERT_EQ(display_init(0), 1);
    sim_mddi()->set_dead(true);
    sim_mddi()->reset_counts();
    EXPECT_EQ(display_flush(), -1);
    EXPECT_LE(sim_mddi()->lists(), 1u);
    EXPECT_EQ(mddi_register_write(0x2900, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(progress_error_screen(), 0);  // the fatal path's screen returns
    EXPECT_EQ(display_off(), 0);            // and so does the off path
  });
  in_fresh_process([] {
    display_board({{"mddi.dead", "1"}});
    EXPECT_EQ(display_init(0), -1);  // nothing answers
  });
}

TEST(Display, BacklightLevels) {
  in_fresh_process([] {
    display_board();
    i2c_init();
    I2cModel* i2c = sim_i2c();
    const struct {
      uint32_t level;
      uint8_t reg9;
    } cases[] = {{128, 128}, {255, 128}, {1, 1}, {0, 0}};
    for (auto c : cases) {
      i2c->clear_log();
      EXPECT_EQ(display_set_backlight(c.level), 0);
      EXPECT_EQ(i2c->backlight_reg(0x09), c.reg9) << c.level;
      if (c.level == 0) {
        ASSERT_EQ(i2c->backlight_writes().size(), 1u);
        EXPECT_EQ(i2c->backlight_writes()[0].first, 0x09);
      } else {
        EXPECT_EQ(i2c->backlight_writes().size(), 5u);
        EXPECT_EQ(i2c->backlight_reg(0x21), 0xC2);
        EXPECT_EQ(i2c->backlight_reg(0x22), 0x8C);
      }
    }
    EXPECT_EQ(backlight_off(), 0);
    EXPECT_EQ(i2c->backlight_reg(0x56), 0);
  });
}

// A bus that stays busy: the waits end, the recovery re-initialises the
// controller nine times and the write fails.
TEST(Display, StuckI2cBusIsBounded) {
  in_fresh_process([] {
    display_board({{"i2c.stuck_busy", "1"}});
    i2c_init();
    const uint64_t t0 = sim_now_ns();
    EXPECT_EQ(backlight_set(0), -1);
    EXPECT_EQ(sim_i2c()->inits(), 1u + 9u);
    const uint64_t waited_ms = (sim_now_ns() - t0) / 1000000;
    EXPECT_EQ(waited_ms, 500u * 20 + 9u * 100);
  });
}

TEST(Display, ResetLineAndRailsAroundPanelOff) {
  in_fresh_process([] {
    display_board();
    EXPECT_EQ(panel_off(), -1);  // no panel yet
    ASSERT_EQ(display_init(0), 1);
    EXPECT_NE(sim_gpio_reg(0xABC00214) & (1u << 4), 0u);  // reset released on GPIO 157
    EXPECT_EQ(sim_gpio_reg(0xABC00214) & (1u << 6), 0u);
    EXPECT_NE(sim_gpio_reg(0xABC00218) & (1u << 4), 0u);  // driven
    PmicModel* pmic = pmic_model();
    EXPECT_TRUE(pmic_rail_view(*pmic, 5).on);
    EXPECT_EQ(display_off(), 0);
    EXPECT_EQ(sim_gpio_reg(0xABC00214) & (1u << 4), 0u);
    EXPECT_FALSE(pmic_rail_view(*pmic, 5).on);
    EXPECT_FALSE(pmic_rail_view(*pmic, 8).on);
    EXPECT_FALSE(pmic_rail_view(*pmic, 6).on);
    EXPECT_FALSE(sim_panel()->powered());
    // Power state 0: nothing is sent and pins and rails stay as they are.
    sim_mddi()->reset_counts();
    gpio_write(157, 1);
    EXPECT_EQ(display_off(), 0);
    EXPECT_EQ(sim_mddi()->lists(), 0u);
    EXPECT_NE(sim_gpio_reg(0xABC00214) & (1u << 4), 0u);
  });
}

TEST(Display, GpioConfigureSplit) {
  in_fresh_process([] {
    display_board();
    gpio_configure(30, 1, 0, 0);  // between the banks: ignored
    gpio_configure(190, 1, 0, 1);
    EXPECT_EQ(sim_gpio_reg(0xABC00020), 0u);
    gpio_configure(71, 1, 1, -1);
    EXPECT_EQ(sim_gpio_reg(0xABC00018), 1u << 3);
    EXPECT_EQ(sim_gpio_reg(0xABC00008), 0u);
    EXPECT_EQ(sim_gpio_reg(0xABC00020), 71u);
    EXPECT_EQ(sim_gpio_reg(0xABC00024), 4u);
    gpio_configure(151, -1, -1, 1);
    EXPECT_EQ(sim_gpio_reg(0xABC00214), 1u);
    board_pre_reset_gpio();
    EXPECT_EQ(sim_gpio_reg(0xABD00408) & (1u << 13), 1u << 13);
    EXPECT_EQ(sim_gpio_reg(0xABD00410), 29u);
  });
}

TEST(Display, CalibratedDelayTakesItsTime) {
  in_fresh_process([] {
    const uint64_t t0 = sim_now_ns();
    delay_ms_calibrated(200);
    EXPECT_EQ(sim_now_ns() - t0, 200u * 1000000u);
  });
}

}  // namespace
