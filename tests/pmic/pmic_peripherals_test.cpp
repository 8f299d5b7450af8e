/*
 * Checks the PMIC's smaller blocks, among them the GPIO and MPP pins, for the chip models they
 * support, the arguments they refuse and the bits they leave in the registers. Apart from the
 * support table, which calls the init functions directly, the tests first bring up a chip with
 * chip() and then compare each answer with the model's registers, banks or logs. Those bodies run
 * in forked children, so pin claims and bitmaps made in one do not reach another.
 */
#include <gtest/gtest.h>

#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"
#include "tests/pmic/pmic_test_support.h"

namespace {

// Must be called inside in_fresh_process. It uses EXPECT_EQ because the ASSERT macros return
// without a value and so do not compile in a function that returns a pointer.
PmicModel* chip(const char* id, const char* r232 = "0") {
  PmicModel* m = pmic_board({{"pmic.id", id}, {"pmic.r232", r232}});
  EXPECT_EQ(pmic_init(), PMIC_OK);
  return m;
}

TEST(PmicSubmodules, SupportByModel) {
  using Init = int32_t (*)(uint8_t);
  struct Case {
    Init init;
    int32_t m13, m14, m10;
  };
  // The raw codes are compared because refusals differ: for model 10, pmic_gpio_init answers 13
  // and the other rows 12. The rows for 136 and 175 are refused on all three models.
  const Case cases[] = {
      {pmic_r160_init, 0, 0, 12}, {pmic_r136_init, 12, 12, 12}, {pmic_r202_init, 12, 0, 12},
      {pmic_gpio_init, 0, 0, 13}, {pmic_r175_init, 12, 12, 12}, {pmic_r200_init, 0, 12, 12},
      {pmic_r73_init, 0, 12, 12}, {pmic_r164_init, 12, 0, 12},  {pmic_reset_ctl_init, 0, 0, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.init(13), c.m13);
    EXPECT_EQ(c.init(14), c.m14);
    EXPECT_EQ(c.init(10), c.m10);
  }
  EXPECT_EQ(pmic_mpp_init(10, 0), PMIC_MODEL_NOT_SUPPORTED);
  EXPECT_EQ(pmic_r316_init(14, 0), PMIC_NOT_SUPPORTED);
}

TEST(PmicSubmodules, SettersOnTheChip) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    EXPECT_EQ(pmic_r152_high_set(100), PMIC_OK);
    EXPECT_EQ(m->reg(152) >> 4, 4);
    EXPECT_EQ(pmic_r152_low_set(2001), PMIC_ARG1);
    EXPECT_EQ(pmic_r73_set(2, 300), PMIC_OK);
    // 300 is the highest value accepted and its code 15 fills the four-bit field; 301 is refused.
    EXPECT_EQ(m->reg(251) >> 4, 15);
    EXPECT_EQ(pmic_r73_set(2, 301), PMIC_ARG2);
    // A first argument of 15 turns the whole byte into 0xFF and the 9 is lost. Otherwise the two
    // arguments become the high and low halves, so 3 and 9 give 0x39.
    EXPECT_EQ(pmic_r398_set(15, 9), PMIC_OK);
    EXPECT_EQ(m->reg(398), 0xFF);
    EXPECT_EQ(pmic_r398_set(3, 9), PMIC_OK);
    EXPECT_EQ(m->reg(398), 0x39);
    EXPECT_EQ(pmic_r316_set_index(0, 512), PMIC_ARG2);
    EXPECT_EQ(pmic_r316_set_index(3, 5), PMIC_OK);
    EXPECT_EQ(m->reg(316) >> 4, 5);
    EXPECT_EQ(m->reg(323) & 7, 3);
    // One call is spread over two registers: all of 44, and in 45 a field in bits 4 to 6 plus bit
    // 1.
    EXPECT_EQ(pmic_r44_set(1, 0x305), PMIC_OK);
    EXPECT_EQ(m->reg(44), 0x03);
    EXPECT_EQ((m->reg(45) >> 4) & 7, 3);
    EXPECT_EQ(m->reg(45) & 2, 2);
    EXPECT_EQ(pmic_r136_bit0_set(1), PMIC_NOT_SUPPORTED);  // never supported
    EXPECT_EQ(pmic_r164_set(0, 1, 0x1AB), PMIC_NOT_SUPPORTED);  // model 14 only
    uint32_t reason = 99;
    EXPECT_EQ(pmic_power_on_reason(&reason), PMIC_OK);
    uint32_t a = 0, b = 0;
    EXPECT_EQ(pmic_model_pair_get(2, &a, &b), PMIC_OK);
    EXPECT_EQ(b, 10u);
    EXPECT_EQ(pmic_model_pair_get(15, &a, &b), PMIC_ARG1);
  });
}

TEST(PmicGpio, PinsBanksAndConfig) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    EXPECT_EQ(pmic_gpio_set_b0_bits1(39, 5), PMIC_OK);
    // Each pin has its own register, counted from 0x150, so pin 39 uses 0x177. The 5 sits above
    // bit 0 and reads back as 0x0A.
    EXPECT_EQ(m->bank(0x150 + 39, 0), 5 << 1);
    EXPECT_EQ(pmic_gpio_set_b0_bits1(40, 5), PMIC_ARG1);
    EXPECT_EQ(pmic_gpio_set_b2_bits1(1, 6), PMIC_ARG2);
    EXPECT_EQ(pmic_gpio_config_a(2, 5, 7, 3, 6), PMIC_OK);
    uint8_t cfg[9] = {};
    EXPECT_EQ(pmic_gpio_get_config(2, cfg), PMIC_OK);
    // The arguments 5, 7, 3 and 6 come back at indexes 5, 1, 4 and 6, not in the order of the
    // call.
    const uint8_t want[9] = {0, 7, 1, 0, 3, 5, 6, 0, 0};
    for (int i = 0; i < 9; i++) EXPECT_EQ(cfg[i], want[i]) << i;
    EXPECT_EQ(pmic_gpio_config_a(2, 6, 0, 0, 0), PMIC_ARG2);
  });
  in_fresh_process([] {
    // Model 14 has far fewer pins: 3 is still accepted and 4 is not.
    chip("0xF1", "1");
    EXPECT_EQ(pmic_gpio_set_b0_bit0(3, 1), PMIC_OK);
    EXPECT_EQ(pmic_gpio_set_b0_bit0(4, 1), PMIC_ARG1);
  });
}

TEST(PmicMpp, LevelsClaimsAndBitmaps) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    // pmic_init's bitmaps for pin 5.
    EXPECT_EQ(pmic_mpp_record(5)[2], 1u << 6);
    EXPECT_EQ(pmic_mpp_record(5)[3], 1u << 0);
    const size_t writes = m->write_log().size();
    EXPECT_EQ(pmic_mpp_config_a(1, 2, 0), PMIC_NOT_SUPPORTED);  // capability 8
    EXPECT_EQ(m->write_log().size(), writes);
    EXPECT_EQ(pmic_mpp_config_a(1, 0, 2), PMIC_OK);
    // The expected byte is 0x40 + 0x0C + 2 = 0x4E, with the last argument in the lowest bits.
    EXPECT_EQ(m->reg(0x51), 0x40 | (3 << 2) | 2);
    // Level 6 claimed by pin 2: pin 3 cannot take it; register 127 bit 7 follows the claims.
    EXPECT_EQ(pmic_mpp_config_d(2, 1), PMIC_OK);
    // The claim is given as a control byte with the level from bit 2 up: 0x60 | (6 << 2) is 0x78,
    // level 6.
    EXPECT_EQ(pmic_mpp_claim(2, 0x60 | (6 << 2)), PMIC_OK);
    EXPECT_EQ(m->reg(127) & 0x80, 0x80);
    EXPECT_EQ(pmic_mpp_config_b(3, 6), PMIC_RESOURCE_OWNED2);
    EXPECT_EQ(pmic_mpp_config_b(3, 7), PMIC_OK);
    EXPECT_EQ(pmic_mpp_config_b(2, 1), PMIC_OK);  // releases level 6
    EXPECT_EQ(pmic_mpp_config_b(3, 1), PMIC_OK);  // releases level 7
    EXPECT_EQ(m->reg(127) & 0x80, 0);

    // The contents do not matter: a count of 12 is refused by itself.
    const uint32_t twelve[12] = {};
    const uint32_t with11[3] = {1, 11, 2};
    const uint32_t b_ok[2] = {1, 3};
    const uint32_t b_bad[2] = {1, 4};
    EXPECT_EQ(pmic_mpp_set_bitmaps(4, twelve, 12, b_ok, 2), PMIC_ARG3);
    EXPECT_EQ(pmic_mpp_set_bitmaps(4, with11, 3, b_ok, 2), PMIC_ARG2);
    // List A is taken up to its first bad entry: 1 is recorded, 11 stops it, and the 2 behind it
    // is never reached.
    EXPECT_EQ(pmic_mpp_record(4)[2], 1u << 1);
    EXPECT_EQ(pmic_mpp_record(4)[3], (1u << 1) | (1u << 3));  // list B still taken
    EXPECT_EQ(pmic_mpp_set_bitmaps(4, with11, 1, b_bad, 2), PMIC_ARG4);
    EXPECT_EQ(pmic_mpp_set_bitmaps(4, nullptr, 1, b_ok, 2), PMIC_ARG2);
    EXPECT_EQ(pmic_mpp_set_bitmaps(12, with11, 1, b_ok, 2), PMIC_ARG1);

    EXPECT_EQ(pmic_mpp_slot_set(1, 2), PMIC_OK);
    // The slot belongs to pin 1 until that pin gives it up with 0; only then can pin 2 have it.
    EXPECT_EQ(pmic_mpp_slot_set(2, 2), PMIC_RESOURCE_OWNED);
    EXPECT_EQ(pmic_mpp_slot_set(1, 0), PMIC_OK);
    EXPECT_EQ(pmic_mpp_slot_set(2, 2), PMIC_OK);
  });
}

TEST(PmicRtcIrq, NotSupportedAndBusUntouched) {
  in_fresh_process([] {
    PmicModel* m = chip("0xE3");
    // Counted after the bring-up, which uses the bus itself, so that any later difference comes
    // from the calls below.
    const size_t writes = m->write_log().size(), reads = m->read_log().size();
    PmicRtcTime t{};
    uint8_t b = 0;
    EXPECT_EQ(pmic_rtc_write(&t), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_rtc_read(&t), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_rtc_alarm_status(&b), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_irq_config(3, 1, 0), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_irq_status(3, &b, 0), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(m->write_log().size(), writes);
    EXPECT_EQ(m->read_log().size(), reads);
  });
}

}  // namespace
