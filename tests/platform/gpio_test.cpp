// GPIO output on the GPIO model: read-modify-write of one bit.
#include <gtest/gtest.h>

#include <vector>

#include "board/platform/gpio.h"
#include "board/platform/hw_access.h"
#include "sim/core/sim_boot.h"

namespace {

// Every bank's output and output-enable register.
const uint32_t kBankRegs[] = {0xABC00000, 0xABD00400, 0xABC00004, 0xABC00008, 0xABC0000C, 0xABC00050,
                              0xABC000C4, 0xABC00214, 0xABC00010, 0xABD00408, 0xABC00014, 0xABC00018,
                              0xABC0001C, 0xABC00054, 0xABC000C8, 0xABC00218};
// Has both set and clear bits in every nibble, so a stray set or a stray clear in a neighbouring
// bit can show up.
constexpr uint32_t kPattern = 0xA5A5A5A5;

std::vector<uint32_t> snapshot() {
  std::vector<uint32_t> v;
  for (uint32_t r : kBankRegs) v.push_back(hw_read_reg(r));
  return v;
}

// hw_write_reg takes the value first and the address second.
void preset() {
  for (uint32_t r : kBankRegs) hw_write_reg(kPattern, r);
}

struct Change {
  uint32_t gpio;
  uint32_t on;
  uint32_t reg;   // the one register that may change
  uint32_t want;  // its value after
};
std::vector<Change> g_changes;
std::vector<std::vector<uint32_t>> g_before, g_after;

// Restores the pattern before each change, so the rows do not depend on one another or on their
// order. Snapshots are only stored here and compared after the boot.
void entry_changes() {
  for (const Change& c : g_changes) {
    preset();
    g_before.push_back(snapshot());
    if (c.on == 2) gpio_write(c.gpio, 0);  // 2: the same through gpio_write
    else gpio_set_output(c.gpio, c.on);
    g_after.push_back(snapshot());
  }
}

TEST(Gpio, SetOutputChangesOnlyItsBitOfItsBank) {
  // GPIO 157 is bit 157 - 153 = 4 of its bank. That bit is clear in 0xA5, so switching it off
  // changes nothing and switching it on gives 0xB5. GPIO 160 is bit 7, which is set, so clearing
  // it turns 0xA5 into 0x25.
  g_changes = {
      {157, 0, 0xABC00214, 0xA5A5A5A5},  // bit 4 already clear
      {157, 1, 0xABC00214, 0xA5A5A5B5},
      {160, 0, 0xABC00214, 0xA5A5A525},  // bit 7
      {16, 0, 0xABD00400, 0xA5A5A5A4},
      {41, 1, 0xABD00400, 0xA7A5A5A5},   // bit 25
      {14, 1, 0xABC00000, 0xA5A5E5A5},   // bit 14
      {0, 0, 0xABC00000, 0xA5A5A5A4},
      {102, 2, 0xABC0000C, 0xA5A5A5A5 & ~(1u << 7)},
      {165, 1, 0, 0},  // no bank: nothing changes
  };
  g_before.clear();
  g_after.clear();
  SimBootOptions options;
  options.entry = entry_changes;
  ASSERT_EQ(sim_run_inline(options).end, SimBootEnd::ENTRY_RETURNED);
  ASSERT_EQ(g_after.size(), g_changes.size());
  for (size_t i = 0; i < g_changes.size(); i++) {
    const Change& c = g_changes[i];
    SCOPED_TRACE(c.gpio);
    // Expects the earlier snapshot with one register replaced. For GPIO 165 the register is 0,
    // which matches no entry, so all of them must be unchanged.
    std::vector<uint32_t> want = g_before[i];
    for (size_t r = 0; r < std::size(kBankRegs); r++)
      if (kBankRegs[r] == c.reg) want[r] = c.want;
    EXPECT_EQ(g_after[i], want);
  }
}

}  // namespace
