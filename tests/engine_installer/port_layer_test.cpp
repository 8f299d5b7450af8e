/*
 * Checks what the port layer's dispatchers do between the engine and the recording test port: when
 * they forward a call, what they trace and what they return. Tests steer them through shared
 * globals (PortVariant, EngineModeFlags, DeltaBaseOffset, wdxG.flags) and then read what the port
 * recorded. Those globals outlive a test, so the fixture puts them back before each one. Records
 * pile up within a test, so they are cleared wherever a later step is counted on its own.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "engine/image/wdxg.h"
#include "engine/installer/engine_defaults.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"
#include "tests/engine_support/test_port.h"

using engine_test::port;

namespace {

class PortLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // reset_port drops the fault hook and records of the previous test. The contents are filled
    // before begin_run because that call copies flash into the snapshot, which serves image reads
    // under kSnapshot.
    engine_test::reset_port(0x10000);
    port().delta.assign(0x3000, 0);
    for (size_t i = 0; i < port().delta.size(); ++i) port().delta[i] = static_cast<uint8_t>(i * 7 + 1);
    port().flash.assign(0x4000, 0x11);
    port().backup.assign(2 * port().block_size, 0x22);
    engine_test::begin_run();
    wdxG = ImageUpdateState{};
    PortVariant = 0;
    EngineModeFlags = 0;
    DeltaBaseOffset = 0;
    BackupTraceSize = 0;
    progress_reset(&ProgressRecord);
  }
  // Holds one whole block of 0x1000 bytes: the block writes take no length and read a full block
  // from here.
  uint8_t buf[0x1000] = {};
};

// One row of the refusal table: the name the trace must carry and the call that provokes it. The
// lambdas bring dispatchers with different signatures to one type.
struct Dispatch {
  const char* name;
  std::function<EngineError(uint8_t*)> call;
};

// Every dispatcher of the image-update core refuses under a variant other
// than 6, names itself in its line, and reaches no port function.
TEST_F(PortLayerTest, RefusingVariantsReachNoPortFunction) {
  const Dispatch table[] = {
      {"VN_GetDelta", [](uint8_t* b) { return port_get_delta(nullptr, b, 0, 16); }},
      {"VN_ReadImage", [](uint8_t* b) { return port_read_image(nullptr, b, 0, 16); }},
      {"VN_ReadImageNewKey", [](uint8_t* b) { return port_read_image_new_key(nullptr, b, 0, 16); }},
      {"VN_WriteBlock", [](uint8_t* b) { return port_write_block(nullptr, 0, b); }},
      {"VN_WriteBackupBlock", [](uint8_t* b) { return port_write_backup_block(nullptr, 0, b); }},
      {"VN_ReadBackupBlock", [](uint8_t* b) { return port_read_backup_block(nullptr, b, 0, 16); }},
      {"VN_ResetTimerA", [](uint8_t*) { return port_reset_timer_a(nullptr); }},
      {"VN_GetBlockSize", [](uint8_t*) { return port_get_block_size(nullptr); }},
  };
  // 5 and 7 are the neighbours of the accepted 6, so a check by range instead of equality would
  // let one of them through. All three values are below 10, so std::to_string gives the same digit
  // as the hexadecimal trace.
  for (uint8_t variant : {uint8_t{0}, uint8_t{7}, uint8_t{5}}) {
    for (const Dispatch& d : table) {
      SCOPED_TRACE(std::string(d.name) + " variant " + std::to_string(variant));
      PortVariant = variant;
      port().calls.clear();
      port().traces.clear();
      EXPECT_EQ(d.call(buf), ENGINE_ERR_PORT_UNAVAILABLE);
      EXPECT_TRUE(port().calls.empty());
      ASSERT_EQ(port().traces.size(), 1u);
      EXPECT_EQ(port().traces[0], "VN Error - 8008000c - (Internal) " + std::string(d.name) + " 0x" +
                                      std::to_string(variant) + "\n");
    }
  }
  // The loop leaves PortVariant at 5, which is the 0x5 expected in the progress line.
  port().traces.clear();
  port_progress(nullptr, 50);
  EXPECT_TRUE(port().progress.empty());
  EXPECT_EQ(port().traced("(Internal) VN_Progress 0x5\n"), 1u);
}

TEST_F(PortLayerTest, ServedDeltaReadsAddTheBaseAndTraceWhatTheyMoved) {
  PortVariant = PORT_VARIANT_SERVED;
  DeltaBaseOffset = 0x1000;
  wdxG.flags = IUF_TRACE_DELTA_READS;
  ASSERT_EQ(port_get_delta(nullptr, buf, 0, 0x20), ENGINE_OK);
  ASSERT_EQ(port().calls.size(), 1u);
  EXPECT_EQ(port().calls[0].fn, "VN_GetDelta");
  // The requested offset 0 plus the base 0x1000. The recorded address is the proof of the
  // addition, because the delta pattern repeats every 256 bytes and holds the same value at both
  // places.
  EXPECT_EQ(port().calls[0].address, 0x1000u);
  EXPECT_EQ(buf[0], port().delta[0x1000]);
  char want[128];
  snprintf(want, sizeof want, "Vandrel: Read from delta. offset 0x00001000 size 0x00000020 sig 0x%08x\n",
           static_cast<unsigned>(crc32(0, port().delta.data() + 0x1000, 0x20)));
  EXPECT_EQ(port().traced(want), 1u);

  // The installer's reader adds no base.
  ASSERT_EQ(delta_fetch(nullptr, buf, 0x10, 4), ENGINE_OK);
  // DeltaBaseOffset is still 0x1000 here, so an added base would have shown as 0x1010.
  EXPECT_EQ(port().calls.back().address, 0x10u);
}

TEST_F(PortLayerTest, ReadTracesFollowTheirSwitches) {
  PortVariant = PORT_VARIANT_SERVED;
  wdxG.flags = IUF_TRACE_SOURCE_READS | IUF_TRACE_BACKUP_READS;
  ASSERT_EQ(port_read_image(nullptr, buf, 0x100, 0x10), ENGINE_OK);
  ASSERT_EQ(port_read_backup_block(nullptr, buf, port().block_size, 0x10), ENGINE_OK);
  // Same address and size as the first read, with source tracing still on. It reaches VN_ReadImage
  // too, hence the count of 2 below, but adds no trace line, so the total stays at two.
  ASSERT_EQ(port_read_image_new_key(nullptr, buf, 0x100, 0x10), ENGINE_OK);
  EXPECT_EQ(port().traced("Vandrel: Read from source. address 0x00000100 size 0x00000010 sig 0x"), 1u);
  EXPECT_EQ(port().traced("Vandrel: Read from backup. address 0x00001000 size 0x00000010 sig 0x"), 1u);
  EXPECT_EQ(port().traces.size(), 2u);
  EXPECT_EQ(port().count("VN_ReadImage"), 2u);

  wdxG.flags = 0;
  port().traces.clear();
  port_read_image(nullptr, buf, 0, 4);
  EXPECT_TRUE(port().traces.empty());
}

TEST_F(PortLayerTest, PortFailuresPassUpUnchangedWithoutTrace) {
  PortVariant = PORT_VARIANT_SERVED;
  wdxG.flags = IUF_TRACE_DELTA_READS | IUF_TRACE_SOURCE_READS;
  // The port consults this hook only for calls whose arguments it accepted, so the ranges used
  // below must be valid for the injected code to appear.
  port().fault = [](const engine_test::PortCall&) { return ENGINE_ERR_PORT_WRITE; };
  EXPECT_EQ(port_get_delta(nullptr, buf, 0, 4), ENGINE_ERR_PORT_WRITE);
  EXPECT_EQ(port_read_image(nullptr, buf, 0, 4), ENGINE_ERR_PORT_WRITE);
  EXPECT_EQ(port_write_block(nullptr, 0, buf), ENGINE_ERR_PORT_WRITE);
  EXPECT_TRUE(port().traces.empty());
  // The test port asks the fault hook before it copies a block, so a failed write leaves the fill
  // value from SetUp.
  EXPECT_EQ(port().flash[0], 0x11);
}

TEST_F(PortLayerTest, DryRunWritesCallNothing) {
  PortVariant = PORT_VARIANT_SERVED;
  EngineModeFlags = MODE_NO_FLASH_WRITES;
  // Backup write tracing is on to show that a suppressed write is silent as well: the dispatcher
  // answers ENGINE_OK before it reaches either the port or the trace.
  wdxG.flags = IUF_TRACE_BACKUP_WRITES;
  EXPECT_EQ(port_write_block(nullptr, 0, buf), ENGINE_OK);
  EXPECT_EQ(port_write_backup_block(nullptr, 0, buf), ENGINE_OK);
  EXPECT_TRUE(port().calls.empty());
  EXPECT_TRUE(port().traces.empty());

  // With the mode cleared, the same two dispatchers must really write. Block 1 is used, so the
  // address in the trace is not zero.
  EngineModeFlags = 0;
  std::fill(buf, buf + sizeof buf, 0x5A);
  EXPECT_EQ(port_write_block(nullptr, port().block_size, buf), ENGINE_OK);
  EXPECT_EQ(port().flash[port().block_size], 0x5A);
  EXPECT_EQ(port_write_backup_block(nullptr, port().block_size, buf), ENGINE_OK);
  EXPECT_EQ(port().backup[port().block_size], 0x5A);
  char want[128];
  snprintf(want, sizeof want, "Vandrel: Write to backup. address 0x00001000 size 0x00001000 sig 0x%08x\n",
           static_cast<unsigned>(crc32(0, buf, port().block_size)));
  EXPECT_EQ(port().traced(want), 1u);
}

TEST_F(PortLayerTest, DeltaFromFileModeRefusesReads) {
  // PortVariant is still 0 here, yet the answer is the unexpected-call code and not the variant
  // refusal. The trace names GetDeltaFromFileDP, the default that took the read in place of the
  // port.
  EngineModeFlags = MODE_DELTA_FROM_FILE;
  EXPECT_EQ(delta_fetch(nullptr, buf, 0, 4), ENGINE_ERR_UNEXPECTED_CALL);
  EXPECT_EQ(port().count("VN_GetDelta"), 0u);
  EXPECT_EQ(port().traced("VN Error - 800100c9 - Unexpected call to GetDeltaFromFileDP\n"), 1u);
}

TEST_F(PortLayerTest, ServedProgressIsScaledAndDroppedUnderNoProgress) {
  PortVariant = PORT_VARIANT_SERVED;
  ASSERT_EQ(progress_set_range(&ProgressRecord, 20, 100, 10000), ENGINE_OK);
  // Makes the whole phase one item, so 50 percent of it is 5000 of 10000 units. The reported value
  // is 20 + 80 * 50 / 100 = 60.
  progress_step(&ProgressRecord, 10000);
  // Setting the range has already reported its start of 20; dropping it leaves only the value sent
  // through port_progress.
  port().progress.clear();
  port_progress(nullptr, 50);
  ASSERT_EQ(port().progress.size(), 1u);
  EXPECT_EQ(port().progress[0], 60u);
  EngineModeFlags = MODE_NO_PROGRESS;
  // 90 would scale to 92, above the last value of 60, so only the mode flag can be what holds it
  // back.
  port_progress(nullptr, 90);
  EXPECT_EQ(port().progress.size(), 1u);
}

TEST_F(PortLayerTest, DefaultsAnswerTheirCodes) {
  const std::pair<EngineError (*)(), const char*> unexpected[] = {
      {CloseDeltaFromFile, "CloseDeltaFromFile"},
      {GetDeltaFromFileDP, "GetDeltaFromFileDP"},
      {GetAvailableFreeSpace, "GetAvailableFreeSpace"},
  };
  for (auto& [fn, name] : unexpected) {
    EXPECT_EQ(fn(), ENGINE_ERR_UNEXPECTED_CALL);
    EXPECT_EQ(port().traced(std::string("VN Error - 800100c9 - Unexpected call to ") + name + "\n"), 1u) << name;
  }
  // Kept out of the table because it takes an argument, and so does not fit the table's function
  // pointer type.
  EXPECT_EQ(InitDeltaFromFile(u"x"), ENGINE_ERR_UNEXPECTED_CALL);

  read_all_deletes();
  EXPECT_EQ(wdxG.error, ENGINE_ERR_MISSING_FUNCTION);
  EXPECT_EQ(port().traced("Vandrel: Using wrong read_all_deletes function!\n"), 1u);
  // A different error is planted first. read_all_deletes could store its code because SetUp had
  // cleared the state; the next two calls must find an error in place and leave it.
  wdxG.error = ENGINE_ERR_DELTA_SIG;
  fill_deletes();
  check_deletes_sig();
  EXPECT_EQ(wdxG.error, ENGINE_ERR_DELTA_SIG);  // the first failure stays
  EXPECT_EQ(VN_Malloc(), nullptr);
  EXPECT_EQ(scout_save_hook(1, 2, 3), ENGINE_OK);
  EXPECT_EQ(section_restore_hook_b(1, 2, 3), ENGINE_OK);
}

}  // namespace
