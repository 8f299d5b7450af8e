// The partition steps over fakes of what they call: the installer (records
// each UpdateParams and answers what the test says), the unit store (a map),
// the flash (tests/lbm's fake at the raw partition level), the log
// (tests/support) and the ends of a run (recorded; the fatal path leaves the
// step by longjmp).
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/agent_ram.h"
#include "agent/error_end.h"
#include "agent/fatal_codes.h"
#include "agent/fatal_error.h"
#include "agent/logical_block_manager.h"
#include "agent/partition_plan.h"
#include "agent/partition_steps.h"
#include "agent/port_context.h"
#include "agent/progress_display.h"
#include "agent/status_word.h"
#include "agent/update_steps.h"
#include "board/platform/console_log.h"
#include "board/unitstore/unit_store.h"
#include "engine/installer/installer.h"
#include "engine/installer/port_interface.h"
#include "board/platform/bus_addr.h"
#include "tests/lbm/fake_flash.h"
#include "tests/support/fake_bump.h"
#include "tests/support/fake_raw_partitions.h"
#include "tests/support/fake_log.h"


namespace {

constexpr uint32_t B = FakeFlash::kBlockSize;

// Values are copied out of UpdateParams and the port context during the call, so the tests can
// check them after the step has returned. Of the partition list, entry 0 alone is recorded.
struct InstallerCall {
  uint32_t op;
  uint32_t pass;
  std::string partition;
  std::string name;  // UTF-16 name, narrowed
  uint32_t sector_size, block_size, size, num_buff, bck0, bck1, ram_size, partition_count, id_count, kind;
  uint8_t rom_type, compression_type;
  uint32_t blocks_needed, target_size;
  uint32_t image_first_word;
};

// One object holds both what a test scripts (answers, sizes, failures) and what the fakes
// observed. SetUp replaces it whole, so neither a scripted answer nor a recorded call carries over
// into the next case.
struct Recorder {
  std::vector<InstallerCall> calls;
  // An op without an entry answers 0, which the steps take as success.
  std::map<uint32_t, EngineError> answer_by_op;  // op -> result
  std::vector<uint32_t> status_writes;
  bool fail_status_write = false;
  std::vector<uint32_t> error_ends;  // kinds
  // Stays 0 until fatal_error runs; a later fatal end overwrites the earlier code.
  uint32_t fatal = 0;
  std::vector<uint32_t> engine_errors;
  int32_t engine_error_answer = 0;  // what engine_error_store answers
  std::map<uint32_t, uint32_t> elf_sizes;
  // Points at the fixture's jump buffer. Jumping is valid only while StepsTest::run is still on
  // the stack, so a step that may end fatally has to be started through run.
  std::jmp_buf* fatal_jump = nullptr;
  // Optional work the fake engine does on op 0: write this block image.
  std::vector<uint8_t> write_on_update;
  // The error end returns even in the update family (the real one is fatal
  // there): the step must not go on.
  bool error_end_returns = false;
};
Recorder rec;

}  // namespace

// ---- fakes of the interfaces the steps call ----
int32_t progress_show_step() { return 0; }
// The low byte of a status word carries the outcome and the slot bit, so it is masked off before
// the lookup. Steps without a case get the marker 0xABCDEF00, whose low byte is clear so that a
// caller can still OR outcome and slot into it.
uint32_t update_step_next(uint32_t step) {
  switch (step & 0xFFFFFF00u) {
    case STEP_VERIFY_UA: return STEP_VERIFY_RECOVERY;
    case STEP_VERIFY_BOOT: return STEP_VERIFIED;
    case STEP_UPDATE_AMSS_FS: return STEP_UPDATE_AMSS;
    case STEP_UPDATE_BOOT: return STEP_UPDATE_UA;
    case STEP_UPDATE_UA: return STEP_DONE;
    default: return 0xABCDEF00;
  }
}
// Returns 1 for success and 0 for failure. A refused write is not recorded, so status_writes lists
// just the words that were stored.
int32_t unit_store_write_update_status(uint32_t word) {
  if (rec.fail_status_write) return 0;
  rec.status_writes.push_back(word);
  return 1;
}
int32_t do_fota_error_end(uint32_t status, uint32_t kind) {
  // For an update-family status this leaves by longjmp before the kind is recorded, so error_ends
  // stays empty and rec.fatal holds 0x800039. With error_end_returns set, the kind is recorded and
  // control goes back to the step.
  if (step_is_update_family(status_step(status)) && !rec.error_end_returns) fatal_error(0x800039);
  rec.error_ends.push_back(kind);
  return 0;
}
void fatal_error(uint32_t code) {
  rec.fatal = code;
  // Control resumes at the setjmp in run with the value 1; nothing after the fatal call in the
  // step is executed.
  std::longjmp(*rec.fatal_jump, 1);
}
int32_t engine_error_store(uint32_t error) {
  rec.engine_errors.push_back(error);
  return rec.engine_error_answer;
}
// A type with no entry reads as size 0, which the steps treat as "no source size recorded".
uint32_t src_elf_size(uint32_t type) {
  auto it = rec.elf_sizes.find(type);
  return it == rec.elf_sizes.end() ? 0 : it->second;
}
EngineError installer_entry(UpdateParams* p) {
  // The step must pass its PortContext as user_data: the cast is unchecked, and the partition,
  // pass and image RAM are read through it.
  auto* ctx = static_cast<PortContext*>(p->user_data);
  InstallerCall c{};
  c.op = p->op;
  c.pass = ctx->pass;
  c.partition = ctx->partition->name;
  // The name must end with a zero unit. Each unit is cut to its low byte, which is enough for the
  // ASCII names compared here.
  for (const uint16_t* u = p->partitions[0].name; *u; u++) c.name += static_cast<char>(*u);
  c.sector_size = p->partitions[0].sector_size;
  c.block_size = p->partitions[0].block_size;
  c.size = p->partitions[0].size;
  c.num_buff = p->num_buff;
  c.bck0 = p->bckbuffer[0];
  c.bck1 = p->bckbuffer[1];
  c.ram_size = p->ram_size;
  c.partition_count = p->partition_count;
  c.id_count = p->id_count;
  c.kind = p->kind;
  c.rom_type = p->partitions[0].rom_type;
  c.compression_type = p->partitions[0].compression_type;
  c.blocks_needed = ctx->blocks_needed;
  c.target_size = ctx->target_size;
  // Taken before the optional writes below, so it shows the image RAM as the step handed it over.
  std::memcpy(&c.image_first_word, ctx->image_ram, 4);
  rec.calls.push_back(c);
  if (p->op == 0 && !rec.write_on_update.empty()) {
    // The image size should be a whole number of blocks, since block k is passed from offset k *
    // B. For 3 * B the loop writes offsets 0, B and 2 * B. A failed write returns its own error
    // ahead of any scripted answer.
    for (uint32_t k = 0; k * B < rec.write_on_update.size(); k++)
      if (VN_WriteBlock(ctx, k * B, rec.write_on_update.data() + k * B) != 0) return 0x80000021;
  }
  auto it = rec.answer_by_op.find(p->op);
  return it == rec.answer_by_op.end() ? 0 : it->second;
}
// Port functions that the steps' module does not call.
int32_t progress_draw(uint32_t) { return 0; }
EngineError dp_locate_component(uint32_t, uint32_t*, uint32_t*, const uint32_t*, uint32_t, uint8_t) {
  return ENGINE_ERR_NO_COMPONENT;
}

namespace {

RawPartition part(const char* name, uint32_t first, uint32_t count) {
  RawPartition p{};
  // The struct is zeroed first and at most size - 1 characters are copied, so the name stays
  // zero-terminated even when it is cut.
  std::strncpy(p.name, name, sizeof p.name - 1);
  p.first_block = first;
  p.block_count = count;
  p.page_data_size = 2048;
  return p;
}

// RadioUpdateEntry bytes: type, delta size, target size, last.
std::vector<uint8_t> entry(uint32_t type, uint32_t delta_size, uint32_t target) {
  std::vector<uint8_t> e(16);
  const uint32_t w[4] = {type, delta_size, target, 0};
  std::memcpy(e.data(), w, 16);
  return e;
}

class StepsTest : public ::testing::Test {
 protected:
  // Tests also call this directly to start afresh in the middle of a test or loop, so it has to
  // restore everything itself and not rely on a newly built fixture.
  void SetUp() override {
    rec = Recorder{};
    fake_log_text().clear();
    // Has to follow the Recorder reset, which sets this pointer to null.
    rec.fatal_jump = &jump;
    g_flash.reset(120);
    fake_raw_partitions_clear();
    // Later block numbers come from this table: fota0 is 10 to 13, fota1 14 to 17, boot 20 to 25,
    // amss_fs 30 to 37 and dsp1 40 to 43. There is deliberately no partition for IT_RECOVERY; the
    // missing-partition cases depend on that.
    const RawPartition parts[] = {part("image_backup", 0, 10), part("fota0", 10, 4), part("fota1", 14, 4),
                                  part("boot", 20, 6), part("amss_fs", 30, 8), part("dsp1", 40, 4)};
    for (const auto& p : parts) raw_partition_add(&p);
    lbm_state_reset();
    // Zero differs from the 0xFF of erased flash, so a test that finds 0xFFFFFFFF in the image
    // knows the step put it there.
    ram.assign(16 * B, 0);
    // The engine RAM is handed over by bus address.
    static std::vector<uint8_t> engine_block(64);
    // The bus region is registered once per process. The buffer is static as well, so the
    // registered address stays valid for every later fixture.
    static bool registered = false;
    if (!registered) bus_region_register(engine_block.data(), 64);
    registered = true;
    // The globals are set again each time because a new fixture has its own vector and therefore
    // another address.
    image_ram = ram.data();
    image_ram_bytes = static_cast<uint32_t>(ram.size());
    engine_ram = engine_block.data();
    info = PackageInfo{};
    delta.assign(100, 0x77);
    entries.clear();
    // The boot source is 5 bytes over two blocks, which makes rounding up visible. IT_AMSS_FS and
    // IT_RECOVERY have no source size by default.
    rec.elf_sizes = {{IT_UA, 3 * B}, {IT_BOOT, 2 * B + 5}, {IT_DSP, B}};
  }
  // Supplies a component entry and its delta; with no delta a step merely advances. info keeps raw
  // pointers into entries and delta, so neither may be changed for this type while a step can
  // still use them.
  void give(uint32_t type, uint32_t target) {
    entries[type] = entry(type, static_cast<uint32_t>(delta.size()), target);
    info.component[type] = entries[type].data();
    info.delta[type] = delta.data();
  }
  void fill_block(uint32_t block, uint32_t word) {
    for (uint32_t i = 0; i < B; i += 4) std::memcpy(g_flash.block_ptr(block) + i, &word, 4);
  }
  // Runs a step; true when it returned, false when it ended on the fatal path.
  bool run(int32_t (*step)(uint32_t, const PackageInfo*), uint32_t status, int32_t* answer) {
    // setjmp returns 0 on the direct call and 1 after fatal_error. On the fatal path *answer is
    // never assigned, so it keeps the caller's initial value, such as -9, which differs from the 0
    // and -1 the tests expect from steps.
    if (setjmp(jump) == 0) {
      *answer = step(status, &info);
      return true;
    }
    return false;
  }
  std::jmp_buf jump;
  std::vector<uint8_t> ram, delta;
  std::map<uint32_t, std::vector<uint8_t>> entries;
  PackageInfo info;
};

TEST_F(StepsTest, VerifyOfTheAgentSlotCopiesTheRunningSlotAndVerifiesTheCopy) {
  for (const uint32_t slot : {0u, 1u}) {
    SetUp();
    give(IT_UA, 3 * B);
    // Slot bit 0 means fota0 (block 10) is running and fota1 (block 14) receives the copy; bit 1
    // swaps them.
    const uint32_t running = slot ? 14 : 10, other = slot ? 10 : 14;
    // Each block gets a different word, so blocks copied in the wrong order would fail the
    // comparison.
    for (uint32_t b = 0; b < 4; b++) fill_block(running + b, 0x1000 + b);
    int32_t answer = -9;
    ASSERT_TRUE(run(step_verify_partition, STEP_VERIFY_UA | OUTCOME_RUNNING | slot, &answer));
    EXPECT_EQ(answer, 0);
    for (uint32_t b = 0; b < 4; b++)
      EXPECT_EQ(0, std::memcmp(g_flash.block_ptr(other + b), g_flash.block_ptr(running + b), B)) << b;
    ASSERT_EQ(rec.calls.size(), 2u);
    // Verification takes two engine calls, op 1 as the scout and then op 2 as the dry run, both on
    // the copy and not on the running slot.
    EXPECT_EQ(rec.calls[0].op, 1u);
    EXPECT_EQ(rec.calls[1].op, 2u);
    EXPECT_EQ(rec.calls[0].pass, 1u);
    EXPECT_EQ(rec.calls[1].pass, 2u);
    EXPECT_EQ(rec.calls[0].partition, slot ? "fota0" : "fota1");
    EXPECT_EQ(rec.calls[0].name, "IT_UA");
    ASSERT_EQ(rec.status_writes.size(), 1u);
    // Verifying moves to the next step but leaves the slot bit as it was.
    EXPECT_EQ(rec.status_writes[0], STEP_VERIFY_RECOVERY | OUTCOME_RUNNING | slot);
  }
}

TEST_F(StepsTest, UpdateParamsCarryWhatTheEngineIsTold) {
  give(IT_BOOT, 2 * B + 100);
  int32_t answer = -9;
  ASSERT_TRUE(run(step_update_partition, STEP_UPDATE_BOOT | OUTCOME_RUNNING, &answer));
  ASSERT_EQ(rec.calls.size(), 1u);
  const auto& c = rec.calls[0];
  EXPECT_EQ(c.op, 0u);
  EXPECT_EQ(c.pass, 0u);
  EXPECT_EQ(c.name, "IT_BOOT");
  EXPECT_EQ(c.sector_size, B);
  EXPECT_EQ(c.block_size, B);
  // This is the size of the whole boot partition, six blocks, not that of the image.
  EXPECT_EQ(c.size, 6 * B);
  EXPECT_EQ(c.num_buff, 2u);
  EXPECT_EQ(c.bck0, 0u);
  EXPECT_EQ(c.bck1, B);
  EXPECT_EQ(c.ram_size, 0x800000u);
  EXPECT_EQ(c.partition_count, 1u);
  EXPECT_EQ(c.id_count, 1u);
  EXPECT_EQ(c.kind, 1u);
  EXPECT_EQ(c.rom_type, 4);
  EXPECT_EQ(c.compression_type, 2);
  EXPECT_EQ(c.blocks_needed, 3u);  // max(2B + 5, 2B + 100) rounds up to 3 blocks
  // Zero here because boot is patched from its existing contents; the amss_fs test below expects
  // the component's target size instead.
  EXPECT_EQ(c.target_size, 0u);
  EXPECT_EQ(answer, 0);
}

TEST_F(StepsTest, UpdateOfTheAgentSlotRewritesTheOtherSlotAndFlipsTheBitWithTheNextStep) {
  for (const uint32_t slot : {0u, 1u}) {
    SetUp();
    give(IT_UA, 3 * B);
    // The fill byte depends on the slot, so a block left from the other round could not pass the
    // check below.
    rec.write_on_update.assign(3 * B, static_cast<uint8_t>(0x30 + slot));
    int32_t answer = -9;
    ASSERT_TRUE(run(step_update_partition, STEP_UPDATE_UA | OUTCOME_RUNNING | slot, &answer));
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(rec.calls.at(0).partition, slot ? "fota0" : "fota1");
    const uint32_t other = slot ? 10 : 14;
    EXPECT_EQ(g_flash.block_ptr(other)[7], 0x30 + slot);
    ASSERT_EQ(rec.status_writes.size(), 1u);
    // The next step and the flipped slot bit go out in a single status word. Starting from slot 0
    // the stored word has bit 0 set, and starting from slot 1 it is clear.
    EXPECT_EQ(rec.status_writes[0], STEP_DONE | OUTCOME_RUNNING | (slot ^ 1));
  }
}

TEST_F(StepsTest, AmssFsIsRebuiltOnABlankPartitionFromTheComponentSize) {
  give(IT_AMSS_FS, B + 10);
  // Old data is put in the partition first, so the blank image and the erased blocks can come only
  // from the step itself.
  for (uint32_t b = 30; b < 38; b++) fill_block(b, 0xDEAD0000 + b);
  int32_t answer = -9;
  ASSERT_TRUE(run(step_update_partition, STEP_UPDATE_AMSS_FS | OUTCOME_RUNNING, &answer));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].image_first_word, 0xFFFFFFFFu);  // the engine saw a blank image
  EXPECT_EQ(rec.calls[0].target_size, B + 10);
  EXPECT_EQ(rec.calls[0].blocks_needed, 2u);
  // All eight blocks must be blank, not just the two the image needs. The fake engine writes
  // nothing here, so they stay erased after the step.
  for (uint32_t b = 30; b < 38; b++) EXPECT_TRUE(g_flash.block_erased(b)) << b;
}

// A case ends in one of two ways: with a nonzero fatal code, where error_end is not looked at, or
// with fatal 0 and the expected error-end kind.
struct RefusalCase {
  const char* what;
  bool update;          // step_update_partition, else step_verify_partition
  uint32_t status;
  int type;             // component given (-1 none)
  uint32_t target;
  uint32_t elf;         // source size recorded for the type (0: none)
  uint32_t fatal;       // expected fatal code, 0 none
  int error_end;        // expected error-end kind, -1 none
};

TEST_F(StepsTest, RefusalsEndAsTheFamilyRequiresAndEraseNothing) {
  // The sizes are chosen against the partition table: 7 * B exceeds boot's six blocks, 9 * B
  // exceeds amss_fs's eight, and a 5 * B source exceeds dsp1's four. Rounding 0xFFFFFFFF up to
  // blocks in 32 bits would wrap to a tiny count and seem to fit. Code 0x800039 is what the fake
  // error end raises for an update-family status.
  const RefusalCase cases[] = {
      {"update with zero target size", true, STEP_UPDATE_BOOT | 0xF0, IT_BOOT, 0, 2 * B, 0x80001E, -1},
      {"update with no source size", true, STEP_UPDATE_DSP | 0xF0, IT_DSP, B, 0, 0x80001E, -1},
      {"amss_fs with zero target", true, STEP_UPDATE_AMSS_FS | 0xF0, IT_AMSS_FS, 0, 0, 0x80001E, -1},
      {"amss_fs larger than its partition", true, STEP_UPDATE_AMSS_FS | 0xF0, IT_AMSS_FS, 9 * B, 0, 0x80001D, -1},
      {"amss_fs whose size wraps in 32 bits", true, STEP_UPDATE_AMSS_FS | 0xF0, IT_AMSS_FS, 0xFFFFFFFF, 0,
       0x80001D, -1},
      {"update image larger than the partition", true, STEP_UPDATE_BOOT | 0xF0, IT_BOOT, 7 * B, 2 * B, 0x80001D,
       -1},
      {"update step outside the family", true, STEP_VERIFY_BOOT | 0xF0, IT_BOOT, B, B, 0x800019, -1},
      {"update of a missing partition", true, STEP_UPDATE_RECOVERY | 0xF0, IT_RECOVERY, B, B, 0x800039, -1},
      {"verify source larger than the bytes read", false, STEP_VERIFY_DSP | 0xF0, IT_DSP, B, 5 * B, 0, 0x20},
      {"verify with no source size", false, STEP_VERIFY_BOOT | 0xF0, IT_BOOT, B, 0, 0, 0x20},
      {"verify of a missing partition", false, STEP_VERIFY_RECOVERY | 0xF0, IT_RECOVERY, B, B, 0, 0x20},
      {"verify step outside the family", false, STEP_UPDATE_BOOT | 0xF0, IT_BOOT, B, B, 0x800039, -1},
  };
  for (const auto& c : cases) {
    SetUp();
    // The default sizes are dropped so that elf == 0 really means that no source size is known.
    rec.elf_sizes.clear();
    if (c.elf) rec.elf_sizes[c.type] = c.elf;
    if (c.type >= 0) give(c.type, c.target);
    // The pattern in amss_fs is the witness for "erase nothing": a refusal has to come before the
    // partition is blanked.
    for (uint32_t b = 30; b < 38; b++) fill_block(b, 0xDEAD0000 + b);
    int32_t answer = -9;
    const bool returned = run(c.update ? step_update_partition : step_verify_partition, c.status, &answer);
    if (c.fatal) {
      EXPECT_FALSE(returned) << c.what;
      EXPECT_EQ(rec.fatal, c.fatal) << c.what;
    } else {
      ASSERT_TRUE(returned) << c.what;
      EXPECT_EQ(answer, -1) << c.what;
      ASSERT_EQ(rec.error_ends.size(), 1u) << c.what;
      EXPECT_EQ(rec.error_ends[0], static_cast<uint32_t>(c.error_end)) << c.what;
    }
    EXPECT_TRUE(rec.calls.empty()) << c.what;
    EXPECT_TRUE(rec.status_writes.empty()) << c.what;
    for (uint32_t b = 30; b < 38; b++) EXPECT_FALSE(g_flash.block_erased(b)) << c.what << " block " << b;
  }
}

TEST_F(StepsTest, NoDeltaOnlyAdvances) {
  int32_t answer = -9;
  ASSERT_TRUE(run(step_verify_partition, STEP_VERIFY_DSP | 0xF0, &answer));
  EXPECT_EQ(answer, 0);
  // The recorder is not reset between the two runs, so status_writes collects both words. The
  // first is the marker because update_step_next has no case for STEP_VERIFY_DSP.
  ASSERT_TRUE(run(step_update_partition, STEP_UPDATE_UA | 0xF0 | 1, &answer));
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(rec.calls.empty());
  // The slot bit is not flipped when the agent's slot has no delta.
  EXPECT_EQ(rec.status_writes, (std::vector<uint32_t>{0xABCDEF00 | 0xF0, STEP_DONE | 0xF0 | 1}));
  EXPECT_EQ(g_flash.ops, 0u);
}

TEST_F(StepsTest, EngineFailuresAreStoredLoggedAndEndTheRun) {
  give(IT_BOOT, 2 * B);
  rec.answer_by_op[1] = 0x8001001E;
  int32_t answer = -9;
  ASSERT_TRUE(run(step_verify_partition, STEP_VERIFY_BOOT | 0xF0, &answer));
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(rec.calls.size(), 1u);  // the dry run is not attempted after a failed scout
  EXPECT_EQ(rec.engine_errors, (std::vector<uint32_t>{0x8001001E}));
  EXPECT_EQ(rec.error_ends, (std::vector<uint32_t>{0x50}));
  // The logged code is the error without its top bit: 0x8001001E becomes 0x1001E, which is 65536 +
  // 30 = 65566.
  EXPECT_NE(fake_log_text().find("Vandrel error 0x8001001E, code = 0x1001E (65566)\n"), std::string::npos) << fake_log_text();

  SetUp();
  give(IT_BOOT, 2 * B);
  rec.answer_by_op[0] = 0x8000013F;
  EXPECT_FALSE(run(step_update_partition, STEP_UPDATE_BOOT | 0xF0, &answer));
  EXPECT_EQ(rec.fatal, 0x80001Fu);
  // The engine's error has to be stored before the fatal end, since nothing in the step runs after
  // it.
  EXPECT_EQ(rec.engine_errors, (std::vector<uint32_t>{0x8000013F}));
  EXPECT_TRUE(rec.status_writes.empty());
  EXPECT_EQ(fake_log_text().find("not stored"), std::string::npos) << fake_log_text();
}

// A store that cannot keep the engine's error is logged; the step ends as
// it would have.
TEST_F(StepsTest, AnEngineErrorTheStoreCannotKeepIsLogged) {
  give(IT_BOOT, 2 * B);
  rec.answer_by_op[1] = 0x8001001E;
  rec.engine_error_answer = -1;
  int32_t answer = -9;
  ASSERT_TRUE(run(step_verify_partition, STEP_VERIFY_BOOT | 0xF0, &answer));
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(rec.error_ends, (std::vector<uint32_t>{0x50}));
  EXPECT_NE(fake_log_text().find("Engine error 0x8001001E not stored\n"), std::string::npos) << fake_log_text();

  SetUp();
  give(IT_BOOT, 2 * B);
  rec.answer_by_op[0] = 0x8000013F;
  rec.engine_error_answer = -1;
  EXPECT_FALSE(run(step_update_partition, STEP_UPDATE_BOOT | 0xF0, &answer));
  EXPECT_EQ(rec.fatal, 0x80001Fu);
  EXPECT_NE(fake_log_text().find("Engine error 0x8000013F not stored\n"), std::string::npos) << fake_log_text();
}

// "amss_fs" is rebuilt on a blank partition: a block that can be neither
// erased nor retired stops the step before the engine runs. A block that
// is retired instead is no obstacle.
TEST_F(StepsTest, AmssFsWhoseEraseFailsIsFatal) {
  give(IT_AMSS_FS, B + 10);
  // Block 33 lies inside amss_fs (30 to 37). Failing both the erase and the bad-block mark leaves
  // no way to retire it.
  g_flash.fail_erase = {33};
  g_flash.fail_mark = {33};
  int32_t answer = -9;
  EXPECT_FALSE(run(step_update_partition, STEP_UPDATE_AMSS_FS | OUTCOME_RUNNING, &answer));
  EXPECT_EQ(rec.fatal, 0x80001Du);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(rec.status_writes.empty());

  SetUp();
  give(IT_AMSS_FS, B + 10);
  // Now the mark succeeds, so the block is retired. Seven usable blocks remain and the image of B
  // + 10 bytes needs two.
  g_flash.fail_erase = {33};
  ASSERT_TRUE(run(step_update_partition, STEP_UPDATE_AMSS_FS | OUTCOME_RUNNING, &answer));
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(g_flash.marked_bad[33]);
}

TEST_F(StepsTest, FailedStatusWritesAreFatal) {
  give(IT_BOOT, 2 * B);
  rec.fail_status_write = true;
  int32_t answer;
  EXPECT_FALSE(run(step_verify_partition, STEP_VERIFY_BOOT | 0xF0, &answer));
  EXPECT_EQ(rec.fatal, 0x800016u);
  // No SetUp in between, because it would clear fail_status_write. The two steps report the same
  // failure with different codes, and the second replaces the first in rec.fatal.
  EXPECT_FALSE(run(step_update_partition, STEP_UPDATE_BOOT | 0xF0, &answer));
  EXPECT_EQ(rec.fatal, 0x800035u);
}

// The agent's slot is verified through a copy of the running slot in the
// other one; a copy that cannot be made or does not read back equal ends the
// run with an error before the engine sees it.
TEST_F(StepsTest, AgentSlotCopyThatFailsItsCheckEndsTheVerify) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // With slot bit 0 the copy goes from blocks 10 to 13 into 14 to 17, so the failures are placed
  // in 14 and 15, on the receiving side.
  const Case cases[] = {
      {"other slot missing",
       [] {
         fake_raw_partitions_clear();
         const RawPartition parts[] = {part("image_backup", 0, 10), part("fota0", 10, 4)};
         for (const auto& p : parts) raw_partition_add(&p);
       }},
      {"copy falls short: the other slot's blocks fail their programs",
       [] { g_flash.fail_program = {14, 15}; }},
      {"copy reads back different", [] { g_flash.read_flip = {15}; }},
      {"no memory for the read-back", [] { fake_bump_set_refusal([] { return true; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    give(IT_UA, 3 * B);
    for (uint32_t b = 0; b < 4; b++) fill_block(10 + b, 0x1000 + b);
    // Must come after SetUp, which would otherwise restore the partitions and the flash and undo
    // the arranged failure.
    c.arrange();
    int32_t answer = -9;
    ASSERT_TRUE(run(step_verify_partition, STEP_VERIFY_UA | OUTCOME_RUNNING, &answer));
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(rec.error_ends, (std::vector<uint32_t>{OUTCOME_ERROR}));
    // SetUp does not touch the allocation hook, so it is removed here before the next case.
    fake_bump_set_refusal(nullptr);
    EXPECT_TRUE(rec.calls.empty()) << "the engine ran on a bad copy";
    EXPECT_TRUE(rec.status_writes.empty());
  }
}

// A missing target in the update family ends fatally even when the error end
// came back.
TEST_F(StepsTest, MissingUpdateTargetIsFatalEvenIfTheErrorEndReturns) {
  give(IT_RECOVERY, B);
  // With a source size recorded, the missing partition is the only thing left to stop the step.
  rec.elf_sizes[IT_RECOVERY] = B;
  rec.error_end_returns = true;
  int32_t answer = -9;
  EXPECT_FALSE(run(step_update_partition, STEP_UPDATE_RECOVERY | OUTCOME_RUNNING, &answer));
  EXPECT_EQ(rec.fatal, FATAL_ERROR_END);
  // The recorded kind proves that the error end was reached and came back, so the fatal code was
  // raised by the step afterwards.
  EXPECT_EQ(rec.error_ends, (std::vector<uint32_t>{OUTCOME_ERROR}));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(g_flash.ops, 0u);
}

TEST(StepHelpers, BlocksNeededAndNames) {
  // The larger of the two sizes is rounded up to blocks of 0x20000: 0x20001 is one byte over a
  // block and needs two, while exactly 0x20000 needs one.
  EXPECT_EQ(blocks_needed(0x20001, 0x10000), 2u);
  EXPECT_EQ(blocks_needed(0x20000, 0x20000), 1u);
  // Adding 0x1FFFF before dividing would wrap in 32 bits to 0x1FFFE and give 0 blocks; the right
  // count is 0x8000.
  EXPECT_EQ(blocks_needed(0xFFFFFFFF, 1), 0x8000u);
  uint16_t out[8] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  EXPECT_EQ(ascii_to_utf16(out, "IT_\xC9"), 0u);
  // The byte must be widened as unsigned. Where char is signed, plain widening would give 0xFFC9.
  EXPECT_EQ(out[3], 0xC9);
  EXPECT_EQ(out[4], 0);
  // A null source is reported through the return value instead of being read.
  EXPECT_EQ(ascii_to_utf16(out, nullptr), 0x80000000u);
}

}  // namespace
