// The update procedure over fakes of everything below it: one table row per
// path, the fatal codes it raises, and a power cut after every persistent
// write followed by the next boot.
#include <gtest/gtest.h>

#include <optional>

#include "tests/agent/agent_world.h"

namespace {

constexpr uint32_t kStart = 0xFFFFFCF0;      // STEP_START, running, slot 0
constexpr uint32_t kDoneSlot1 = 0xFF000001;  // finished; the agent's slot was rewritten
// The final flags word adds 0x100000 to the initial 0x1, so a row that expects plain 0x1 also says
// that the flags were not rewritten.
constexpr uint32_t kFlagsNormal = 0x100001;  // initial flags word 0x1 kept
constexpr uint32_t kFlagsVerified = 0x20001;

// The two optional fields differ when empty: an empty status skips the check, while empty flags
// require unit 2301 to be absent.
struct Row {
  const char* name;
  std::function<void(World&)> setup;
  BootEnd end;
  std::optional<uint32_t> status;  // the status word afterwards
  uint32_t fatal;                  // code of the fatal path, 0 when none
  bool erased;                     // "cache" erased
  std::optional<uint32_t> flags;   // boot flags word afterwards
};

// GoogleTest uses this to print the parameter, so a failure names the row instead of dumping its
// bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// The code takes the upper 24 bits and low the last byte, outcome digit then slot digit: 0x80001F
// with 0x10 gives 0x80001F10.
uint32_t fatal_word(uint32_t code, uint32_t low) { return code << 8 | low; }

// Each row changes a fresh world and lists what must be left behind. A number in unit_faults picks
// which access to that unit fails, counted from 1; later ones work again, so the fatal word can
// still be stored. Adding or removing a status write in the procedure shifts these counts: write 1
// adopts the start word, 2 is the start step, 10 the verified step, 11 the first update step and
// 17 the done word.
const Row kRows[] = {
    // Orderly ends.
    {"complete update", [](World&) {}, BootEnd::RETURNED, kDoneSlot1, 0, true, kFlagsNormal},
    {"update from slot 1", [](World& w) { w.units[2401] = {0xFF, 0xFF, 0xFF, 0xFF}; },
     BootEnd::RETURNED, 0xFF000000, 0, true, kFlagsNormal},
    {"package unreadable", [](World& w) { w.package.valid = false; }, BootEnd::RETURNED, 0xFFFFFF2E, 0, true,
     kFlagsNormal},
    {"no package", [](World& w) { w.package.present = false; }, BootEnd::RETURNED, 0xFFFFFF2E, 0, true,
     kFlagsNormal},
    {"bad signature keeps the word as it stood", [](World& w) { w.package.signature_good = false; },
     BootEnd::RETURNED, 0xFFFFFF3E, 0, true, kFlagsNormal},
    {"bad signature outranks the start word's outcome",
     [](World& w) {
       // This start word alone would end the run with 0xFFFFFC20. The result 0xFFFFFF3E shows that
       // it was not adopted before the signature was checked.
       w.package.signature_good = false;
       w.package.start_word = 0xFFFFFC20;
     },
     BootEnd::RETURNED, 0xFFFFFF3E, 0, true, kFlagsNormal},
    {"bad signature outranks a bad start step",
     [](World& w) {
       // With a good signature this start word leads to fatal code 0x80003C, as a later row shows;
       // the failed signature must win and end the run in order.
       w.package.signature_good = false;
       w.package.start_word = 0xFFFFF8F0;
     },
     BootEnd::RETURNED, 0xFFFFFF3E, 0, true, kFlagsNormal},
    {"layout 1 with an image component is checked",
     [](World& w) {
       // Layout 1 by itself does not excuse the signature. The next row changes the component list
       // as well, and only then is it skipped.
       w.package.layout = 1;
       w.package.signature_good = false;
     },
     BootEnd::RETURNED, 0xFFFFFF3E, 0, true, kFlagsNormal},
    {"layout 1, external components only: no signature, stop at verified",
     [](World& w) {
       // The signature is made bad on purpose: if it were looked at, the run would end with
       // 0xFFFFFF3E and an erased cache.
       w.package.layout = 1;
       w.package.components = {6};
       w.package.signature_good = false;
     },
     BootEnd::RETURNED, 0xFFFE00F0, 0, false, kFlagsVerified},
    {"external component stops at verified", [](World& w) { w.package.components = {2, 6}; },
     BootEnd::RETURNED, 0xFFFE00F0, 0, false, kFlagsVerified},
    {"version mismatch", [](World& w) { w.package.versions_fit = false; }, BootEnd::RETURNED, 0xFFFFF870, 0,
     true, kFlagsNormal},
    {"engine failure while verifying", [](World& w) { w.steps.verify_fail_type = 2; }, BootEnd::RETURNED,
     0xFFFFA050, 0, true, kFlagsNormal},
    {"no room for image_backup", [](World& w) { w.plan.carve_result = -2; }, BootEnd::RETURNED, 0xFFFFFC40, 0,
     true, kFlagsNormal},
    {"image_backup set-up fails otherwise", [](World& w) { w.plan.carve_result = -1; }, BootEnd::RETURNED,
     kStart, 0, false, 0x1},
    {"source sizes fail", [](World& w) { w.plan.store_sizes_result = -2; }, BootEnd::RETURNED, 0xFFFFFC20, 0,
     true, kFlagsNormal},
    {"no amss partition", [](World& w) { w.plan.ram_bytes = 0; }, BootEnd::RETURNED, 0xFFFFFC20, 0, true,
     kFlagsNormal},
    {"start word outcome 0x20", [](World& w) { w.package.start_word = 0xFFFFFC20; }, BootEnd::RETURNED,
     0xFFFFFC20, 0, true, kFlagsNormal},
    {"start word outcome 0x30", [](World& w) { w.package.start_word = 0xFFFFFC30; }, BootEnd::RETURNED,
     0xFFFFFC30, 0, true, kFlagsNormal},
    {"start word outcome 0x40", [](World& w) { w.package.start_word = 0xFFFFFC40; }, BootEnd::RETURNED,
     0xFFFFFC40, 0, true, kFlagsNormal},
    {"start word outcome 0x50", [](World& w) { w.package.start_word = 0xFFFFFC50; }, BootEnd::RETURNED,
     0xFFFFFC50, 0, true, kFlagsNormal},
    {"start word outcome 0x70 keeps slot 1",
     [](World& w) {
       // The start word ends in 0 and the stored word in slot 1. The expected 0xFFFFFC71 takes
       // step and outcome from the package but keeps the handset's slot.
       w.package.start_word = 0xFFFFFC70;
       w.units[2401] = le32(0xFFFFFFFF);
     },
     BootEnd::RETURNED, 0xFFFFFC71, 0, true, kFlagsNormal},
    {"start at the update family", [](World& w) { w.package.start_word = 0xFFF800F0; }, BootEnd::RETURNED,
     kDoneSlot1, 0, true, kFlagsNormal},
    {"cancel request",
     [](World& w) {
       // Other rows cancel with 0xAA, so the 0x12 above the low byte must not hide the request.
       // The update in progress at slot 1 is dropped for the idle word, and the cache is kept.
       w.units[2227] = le32(0x12AA);
       w.units[2401] = le32(0xFFFFA0F1);
     },
     BootEnd::RETURNED, 0xFFFFFFFE, 0, false, kFlagsNormal},
    {"migration requested", [](World& w) { w.units[2402] = le32(1); }, BootEnd::RETURNED, 0xFFFFFFFE, 0, false,
     0x100000},
    {"migration already done",
     [](World& w) {
       // A result of -3 ends like a successful migration, whereas -1 and -2 take the fatal path in
       // rows further down.
       w.units[2402] = le32(1);
       w.plan.migrate_result = -3;
     },
     BootEnd::RETURNED, 0xFFFFFFFE, 0, false, 0x100000},
    {"migration state 3 updates", [](World& w) { w.units[2402] = le32(3); }, BootEnd::RETURNED, kDoneSlot1, 0,
     true, kFlagsNormal},
    {"migration state absent is created", [](World& w) { w.units.erase(2402); }, BootEnd::RETURNED, kDoneSlot1,
     0, true, kFlagsNormal},
    {"first start without a status unit", [](World& w) { w.units.erase(2401); }, BootEnd::RETURNED, kDoneSlot1,
     0, true, kFlagsNormal},
    {"interrupted finish completes without the package",
     [](World& w) {
       // The finish step is still marked as running, so only the finish is left to do and the
       // invalid package does not matter. Slot 1 stays, because the agent's slot is not rewritten
       // in this run.
       w.units[2401] = le32(0xFF0000F1);
       w.package.valid = false;
     },
     BootEnd::RETURNED, 0xFF000001, 0, true, kFlagsNormal},
    {"finished update started again without its package records nothing",
     [](World& w) {
       // The word has no running mark, and with the package gone there is nothing to adopt. It
       // must stay as it is and not turn into the 0xFFFFFF2E that an idle handset gets. The flags
       // already hold 0x100001.
       w.units[2401] = le32(0xFF000001);
       w.units[2301] = {1, 0, 0x10, 0, 5, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0};
       w.package.present = false;
     },
     BootEnd::RETURNED, 0xFF000001, 0, true, kFlagsNormal},
    {"resume keeps the persisted step and slot", [](World& w) { w.units[2401] = le32(0xFFFFA0F1); },
     BootEnd::RETURNED, 0xFF000000, 0, true, kFlagsNormal},
    {"verified word adopts the start word again", [](World& w) { w.units[2401] = le32(0xFFFE00F1); },
     BootEnd::RETURNED, 0xFF000000, 0, true, kFlagsNormal},
    {"status size unknown once: update in progress resumes",
     [](World& w) {
       // The size query fails but the word itself can be read. Ending at slot 0 shows that the run
       // went on from slot 1; treated as a first start, it would have ended at slot 1.
       w.units[2401] = le32(0xFFFFA0F1);
       w.unit_faults.fail_probe[2401] = 1;
     },
     BootEnd::RETURNED, 0xFF000000, 0, true, kFlagsNormal},

    // The fatal path, each code the procedure raises.
    {"0x800011 error end write", [](World& w) {
       // The mismatch turns the third status write into the one that records the outcome. With
       // fitting versions the same count hits the check-version step and gives 0x800015.
       w.package.versions_fit = false;
       w.unit_faults.fail_write[2401] = 3;
     }, BootEnd::HARD_RESET, fatal_word(0x800011, 0x10), 0x800011, true, 0x1},
    {"0x800012 boot flags missing", [](World& w) {
       // The cancel request leads straight to the flags update. The fatal path must not create the
       // missing unit either, hence the empty flags field.
       w.units[2227] = le32(0xAA);
       w.units.erase(2301);
     }, BootEnd::HARD_RESET, fatal_word(0x800012, 0x10), 0x800012, true, std::nullopt},
    {"0x800013 boot flags write", [](World& w) { w.unit_faults.fail_write[2301] = 1; }, BootEnd::HARD_RESET,
     fatal_word(0x800013, 0x11), 0x800013, true, 0x1},
    {"fatal keeps an earlier bad-signature outcome", [](World& w) {
       // The outcome digit 3 was recorded before the flags write failed, and the fatal word keeps
       // it where the row above has 1.
       w.package.signature_good = false;
       w.unit_faults.fail_write[2301] = 1;
     }, BootEnd::HARD_RESET, fatal_word(0x800013, 0x30), 0x800013, true, 0x1},
    {"0x800014 start step write", [](World& w) { w.unit_faults.fail_write[2401] = 2; }, BootEnd::HARD_RESET,
     fatal_word(0x800014, 0x10), 0x800014, true, 0x1},
    {"0x800015 check version write", [](World& w) { w.unit_faults.fail_write[2401] = 3; }, BootEnd::HARD_RESET,
     fatal_word(0x800015, 0x10), 0x800015, true, 0x1},
    {"0x80001F engine failure while updating", [](World& w) { w.steps.update_fail_type = 5; },
     BootEnd::HARD_RESET, fatal_word(0x80001F, 0x10), 0x80001F, true, 0x1},
    {"0x800020 no RAM for the update family", [](World& w) {
       // Resuming inside the update family lets the failed allocation hit that step and not an
       // earlier one.
       w.units[2401] = le32(0xFFD000F0);
       w.bump_fails = true;
     }, BootEnd::HARD_RESET, fatal_word(0x800020, 0x10), 0x800020, true, 0x1},
    {"0x800029 done write", [](World& w) { w.unit_faults.fail_write[2401] = 17; }, BootEnd::HARD_RESET,
     fatal_word(0x800029, 0x11), 0x800029, true, kFlagsNormal},
    {"0x80002A finish erase", [](World& w) { w.erase_fails = true; }, BootEnd::HARD_RESET,
     fatal_word(0x80002A, 0x11), 0x80002A, false, 0x1},
    {"0x80002B fatal word at start", [](World& w) { w.units[2401] = le32(0x80001F10); }, BootEnd::HARD_RESET,
     fatal_word(0x80002B, 0x10), 0x80002B, true, 0x1},
    {"0x80002B start word outcome done", [](World& w) { w.package.start_word = 0xFFFFFC00; },
     BootEnd::HARD_RESET, fatal_word(0x80002B, 0x10), 0x80002B, true, 0x1},
    {"0x80002B start word outcome fatal", [](World& w) { w.package.start_word = 0xFFFFFC11; },
     BootEnd::HARD_RESET, fatal_word(0x80002B, 0x10), 0x80002B, true, 0x1},
    {"0x80002C start word outcome 0x60", [](World& w) { w.package.start_word = 0xFFFFFC60; },
     BootEnd::HARD_RESET, fatal_word(0x80002C, 0x60), 0x80002C, true, 0x1},
    {"0x80002D close", [](World& w) { w.unit_faults.fail_close = true; }, BootEnd::HARD_RESET,
     fatal_word(0x80002D, 0x11), 0x80002D, true, kFlagsNormal},
    {"0x80002E open: nothing can be written", [](World& w) { w.unit_faults.fail_open = true; },
     BootEnd::HARD_RESET, 0xFFFFFFFE, 0x80002E, true, 0x1},
    {"0x80002F partition list", [](World& w) { w.plan.build_result = -1; }, BootEnd::HARD_RESET,
     fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x80002F migration fails", [](World& w) {
       w.units[2402] = le32(1);
       w.plan.migrate_result = -1;
     }, BootEnd::HARD_RESET, fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x80002F table in neither form", [](World& w) {
       // Results -1 and -2 end with the same code, so this row differs from the one above only in
       // its cause.
       w.units[2402] = le32(1);
       w.plan.migrate_result = -2;
     }, BootEnd::HARD_RESET, fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x80002F migration state write", [](World& w) {
       w.units[2402] = le32(1);
       w.unit_faults.fail_write[2402] = 1;
     }, BootEnd::HARD_RESET, fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x80002F migration state 2", [](World& w) { w.units[2402] = le32(2); }, BootEnd::HARD_RESET,
     fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x80002F migration state unknown", [](World& w) { w.unit_faults.fail_probe[2402] = 1; },
     BootEnd::HARD_RESET, fatal_word(0x80002F, 0x10), 0x80002F, true, 0x1},
    {"0x800030 cancel unit missing", [](World& w) { w.units.erase(2227); }, BootEnd::HARD_RESET,
     fatal_word(0x800030, 0x10), 0x800030, true, 0x1},
    {"0x800030 cancel unit unreadable", [](World& w) { w.unit_faults.fail_read[2227] = 1; },
     BootEnd::HARD_RESET, fatal_word(0x800030, 0x10), 0x800030, true, 0x1},
    {"0x800030 status word unreadable", [](World& w) { w.unit_faults.fail_read[2401] = 1; },
     BootEnd::HARD_RESET, fatal_word(0x800030, 0x10), 0x800030, true, 0x1},
    {"0x800030 status size and read fail: no idle word written", [](World& w) {
       // The low byte 0x11 carries slot 1 from the old word. Had the failed size query led to an
       // idle word, the slot would have been lost and the byte would be 0x10.
       w.units[2401] = le32(0xFFFFA0F1);
       w.unit_faults.fail_probe[2401] = 1;
       w.unit_faults.fail_read[2401] = 1;
     }, BootEnd::HARD_RESET, fatal_word(0x800030, 0x11), 0x800030, true, 0x1},
    {"0x800031 status word in the loop", [](World& w) { w.unit_faults.fail_read[2401] = 2; },
     BootEnd::HARD_RESET, fatal_word(0x800031, 0x10), 0x800031, true, 0x1},
    {"0x800035 update step write", [](World& w) { w.unit_faults.fail_write[2401] = 11; }, BootEnd::HARD_RESET,
     fatal_word(0x800035, 0x10), 0x800035, true, 0x1},
    {"0x800036 step 0xFFFFFE00", [](World& w) { w.units[2401] = le32(0xFFFFFEF0); }, BootEnd::HARD_RESET,
     fatal_word(0x800036, 0x10), 0x800036, true, 0x1},
    {"0x800037 verified step write", [](World& w) { w.unit_faults.fail_write[2401] = 10; }, BootEnd::HARD_RESET,
     fatal_word(0x800037, 0x10), 0x800037, true, 0x1},
    {"0x800039 step without a handler", [](World& w) { w.units[2401] = le32(0x123456F0); },
     BootEnd::HARD_RESET, fatal_word(0x800039, 0x10), 0x800039, true, 0x1},
    {"0x800039 bad signature during the update family", [](World& w) {
       // A bad signature normally ends in order, but here the slot images are already being
       // updated, so the same failure has to be fatal.
       w.units[2401] = le32(0xFFD000F1);
       w.package.signature_good = false;
     }, BootEnd::HARD_RESET, fatal_word(0x800039, 0x11), 0x800039, true, 0x1},
    {"0x800039 error end cannot erase", [](World& w) {
       // Outcome and flags are stored before the erase, so the fatal word still carries outcome 7
       // and the flags already have their final value.
       w.package.versions_fit = false;
       w.erase_fails = true;
     }, BootEnd::HARD_RESET, fatal_word(0x800039, 0x70), 0x800039, false, kFlagsNormal},
    {"0x80003B idle write on cancel", [](World& w) {
       // On the cancel path the first status write is the idle word, so the same fault that gives
       // 0x800040 in a normal run gives 0x80003B here.
       w.units[2227] = le32(0xAA);
       w.unit_faults.fail_write[2401] = 1;
     }, BootEnd::HARD_RESET, fatal_word(0x80003B, 0x10), 0x80003B, true, kFlagsNormal},
    {"0x80003C start step check version", [](World& w) { w.package.start_word = 0xFFFFF8F0; },
     BootEnd::HARD_RESET, fatal_word(0x80003C, 0x10), 0x80003C, true, 0x1},
    {"0x800040 adopted word write", [](World& w) { w.unit_faults.fail_write[2401] = 1; }, BootEnd::HARD_RESET,
     fatal_word(0x800040, 0x10), 0x800040, true, 0x1},
    {"0x800041 idle word write", [](World& w) {
       // Without a status unit the first write creates the idle word, which has its own code; with
       // the unit present, write 1 adopts the start word and gives 0x800040.
       w.units.erase(2401);
       w.unit_faults.fail_write[2401] = 1;
     }, BootEnd::HARD_RESET, fatal_word(0x800041, 0x10), 0x800041, true, 0x1},
};

class ProcedurePaths : public ::testing::TestWithParam<Row> {};

// Runs one row in a fresh world. The way the boot ended is asserted first, since the remaining
// values mean little after a different end.
TEST_P(ProcedurePaths, EndsAsTheRowSays) {
  const Row& row = GetParam();
  World w = fresh_world();
  row.setup(w);
  const BootReport r = run_boot(w);
  ASSERT_EQ(r.end, row.end) << r.console;
  if (row.status) {
    EXPECT_EQ(r.status(), *row.status) << std::hex << r.status();
  }
  EXPECT_EQ(r.cache_erased, row.erased);
  if (row.flags) {
    EXPECT_EQ(r.boot_flags(), *row.flags) << std::hex << r.boot_flags();
  } else {
    // An empty flags field is a check of its own: the unit must still be missing.
    EXPECT_FALSE(r.has_unit(2301));
  }
  EXPECT_EQ(r.fatal_code(), row.fatal) << r.console;
  if (row.fatal) {
    char line[64];
    std::snprintf(line, sizeof line, "Fatal error code:0x%x\n", row.fatal);
    EXPECT_NE(r.console.find(line), std::string::npos);
    EXPECT_NE(r.console.find("Update Agent done, got fatal error!\n\n"), std::string::npos);
    EXPECT_EQ(r.delay_ms, 20000u);
    // find_event() returns a position, or a negative number when the event is absent, so "at least
    // 0" means it happened and "less than 0" means it did not.
    EXPECT_GE(r.find_event("error-screen"), 0);
    EXPECT_GE(r.find_event("backlight 0"), 0);
    EXPECT_GE(r.find_event("display-off"), 0);
    EXPECT_LT(r.find_event("reboot"), 0);  // a reset without a restart reason
  } else {
    EXPECT_EQ(r.console.find("Fatal error"), std::string::npos) << r.console;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProcedurePaths, ::testing::ValuesIn(kRows),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names: "no package" becomes "no_package". Two row names
                           // that differ only in punctuation would collide. The cast keeps
                           // std::isalnum within the range it is defined for.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Nothing from the package reaches the unit store before its signature has
// been checked, and a package that fails it changes nothing but the outcome.
TEST(ProcedureOrder, SignatureBeforeAnyPackageWrite) {
  // The four start words lead to different ends: a full run, a recorded outcome, a fatal step and
  // a jump into the update family. The order must hold for each of them.
  for (uint32_t start : {kStart, 0xFFFFFC20u, 0xFFFFF8F0u, 0xFFF800F0u}) {
    World w = fresh_world();
    w.package.start_word = start;
    const BootReport r = run_boot(w);
    const int sig = r.find_event("signature");
    ASSERT_GE(sig, 0);
    // rfind with position 0 tests for a prefix, so a write to whichever unit before the signature
    // event fails the test.
    for (int i = 0; i < sig; ++i) EXPECT_NE(r.events[i].rfind("write ", 0), 0u) << r.events[i];
  }
}

TEST(ProcedureOrder, ErrorEndRecordsOutcomeAndFlagsBeforeErase) {
  World w = fresh_world();
  w.package.versions_fit = false;
  const BootReport r = run_boot(w);
  const int outcome = r.find_event("write 2401=0xfffff870");
  const int flags = r.find_event("write 2301");
  const int erase = r.find_event("erase cache");
  // Only the outcome needs an assertion of its own: a missing flags or erase event has a negative
  // position and fails one of the two comparisons below.
  ASSERT_GE(outcome, 0);
  EXPECT_LT(outcome, flags);
  EXPECT_LT(flags, erase);
  EXPECT_NE(r.console.find("do_fota_error_end\n"), std::string::npos);
}

TEST(ProcedureOrder, CancelAndMigrationReadNoPackage) {
  // The unary plus turns both lambdas into plain function pointers, which gives the list a single
  // element type.
  for (auto setup : {+[](World& w) { w.units[2227] = le32(0xAA); }, +[](World& w) { w.units[2402] = le32(1); }}) {
    World w = fresh_world();
    setup(w);
    const BootReport r = run_boot(w);
    EXPECT_LT(r.find_event("parse"), 0);
    EXPECT_LT(r.find_event("erase"), 0);
  }
}

TEST(ProcedureOrder, MigrationCommitsTableStateAndFlagsTogether) {
  World w = fresh_world();
  w.units[2402] = le32(1);
  const BootReport r = run_boot(w);
  EXPECT_EQ(r.word(2402), 2u);
  EXPECT_EQ(r.units.at(66666), (std::vector<uint8_t>{0, 1, 0, 0x10}));
  // One commit carries all three writes.
  int commits = 0;
  // The comparison adds 1 for each commit event. With more than one commit, a power cut in between
  // could leave the table rewritten while the state still asks for migration.
  for (const auto& e : r.events) commits += e == "commit";
  EXPECT_EQ(commits, 1);
}

TEST(ProcedureOrder, RamAreasAreBlockAlignedAndSizedByThePlan) {
  World w = fresh_world();
  // 0x60000 is the 393216 that the event below must show, so the area's size comes from the plan
  // and not from a constant.
  w.plan.ram_bytes = 0x60000;
  const BootReport r = run_boot(w);
  EXPECT_GE(r.find_event("ram aligned 393216"), 0);
  EXPECT_LT(r.find_event("ram unaligned"), 0);
}

TEST(ProcedureOrder, CloseEndsWithTheScreen) {
  const BootReport r = run_boot(fresh_world());
  ASSERT_EQ(r.end, BootEnd::RETURNED);
  EXPECT_EQ(r.events.back(), "ui-finish");
}

TEST(ProcedureOrder, EngineErrorIsStoredBeforeTheEnd) {
  World w = fresh_world();
  // The status word has room only for an outcome digit, so the engine's full error code goes to
  // unit 32401.
  w.steps.verify_fail_type = 4;
  const BootReport r = run_boot(w);
  EXPECT_EQ(r.word(32401), 0x80010001u);
}

// Every step code resumes at itself, with the package checked again; the
// finish needs no package.
TEST(ProcedureResume, EveryStepCode) {
  const uint32_t steps[] = {0xFFFFFC00, 0xFFFFF800, 0xFFFFF000, 0xFFFFE000, 0xFFFFC000, 0xFFFFA000,
                            0xFFFF8000, 0xFFFF0000, 0xFFF80000, 0xFFF00000, 0xFFD00000, 0xFFE00000,
                            0xFFC00000, 0xFF800000, 0xFF000000};
  for (uint32_t step : steps) {
    for (uint32_t slot : {0u, 1u}) {
      World w = fresh_world();
      // The F digit marks the step as running, and the last digit is the slot: step 0xFFFFFC00 at
      // slot 1 is stored as 0xFFFFFCF1.
      w.units[2401] = le32(step | 0xF0 | slot);
      const BootReport r = run_boot(w);
      ASSERT_EQ(r.end, BootEnd::RETURNED) << std::hex << step << r.console;
      char show[32];
      std::snprintf(show, sizeof show, "show 0x%08x", step);
      // The first step shown must be the resumed one; if an earlier step had been shown first, the
      // two positions would differ.
      EXPECT_EQ(r.find_event("show"), r.find_event(show)) << std::hex << step;
      EXPECT_EQ(r.find_event("parse") >= 0, step != 0xFF000000) << std::hex << step;
      // The slot flips only when the agent's own slot is updated in this run.
      const bool flips = step != 0xFF000000;
      // Slot 1 resumed at 0xFFFFA000 ends as 0xFF000000, while slot 1 resumed at the finish stays
      // 0xFF000001.
      EXPECT_EQ(r.status(), 0xFF000000u | (slot ^ (flips ? 1u : 0u))) << std::hex << step;
      EXPECT_LT(r.find_event("write 2401=0xfffffc"), 0) << "start word adopted at " << std::hex << step;
    }
  }
}

// A power cut after each persistent write (unit-store commit or cache
// erase), then a boot without faults: the next boot resumes at the step the
// cut left persisted and ends as the uncut run did.
struct CutScenario {
  // Holds no expected values: the uncut run of the same scenario provides them.
  const char* name;
  std::function<void(World&)> setup;
};

// States on its own which step a boot must begin with. The start word is adopted when the F digit
// is missing, or at the verified or idle step; otherwise the stored step goes on. So 0xFFFFA0F1
// gives 0xFFFFA000, while 0xFFFFFFFE with start word 0xFFF800F0 gives 0xFFF80000.
uint32_t expected_first_step(uint32_t persisted, uint32_t start_word) {
  const uint32_t step = persisted & 0xFFFFFF00;
  const bool adopt = (persisted & 0xF0) != 0xF0 || step == 0xFFFE0000 || step == 0xFFFFFF00;
  return adopt ? (start_word & 0xFFFFFF00) : step;
}

TEST(ProcedurePowerCut, EveryWriteResumes) {
  const CutScenario scenarios[] = {
      {"complete update", [](World&) {}},
      {"start at the update family", [](World& w) { w.package.start_word = 0xFFF800F0; }},
      {"version mismatch", [](World& w) { w.package.versions_fit = false; }},
      {"engine failure while verifying", [](World& w) { w.steps.verify_fail_type = 1; }},
      {"external component", [](World& w) { w.package.components = {0, 5, 6}; }},
      {"no room for image_backup", [](World& w) { w.plan.carve_result = -2; }},
  };
  for (const auto& sc : scenarios) {
    World w = fresh_world();
    sc.setup(w);
    const BootReport clean = run_boot(w);
    ASSERT_EQ(clean.end, BootEnd::RETURNED) << sc.name;
    // With fewer than two persistent writes the loop below would not run, and the scenario would
    // pass without testing a cut.
    ASSERT_GT(clean.persistent_ops, 1) << sc.name;
    for (int cut = 1; cut < clean.persistent_ops; ++cut) {
      World wc = w;
      wc.cut_after_op = cut;
      const BootReport at_cut = run_boot(wc);
      ASSERT_EQ(at_cut.end, BootEnd::POWER_CUT) << sc.name << " cut " << cut;
      const World after = next_world(wc, at_cut);
      const BootReport next = run_boot(after);
      ASSERT_EQ(next.end, BootEnd::RETURNED) << sc.name << " cut " << cut << next.console;
      const uint32_t persisted = at_cut.status();
      // Once the cache is erased there is no start word to adopt, so the step is compared only
      // while the package is there or the stored word is the running finish, which needs none. The
      // mask drops the slot digit.
      if (after.package.present || (persisted & 0xFFFFFFF0) == 0xFF0000F0) {
        char show[32];
        std::snprintf(show, sizeof show, "show 0x%08x", expected_first_step(persisted, w.package.start_word));
        EXPECT_EQ(next.find_event("show"), next.find_event(show))
            << sc.name << " cut " << cut << " persisted " << std::hex << persisted;
      }
      // Status, flags, engine error and migration state must match the uncut run, including the
      // slot digit, so a resumed run may not flip the slot a second time.
      for (uint32_t id : {2401u, 2301u, 32401u, 2402u})
        EXPECT_EQ(next.word(id), clean.word(id)) << sc.name << " cut " << cut << " unit " << id;
      EXPECT_EQ(next.cache_erased, clean.cache_erased) << sc.name << " cut " << cut;
    }
  }
}

}  // namespace
