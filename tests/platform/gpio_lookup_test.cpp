/*
 * Checks the lookup from a GPIO number to its bank record and bit mask, without a simulated boot
 * since no register is accessed. The tests cover both ends of each bank's range, numbers beyond
 * the last bank, and the other registers held in a record.
 */
#include <gtest/gtest.h>

#include "board/platform/gpio.h"

namespace {

TEST(GpioBankLookup, MapsEachGpioToItsBankAndBit) {
  struct Case {
    uint32_t n;
    uint32_t output;        // the bank's output register
    uint32_t output_enable;
    uint32_t mask;
  };
  // Most rows are the first and last GPIO of a bank, where an off-by-one in a range would show.
  // The bit is the number less the bank's first: 67 - 43 = 24. Register addresses follow no fixed
  // step between banks, so both are spelled out.
  const Case cases[] = {
      {0, 0xABC00000, 0xABC00010, 0x1},         {15, 0xABC00000, 0xABC00010, 0x8000},
      {16, 0xABD00400, 0xABD00408, 0x1},        {42, 0xABD00400, 0xABD00408, 0x4000000},
      {43, 0xABC00004, 0xABC00014, 0x1},        {67, 0xABC00004, 0xABC00014, 1u << 24},
      {68, 0xABC00008, 0xABC00018, 0x1},        {94, 0xABC00008, 0xABC00018, 1u << 26},
      {95, 0xABC0000C, 0xABC0001C, 0x1},        {103, 0xABC0000C, 0xABC0001C, 1u << 8},
      {104, 0xABC00050, 0xABC00054, 0x1},       {121, 0xABC00050, 0xABC00054, 1u << 17},
      {122, 0xABC000C4, 0xABC000C8, 0x1},       {152, 0xABC000C4, 0xABC000C8, 1u << 30},
      {153, 0xABC00214, 0xABC00218, 0x1},       {157, 0xABC00214, 0xABC00218, 0x10},
      {164, 0xABC00214, 0xABC00218, 1u << 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    uint32_t mask = 0;
    const GpioBank* bank = gpio_bank_lookup(c.n, &mask);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->output, c.output);
    EXPECT_EQ(bank->output_enable, c.output_enable);
    EXPECT_EQ(mask, c.mask);
  }
}

TEST(GpioBankLookup, NoBankAbove164) {
  for (uint32_t n : {165u, 200u, 0xFFFFFFFFu}) {
    // A nonzero marker, to show that a failed lookup leaves the caller's mask unwritten.
    uint32_t mask = 0x1234;
    EXPECT_EQ(gpio_bank_lookup(n, &mask), nullptr) << n;
    EXPECT_EQ(mask, 0x1234u);
  }
}

TEST(GpioBankLookup, BankRecordsHoldInputAndInterruptRegistersInTableOrder) {
  uint32_t mask = 0;
  const GpioBank* b7 = gpio_bank_lookup(160, &mask);
  ASSERT_NE(b7, nullptr);
  EXPECT_EQ(b7->input, 0xABC0021Cu);
  // The addresses are not in ascending order, so the comparison goes element by element and a
  // sorted table would fail.
  const uint32_t irq[5] = {0xABC00234, 0xABC00230, 0xABC0022C, 0xABC00240, 0xABC00228};
  for (int i = 0; i < 5; i++) EXPECT_EQ(b7->interrupt_control[i], irq[i]) << i;
}

}  // namespace
