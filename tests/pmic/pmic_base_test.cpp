/*
 * Checks the PMIC bus, the register shadow, chip detection and the bring-up against a register
 * model. Test bodies run in a forked child, because the firmware keeps the open bus, the shadow
 * and the detected chip in globals. A body usually first sets up the model with pmic_board, then
 * calls pmic_bus_open for plain register access or pmic_init for the whole bring-up, which opens
 * the bus itself. Results are judged from both sides: the code the firmware answers, and the
 * registers and access logs of the model.
 */
#include <gtest/gtest.h>

#include "board/pmic/pmic.h"
#include "board/pmic/pmic_regulator.h"
#include "tests/pmic/pmic_test_support.h"

namespace {

// Model settings are text, so numbers pass through here as decimal; other tests give the same keys
// in 0x form.
std::string num(uint32_t v) { return std::to_string(v); }

// With no chip attached, the calls after the failed open are refused before the model sees an
// access, which is why both logs must stay empty.
TEST(PmicBus, FailedAttachLeavesBusClosedAndRetries) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.present", "0"}});
    EXPECT_EQ(pmic_bus_open(), PMIC_BUS_ERROR);
    uint8_t byte = 0x5A;
    EXPECT_EQ(pmic_register_read(2, &byte), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_register_write(28, 0xFF, 1), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_init(), PMIC_BUS_ERROR);
    EXPECT_TRUE(m->write_log().empty());
    EXPECT_TRUE(m->read_log().empty());
  });
}

TEST(PmicBus, BusTypes) {
  struct Case {
    const char* type;
    const char* mode;
    // Names the configuration step that fails. "get" fails before the chip is told of the new mode
    // and "set" after it, so only "set" expects an error together with a handshake.
    const char* fail;
    int32_t result;
    bool handshake;
  };
  const Case cases[] = {
      {"1", "1", "", PMIC_OK, false},
      {"2", "1", "", PMIC_OK, true},   // switched to mode 3 after the chip is told
      {"2", "3", "", PMIC_OK, false},  // already configured
      {"3", "1", "", PMIC_NOT_SUPPORTED, false},
      {"2", "1", "get", PMIC_BUS_ERROR, false},
      {"2", "1", "set", PMIC_BUS_ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bus type ") + c.type + " mode " + c.mode + " failing " + c.fail);
    in_fresh_process([&] {
      PmicModel* m =
          pmic_board({{"pmic.bus_type", c.type}, {"pmic.cfg_mode", c.mode}, {"pmic.fail_config", c.fail}});
      EXPECT_EQ(pmic_bus_open(), c.result);
      EXPECT_EQ(m->handshake_seen(), c.handshake);
      if (c.result != PMIC_OK) {
        uint8_t id = 0;
        EXPECT_EQ(pmic_register_read(2, &id), PMIC_BUS_ERROR);  // the bus stays closed
        return;
      }
      // Both type 2 successes must end in mode 3, whether the open switched the mode or found it
      // there.
      if (std::string(c.type) == "2") {
        EXPECT_EQ(m->config_mode(), 3u);
      }
      uint8_t id = 0;
      EXPECT_EQ(pmic_register_read(2, &id), PMIC_OK);
      EXPECT_EQ(id, 0xE3);
      const size_t writes = m->write_log().size();
      EXPECT_EQ(pmic_bus_open(), PMIC_OK);  // once only
      EXPECT_EQ(m->write_log().size(), writes);
    });
  }
}

TEST(DalKit, AttachRefusals) {
  in_fresh_process([] {
    pmic_model_install(SimBoardConfig{});
    // Starts at 7 so that the zero checks prove a refused attach clears the handle instead of
    // leaving it alone.
    DalClientHandle h = 7;
    EXPECT_NE(dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, DAL_SBI_INTERFACE_VERSION, &h), 0);
    EXPECT_EQ(h, 0u);  // the kit is not up yet
    dal_env_init(0);
    // This attach and the next have one wrong argument each, first the device and then the
    // interface version, so each refusal has a single cause.
    EXPECT_NE(dal_attach_versioned(nullptr, 0x2000048, DAL_SBI_INTERFACE_VERSION, &h), 0);
    EXPECT_NE(dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, 0x10002, &h), 0);
    EXPECT_EQ(h, 0u);
    // Two attaches use up the pool. They must give different non-zero handles, and the third
    // attach is refused although its arguments are right.
    DalClientHandle a = 0, b = 0;
    EXPECT_EQ(dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, DAL_SBI_INTERFACE_VERSION, &a), 0);
    EXPECT_EQ(dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, DAL_SBI_INTERFACE_VERSION, &b), 0);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, DAL_SBI_INTERFACE_VERSION, &h), 0);  // pool full
    const DalSbiInterface* fns = dal_handle_fns(a);
    uint8_t v = 0;
    EXPECT_EQ(fns->read(a, 2, &v, 1), 0);
    EXPECT_EQ(v, 0xE3);
    EXPECT_NE(fns->read(a, 2, &v, 2), 0);   // one byte at a time
    EXPECT_NE(fns->op6(a, 1, 2, 3, 4, nullptr), 0);
    // Zero has no function table, so it can stand for "no handle".
    EXPECT_EQ(dal_handle_fns(0), nullptr);
  });
}

TEST(PmicRegister, MaskedWriteSendsWholeShadowByte) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.poweron", "28:0x41"}});
    ASSERT_EQ(pmic_bus_open(), PMIC_OK);
    uint8_t v = 0;
    // Puts 0x41 into the shadow, the byte that the masked write then merges into.
    ASSERT_EQ(pmic_register_read(28, &v), PMIC_OK);
    // The arguments are register, mask and value. Mask 0x08 lets one bit of 0xFF through: (0x41 &
    // ~0x08) | 0x08 = 0x49, and that whole byte goes to the chip.
    EXPECT_EQ(pmic_register_write(28, 0x08, 0xFF), PMIC_OK);
    ASSERT_EQ(m->write_log().size(), 1u);
    EXPECT_EQ(m->write_log()[0].reg, 28);
    EXPECT_EQ(m->write_log()[0].value, 0x49);
    EXPECT_EQ(pmic_shadow(28), 0x49);
    // Out of range: refused before the bus.
    EXPECT_EQ(pmic_register_write(1024, 0xFF, 1), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_register_read(1024, &v), PMIC_BUS_ERROR);
    EXPECT_EQ(m->write_log().size(), 1u);
  });
}

TEST(PmicRegister, FailuresKeepShadowMeaningful) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.poweron", "40:0x33"}});
    ASSERT_EQ(pmic_bus_open(), PMIC_OK);
    uint8_t v = 0;
    ASSERT_EQ(pmic_register_read(40, &v), PMIC_OK);
    // The pair is how many accesses to let pass and how many to fail after that, so {0, 1} fails
    // just the next read.
    m->fail_reads(40, {0, 1});
    // Changes the chip behind the shadow's back. After the failed read, 0x33 can then only have
    // come from the shadow, as the chip holds 0x77 and v was cleared.
    m->set_reg(40, 0x77);
    v = 0;
    EXPECT_EQ(pmic_register_read(40, &v), PMIC_BUS_ERROR);
    EXPECT_EQ(v, 0x33);
    EXPECT_EQ(pmic_shadow(40), 0x33);
    m->fail_writes(40, {0, 1});
    EXPECT_EQ(pmic_register_write(40, 0xFF, 0x12), PMIC_BUS_ERROR);
    EXPECT_EQ(pmic_shadow(40), 0x12);  // the new value stays in the shadow
    // After a failed write the shadow (0x12) and the chip (0x77) disagree, so the shadow tells
    // what was last asked for, not what the chip holds.
    EXPECT_EQ(m->reg(40), 0x77);
  });
}

TEST(PmicRegister, BankedWriteAndRead) {
  in_fresh_process([] {
    PmicModel* m = pmic_board();
    ASSERT_EQ(pmic_bus_open(), PMIC_OK);
    m->set_bank(229, 4, 0x0A);
    // The bank comes first here and the register second, while pmic_bank_read takes the register
    // first. Swapping them would address another bank. Bank 4 holds 0x0A, and setting bit 0 gives
    // 0x0B.
    EXPECT_EQ(pmic_bank_write(4, 229, 0x01, 1), PMIC_OK);
    EXPECT_EQ(m->bank(229, 4), 0x0B);  // other field bits kept
    uint8_t v = 0;
    EXPECT_EQ(pmic_bank_read(229, 4, &v), PMIC_OK);
    // Only the low four bits are compared, as they hold the bank's field.
    EXPECT_EQ(v & 0x0F, 0x0B);
    EXPECT_EQ(pmic_bank_write(8, 229, 0x01, 1), PMIC_ARG1);
    EXPECT_EQ(pmic_bank_write(1, 1024, 0x01, 1), PMIC_ARG2);
    // A failing read is enough to fail the bank write, because the bank's present bits have to be
    // fetched before the new ones can be merged in.
    m->fail_reads(229, {0, 1});
    EXPECT_EQ(pmic_bank_write(2, 229, 0x02, 2), PMIC_BUS_ERROR);
  });
}

// One chip identity, given as the contents of registers 2 and 232, and what pmic_detect must make
// of it.
struct DetectCase {
  uint8_t id;
  uint8_t r232;
  int32_t result;
  uint8_t model;
  uint8_t revision;
};

TEST(PmicDetect, ModelAndRevisionTable) {
  // The high half of register 2 picks the model and the low half the revision, with a ceiling for
  // each model: 0xA9 gives 6, 0xBF gives 5, 0xE7 gives 4 and 0xF3 gives 2. 0xF1 counts as model 14
  // only when register 232 holds 1. An unknown chip leaves model 15 and revision 255.
  const DetectCase cases[] = {
      {0xA0, 0, PMIC_OK, 10, 0},  {0xA5, 0, PMIC_OK, 10, 5},  {0xA9, 0, PMIC_OK, 10, 6},
      {0xB4, 0, PMIC_OK, 11, 4},  {0xB5, 0, PMIC_OK, 11, 5},  {0xBF, 0, PMIC_OK, 11, 5},
      {0xE0, 0, PMIC_OK, 13, 0},  {0xE3, 0, PMIC_OK, 13, 3},  {0xE7, 0, PMIC_OK, 13, 4},
      {0xF1, 1, PMIC_OK, 14, 1},  {0xF3, 1, PMIC_OK, 14, 2},  {0xF1, 0, PMIC_UNKNOWN_CHIP, 15, 255},
      {0xC2, 0, PMIC_UNKNOWN_CHIP, 15, 255}, {0x12, 0, PMIC_UNKNOWN_CHIP, 15, 255},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE("register 2 = " + num(c.id) + ", 232 = " + num(c.r232));
    in_fresh_process([&] {
      pmic_board({{"pmic.id", num(c.id)}, {"pmic.r232", num(c.r232)}});
      ASSERT_EQ(pmic_bus_open(), PMIC_OK);
      EXPECT_EQ(pmic_detect(), c.result);
      EXPECT_EQ(pmic_get_model(), c.model);
      EXPECT_EQ(pmic_get_revision(), c.revision);
    });
  }
}

TEST(PmicInit, UnknownChipRunsNoScript) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.id", "0xC2"}});
    EXPECT_EQ(pmic_init(), PMIC_UNKNOWN_CHIP);
    EXPECT_TRUE(m->write_log().empty());
    // The two refusals differ: reset control was never set up for a model, while the regulators
    // have no table set to look in.
    EXPECT_EQ(pmic_reset_ctl_set(1), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_regulator_set_mv(5, 2900), PMIC_TABLES_NOT_CHOSEN);
  });
}

// Every register the bring-up reads, failed in turn: the failure stops the
// bring-up with 1 before any register is written.
TEST(PmicInit, ReadFailureAtEachBringUpRegister) {
  const uint32_t regs[] = {2, 232, 1, 3, 137, 327, 333, 1023};
  for (uint32_t reg : regs) {
    SCOPED_TRACE("failing register " + num(reg));
    in_fresh_process([&] {
      // Detection depends on register 232 only for an id such as 0xF1; with 0xE3 a failure there
      // might never be met.
      const char* id = reg == 232 ? "0xF1" : "0xE3";
      PmicModel* m = pmic_board({{"pmic.id", id}, {"pmic.r232", "1"}, {"pmic.fail_read", num(reg)}});
      EXPECT_EQ(pmic_init(), PMIC_BUS_ERROR);
      EXPECT_TRUE(m->write_log().empty());
    });
  }
}

TEST(PmicInit, PrimingSkipsClearOnReadRegisters) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.poweron", "328:0x11,330:0x5A,332:0x22"}});
    ASSERT_EQ(pmic_init(), PMIC_OK);
    EXPECT_EQ(m->reg(328), 0x11);
    EXPECT_EQ(m->reg(330), 0x5A);
    EXPECT_EQ(m->reg(332), 0x22);
    // The values above vouch for 328, 330 and 332 only. The log also covers 329 and 331, and shows
    // that looking through reg() is not counted as a read.
    for (uint16_t r : m->read_log()) EXPECT_FALSE(r >= 328 && r <= 332) << r;
  });
}

TEST(PmicInit, ScriptWriteFailuresDoNotStopBringUp) {
  in_fresh_process([] {
    // 71 is the first register each script writes, 43 comes fourth and 26 is the last, so a
    // failure is met at the start, on the way and at the end.
    pmic_board({{"pmic.fail_write", "71,43,26"}});
    EXPECT_EQ(pmic_init(), PMIC_OK);
  });
}

// One script step: only the bits set in mask are taken from value.
struct Entry {
  uint16_t reg;
  uint8_t mask, value;
};

// The revision's script as the chip sees it: every entry's byte merged into
// the register's previous contents (all 0 at power-on here).
std::vector<PmicModel::Write> expected_bytes(const std::vector<Entry>& script) {
  // Scripts write some registers more than once, so each merge has to start from the byte left by
  // the step before.
  std::map<uint16_t, uint8_t> last;
  std::vector<PmicModel::Write> out;
  for (const Entry& e : script) {
    const uint8_t prev = last.count(e.reg) ? last[e.reg] : 0;
    // For {469, 0x30, 27} on a register at 0, 27 is 0x1B and the mask keeps 0x10. With value 11
    // (0x0B) nothing passes the mask, and the byte is 0.
    const uint8_t b = static_cast<uint8_t>((prev & ~e.mask) | (e.value & e.mask));
    last[e.reg] = b;
    // A step that changes nothing still counts as a write: {46, 0xFF, 0} on a zero register
    // expects a 0 in the log.
    out.push_back({e.reg, b});
  }
  return out;
}

// Gives the expected steps in the order the chip must see them. Repeated registers are deliberate
// steps, so the list must not be sorted or have duplicates removed.
std::vector<Entry> script_for(uint8_t revision) {
  if (revision < 2)
    return {{71, 0xFF, 100},  {46, 0xFF, 0},    {121, 0xFF, 128}, {43, 0xFF, 1},    {131, 0xFF, 139},
            {131, 0xFF, 155}, {276, 0xFF, 139}, {276, 0xFF, 155}, {276, 0xFF, 171}, {96, 0xFF, 144},
            {96, 0xFF, 171},  {97, 0xFF, 144},  {97, 0xFF, 171},  {277, 0xFF, 144}, {277, 0xFF, 171},
            {278, 0xFF, 146}, {278, 0xFF, 167}, {279, 0xFF, 146}, {279, 0xFF, 171}, {132, 0xFF, 210},
            {133, 0xFF, 210}, {281, 0xFF, 210}, {282, 0xFF, 210}, {283, 0xFF, 211}, {122, 0xFF, 8},
            {122, 0xFF, 136}, {44, 0xFF, 197},  {45, 0xF0, 0},    {173, 0xFF, 47},  {291, 0xFF, 178},
            {26, 0x40, 64}};
  // From revision 2 on, the scripts share this start, the middle block and the tail. The pieces
  // that differ are inserted between them, since their position is checked too.
  std::vector<Entry> s = {{71, 0xFF, 100}, {46, 0xFF, 0},   {121, 0xFF, 128}, {43, 0xFF, 1},
                          {465, 0xFF, 11}, {466, 0xFF, 11}, {467, 0xFF, 11},  {468, 0xFF, 11}};
  // Revision 2 writes only 469 at this point; later revisions use another value for it and go on
  // to four more registers.
  if (revision == 2) s.push_back({469, 0x30, 27});
  else s.insert(s.end(), {{469, 0x30, 11}, {470, 0xFF, 139}, {473, 0xFF, 139}, {278, 0xFF, 147}, {479, 0xFF, 139}});
  s.insert(s.end(), {{96, 0xFF, 145},  {96, 0xFF, 167},  {97, 0xFF, 145},  {97, 0xFF, 167},  {277, 0xFF, 144},
                     {277, 0xFF, 171}, {278, 0xFF, 146}, {278, 0xFF, 167}, {279, 0xFF, 144}, {279, 0xFF, 171},
                     {132, 0xFF, 212}, {133, 0xFF, 212}, {281, 0xFF, 212}, {282, 0xFF, 212}, {283, 0xFF, 213}});
  // Same two registers for both, but revision 2 gives them equal values and later revisions do
  // not.
  if (revision == 2) s.insert(s.end(), {{471, 0xFF, 180}, {474, 0xFF, 180}});
  else s.insert(s.end(), {{471, 0xFF, 128}, {474, 0xFF, 144}});
  s.insert(s.end(), {{122, 0xFF, 8}, {122, 0xFF, 136}, {44, 0xFF, 197},  {45, 0xF0, 0},  {243, 0xFF, 1},
                     {269, 0xFF, 2}, {291, 0xFF, 178}, {70, 0x80, 128}, {26, 0x40, 64}});
  return s;
}

TEST(PmicInit, BootScriptPerRevision) {
  const uint8_t ids[] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE7};
  for (uint8_t id : ids) {
    // Mirrors the ceiling in pmic_detect: 0xE7 counts as revision 4, not 7.
    const uint8_t revision = id == 0xE7 ? 4 : id & 0x0F;
    SCOPED_TRACE("revision " + num(revision));
    in_fresh_process([&] {
      PmicModel* m = pmic_board({{"pmic.id", num(id)}});
      ASSERT_EQ(pmic_init(), PMIC_OK);
      const auto want = expected_bytes(script_for(revision));
      // The script has to be the beginning of the log, but pmic_init may write more after it. The
      // assertion also keeps the index below within the log.
      ASSERT_GE(m->write_log().size(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(m->write_log()[i].reg, want[i].reg) << "entry " << i;
        EXPECT_EQ(m->write_log()[i].value, want[i].value) << "entry " << i;
      }
    });
  }
}

TEST(PmicInit, Regulator20OnAndPinBitmaps) {
  in_fresh_process([] {
    PmicModel* m = pmic_board();
    ASSERT_EQ(pmic_init(), PMIC_OK);
    EXPECT_TRUE(pmic_rail_view(*m, 20).on);
    // The mask is 64 bits wide because regulator ids go past 31, hence 1ull.
    EXPECT_TRUE(pmic_regulator_mask_get() & (1ull << 20));
  });
}

TEST(PmicResetCtl, BitsOnTheChip) {
  in_fresh_process([] {
    PmicModel* m = pmic_board({{"pmic.poweron", "28:0x41,43:0x81"}});
    ASSERT_EQ(pmic_init(), PMIC_OK);
    EXPECT_EQ(pmic_stub_ok(), PMIC_OK);
    EXPECT_EQ(pmic_reset_ctl2_set(1), PMIC_OK);
    EXPECT_EQ(pmic_reset_ctl_set(1), PMIC_OK);
    // The set calls add bit 3 to the power-on byte, 0x41 | 0x08 = 0x49, and the clear calls
    // further down must bring back exactly 0x41.
    EXPECT_EQ(m->reg(28), 0x49);
    // Only this bit is compared, because the boot script has already overwritten the power-on byte
    // of register 43.
    EXPECT_EQ(m->reg(43) & 0x04, 0x04);
    EXPECT_EQ(pmic_reset_ctl2_set(0), PMIC_OK);
    EXPECT_EQ(pmic_reset_ctl_set(0), PMIC_OK);
    EXPECT_EQ(m->reg(28), 0x41);
    EXPECT_EQ(m->reg(43) & 0x04, 0);
    EXPECT_EQ(pmic_reset_ctl_set(2), PMIC_ARG1);
    EXPECT_EQ(pmic_reset_ctl2_set(2), PMIC_ARG1);
  });
  in_fresh_process([] {
    pmic_board({{"pmic.id", "0xA3"}});
    ASSERT_EQ(pmic_init(), PMIC_OK);
    // 2 is a bad argument, yet the answer is the same as for 1: on model 10 the support check
    // comes before the argument check.
    EXPECT_EQ(pmic_reset_ctl_set(2), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_reset_ctl_set(1), PMIC_NOT_SUPPORTED);
    EXPECT_EQ(pmic_reset_ctl2_set(0), PMIC_NOT_SUPPORTED);
  });
}

}  // namespace
