#include <gtest/gtest.h>

#include "board/pmic/pmic.h"
#include "board/pmic/pmic_regulator.h"
#include "board/pmic/pmic_vreg_tables.h"
#include "tests/pmic/pmic_test_support.h"

namespace {

// Brings the chip up with the given register 2 and further settings.
PmicModel* chip(const char* id, std::vector<std::pair<std::string, std::string>> more = {}) {
  more.push_back({"pmic.id", id});
  PmicModel* m = pmic_board(more);
  EXPECT_EQ(pmic_init(), PMIC_OK);
  return m;
}

// Writes to reg in the log, from index `from` on.
std::vector<uint8_t> writes_to(const PmicModel& m, uint16_t reg, size_t from = 0) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < m.write_log().size(); i++)
    if (m.write_log()[i].reg == reg) out.push_back(m.write_log()[i].value);
  return out;
}

TEST(PmicConvert, Converters) {
  struct Case {
    VregLevelConverter conv;
    int16_t mv;
    uint32_t range, flag;
    uint8_t code;
    int16_t back;  // code to mV with the same range and flag
  };
  const Case cases[] = {
      {pmic_vreg_conv_dual_range, 2900, 1, 0, 28, 2900},
      {pmic_vreg_conv_dual_range, 1800, 1, 0, 6, 1800},
      {pmic_vreg_conv_dual_range, 3075, 1, 1, 31, 3075},
      {pmic_vreg_conv_dual_range, 3300, 2, 0, 15, 3250},
      {pmic_vreg_conv_dual_range, 3100, 2, 1, 13, 3100},
      {pmic_vreg_conv_25mv, 1200, 0, 0, 18, 1200},
      {pmic_vreg_conv_negative, -2000, 0, 0, 10, -2000},
      {pmic_vreg_conv_mixed, 1300, 2, 0, 0x20 | 22, 1300},
      {pmic_vreg_conv_mixed, 500, 1, 0, 0x20 | 5, 500},
      {pmic_vreg_conv_mixed, 2500, 0, 0, 20, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mv);
    int16_t mv = c.mv;
    uint8_t code = 0;
    EXPECT_EQ(c.conv(&mv, &code, 1, c.range, c.flag), PMIC_OK);
    EXPECT_EQ(code, c.code);
    mv = 0;
    EXPECT_EQ(c.conv(&mv, &code, 0, c.range, c.flag), PMIC_OK);
    EXPECT_EQ(mv, c.back);
  }
  int16_t mv = 1800;
  uint8_t code = 7;
  EXPECT_EQ(pmic_vreg_conv_dual_range(&mv, &code, 1, 0, 0), PMIC_NOT_SUPPORTED);
  EXPECT_EQ(pmic_vreg_conv_dual_range(&mv, &code, 0, 0, 0), PMIC_NOT_SUPPORTED);
}

// The panel's rails on each table set: codes 28, 6, 6 and the levels the
// chip's registers then give, switched on one regulator at a time.
TEST(PmicRegulator, PanelRailsOnEachSet) {
  for (const char* id : {"0xE1", "0xE2", "0xE3"}) {
    SCOPED_TRACE(id);
    in_fresh_process([&] {
      PmicModel* m = chip(id);
      EXPECT_EQ(pmic_regulator_set_mv(5, 2900), PMIC_OK);
      EXPECT_EQ(pmic_regulator_set_mv(8, 1800), PMIC_OK);
      EXPECT_EQ(pmic_regulator_set_mv(6, 1800), PMIC_OK);
      EXPECT_EQ(m->reg(137) & 0x1F, 28);
      EXPECT_EQ(m->reg(21) & 0x1F, 6);
      EXPECT_EQ(m->reg(17) & 0x1F, 6);
      for (uint32_t mask : {0x20u, 0x100u, 0x40u}) EXPECT_EQ(pmic_regulator_switch(1, mask, 0), PMIC_OK);
      const struct {
        uint32_t id;
        int mv;
      } rails[] = {{5, 2900}, {8, 1800}, {6, 1800}};
      for (auto r : rails) {
        const RailReading v = pmic_rail_view(*m, r.id);
        EXPECT_TRUE(v.known && v.on) << r.id;
        EXPECT_EQ(v.mv, r.mv) << r.id;
        int16_t back = 0;
        EXPECT_EQ(pmic_regulator_get_mv(r.id, &back), PMIC_OK);
        EXPECT_EQ(back, r.mv);
      }
      EXPECT_EQ(pmic_regulator_mask_get() & 0x160, 0x160u);
      EXPECT_EQ(pmic_regulator_switch(0, 0x160, 0), PMIC_OK);
      EXPECT_FALSE(pmic_rail_view(*m, 5).on);
      EXPECT_EQ(pmic_regulator_mask_get() & 0x160, 0u);
    });
  }
}

TEST(PmicRegulator, HalfStepLowRange) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE0");
    EXPECT_EQ(pmic_regulator_set_mv(29, 3075), PMIC_OK);  // row 6: 3075 only
    EXPECT_EQ(m->reg(15) & 0x1F, 31);
    EXPECT_EQ(m->bank(107, 2) & 0x02, 0x02);
    EXPECT_EQ(pmic_rail_view(*m, 29).mv, 3075);
    EXPECT_EQ(pmic_regulator_set_mv(29, 3100), PMIC_VALUE_RANGE);
  });
}

// Into the high range from below 3100 while on: off around the change; from
// 3100 or more: no switching.
TEST(PmicRegulator, HighRangeSwitchesRailOffAroundChange) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    ASSERT_EQ(pmic_regulator_set_mv(29, 3075), PMIC_OK);
    ASSERT_EQ(pmic_regulator_switch(1, 1u << 29, 0), PMIC_OK);
    size_t from = m->write_log().size();
    EXPECT_EQ(pmic_regulator_set_mv(29, 3100), PMIC_OK);
    std::vector<uint8_t> w = writes_to(*m, 15, from);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0] & 0x80, 0);     // off
    EXPECT_EQ(w[1] & 0x80, 0);     // code written while off
    EXPECT_EQ(w[2] & 0x80, 0x80);  // on again
    RailReading v = pmic_rail_view(*m, 29);
    EXPECT_TRUE(v.on);
    EXPECT_EQ(v.mv, 3100);
    from = m->write_log().size();
    EXPECT_EQ(pmic_regulator_set_mv(29, 3300), PMIC_OK);
    w = writes_to(*m, 15, from);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0] & 0x80, 0x80);
    EXPECT_EQ(pmic_rail_view(*m, 29).mv, 3300);
    EXPECT_EQ(m->bank(107, 4) & 0x01, 0x01);  // high range
  });
}

// A failure after the rail was switched off for a level change still
// switches it back on, and is answered.
TEST(PmicRegulator, FailedHighRangeChangeSwitchesRailBackOn) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    ASSERT_EQ(pmic_regulator_set_mv(29, 3075), PMIC_OK);
    ASSERT_EQ(pmic_regulator_switch(1, 1u << 29, 0), PMIC_OK);
    m->fail_writes(15, {1, 1});  // the level code write
    EXPECT_EQ(pmic_regulator_set_mv(29, 3200), PMIC_BUS_ERROR);
    EXPECT_TRUE(pmic_rail_view(*m, 29).on);
    m->clear_faults();
    m->fail_writes(107, {0, UINT32_MAX});  // every bank write
    EXPECT_EQ(pmic_regulator_set_mv(29, 3075), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_regulator_set_mv(29, 3300), PMIC_BUS_ERROR);
    EXPECT_TRUE(pmic_rail_view(*m, 29).on);
  });
}

// A level that cannot be read back counts as low: the change into the high
// range then takes the safe path with the rail off.
TEST(PmicRegulator, UnreadableLevelTakesSafePath) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    ASSERT_EQ(pmic_regulator_set_mv(29, 3100), PMIC_OK);
    ASSERT_EQ(pmic_regulator_switch(1, 1u << 29, 0), PMIC_OK);
    m->fail_reads(15, {0, 1});  // the level read-back fails, the rest works
    const size_t from = m->write_log().size();
    EXPECT_EQ(pmic_regulator_set_mv(29, 3300), PMIC_OK);
    const std::vector<uint8_t> w = writes_to(*m, 15, from);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0] & 0x80, 0);
    EXPECT_EQ(w[2] & 0x80, 0x80);
  });
}

TEST(PmicRegulator, MaskClaimsOnlyWhatWasSwitchedOn) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    m->fail_writes(137, {0, 1});
    EXPECT_EQ(pmic_regulator_switch(1, 1u << 5, 0), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_regulator_mask_get() & (1u << 5), 0u);
    EXPECT_EQ(pmic_regulator_switch(1, 1u << 5, 0), PMIC_OK);
    EXPECT_NE(pmic_regulator_mask_get() & (1u << 5), 0u);
  });
}

TEST(PmicRegulator, UnsupportedIdsInSwitchMask) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    const uint32_t mask = (1u << 17) | (1u << 5) | (1u << 18) | (1u << 25) | (1u << 8);
    EXPECT_EQ(pmic_regulator_switch(1, mask, 0), PMIC_VREG_ID_RANGE);
    EXPECT_TRUE(pmic_rail_view(*m, 5).on);
    EXPECT_TRUE(pmic_rail_view(*m, 8).on);
    EXPECT_EQ(pmic_regulator_mask_get() & ((1u << 17) | (1u << 18) | (1u << 25)), 0u);
    EXPECT_EQ(pmic_regulator_switch(1, 0, 1), PMIC_OK);  // bit 32 is regulator 32
    EXPECT_TRUE(pmic_rail_view(*m, 32).on);
    int16_t mv;
    EXPECT_EQ(pmic_regulator_set_mv(37, 1800), PMIC_VREG_ID_RANGE);
    EXPECT_EQ(pmic_regulator_set_mv(35, 1800), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_regulator_get_mv(17, &mv), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_regulator_set_mv(5, 3400), PMIC_VALUE_RANGE);
  });
}

TEST(PmicRegulator, OtherModelsGetNoTables) {
  in_fresh_process([] {
    pmic_board({{"pmic.id", "0xF1"}, {"pmic.r232", "1"}});
    ASSERT_EQ(pmic_init(), PMIC_OK);
    EXPECT_EQ(pmic_regulator_tables_select(14, 1), PMIC_MODEL_NOT_SUPPORTED);
    EXPECT_EQ(pmic_regulator_set_mv(5, 2900), PMIC_TABLES_NOT_CHOSEN);
    EXPECT_EQ(pmic_regulator_switch(1, 0x20, 0), PMIC_TABLES_NOT_CHOSEN);
    EXPECT_EQ(pmic_regulator_mask_get(), 0u);
  });
}

// Take-over: a regulator the hardware enabled moves to the control
// register's on bit; one without an enable register is switched off.
TEST(PmicRegulator, TakeOverOfEnableState) {
  in_fresh_process([] {
    // Set 3: regulator 5 is enabled by register 458 bit 4; regulator 27 has
    // no enable register; regulator 34's enable is its own on bit.
    PmicModel* m = chip("0xE3", {{"pmic.poweron", "458:0x10,13:0x80,144:0x85"}});
    EXPECT_TRUE(pmic_rail_view(*m, 5).on);
    EXPECT_EQ(m->reg(458), 0x00);
    EXPECT_NE(pmic_regulator_mask_get() & (1u << 5), 0u);
    EXPECT_FALSE(pmic_rail_view(*m, 27).on);
    EXPECT_TRUE(pmic_rail_view(*m, 34).on);
    EXPECT_EQ(pmic_rail_view(*m, 34).mv, -1750);
    EXPECT_NE(pmic_regulator_mask_get() & (1ull << 34), 0u);
  });
}

// The kind-1 regulator with a mode state: on at take-over moves it to the
// second mode; switching it off returns it to the normal mode.
TEST(PmicRegulator, ModeStateRegulator) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3", {{"pmic.poweron", "456:0x20,272:0x1A"}});
    EXPECT_EQ(m->bank(281, 7) & 0x02, 0x02);
    EXPECT_NE(pmic_regulator_mask_get() & (1u << 23), 0u);
    EXPECT_EQ(pmic_regulator_set_mv(23, 1200), PMIC_OK);
    int16_t mv = 0;
    EXPECT_EQ(pmic_regulator_get_mv(23, &mv), PMIC_OK);
    EXPECT_EQ(mv, 1200);
    EXPECT_EQ(pmic_rail_view(*m, 23).mv, 1200);
    EXPECT_EQ(pmic_regulator_switch(0, 1u << 23, 0), PMIC_OK);
    EXPECT_EQ(m->bank(281, 7) & 0x02, 0);
    EXPECT_FALSE(pmic_rail_view(*m, 23).on);
    EXPECT_EQ(pmic_regulator_mode_set(5, 1), PMIC_NOT_SUPPORTED);
  });
}

int32_t failing_converter(int16_t*, uint8_t*, uint32_t, uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }

TEST(PmicRegulator, Kind1ConverterFailureIsAnswered) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    VregK1Row row{0, 4, 96, 132, 0, 465, 471, 472, 0, 0x30, 24, 0x80, 0, 0, 375, 3050, 0, failing_converter};
    const size_t writes = m->write_log().size();
    EXPECT_EQ(pmic_vreg_k1_set_mv(19, &row, 1800), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(m->write_log().size(), writes);
  });
}

TEST(PmicRegulator, PullDownAndLevelsOfOtherKinds) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    EXPECT_EQ(pmic_regulator_pulldown_set(1, 5), PMIC_OK);
    EXPECT_EQ(m->reg(137) & 0x40, 0x40);
    EXPECT_EQ(pmic_regulator_pulldown_set(1, 35), PMIC_OK);  // opposite sense
    EXPECT_EQ(m->reg(301) & 0x40, 0);
    EXPECT_EQ(pmic_regulator_pulldown_set(1, 34), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_regulator_set_mv(34, -2500), PMIC_OK);
    EXPECT_EQ(pmic_rail_view(*m, 34).mv, -2500);
    EXPECT_EQ(pmic_regulator_set_mv(19, 600), PMIC_OK);  // kind 1, low band
    EXPECT_EQ(pmic_rail_view(*m, 19).mv, 600);
    EXPECT_EQ(pmic_regulator_set_mv(2, 1100), PMIC_OK);  // 25 mV row
    EXPECT_EQ(pmic_rail_view(*m, 2).mv, 1100);
  });
}

}  // namespace
