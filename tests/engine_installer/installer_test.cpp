#include <gtest/gtest.h>

#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/installer/mal.h"
#include "tests/engine_installer/installer_fixture.h"

namespace engine_test {
namespace {

using dp_builder::Malform;

class InstallerTest : public InstallerFixture {};

#if defined(ENGINE_IMAGE_STANDIN)
// The agent's verification (Op 1, then Op 2 in the same block) and update
// (Op 0) of one image: each applies the package's one component through
// the image core with the port served at the component's data.
TEST_P(InstallerTest, GoodPackageThroughTheAgentsOps) {
  const dp_builder::PackageLayout layout = dp_builder::package_layout(port().delta);
  for (uint32_t op : {INSTALLER_OP_ONLY_SCOUT, INSTALLER_OP_DRY_RUN, INSTALLER_OP_UPDATE}) {
    SCOPED_TRACE(op);
    fill_params(op);
    ASSERT_EQ(run(), ENGINE_OK) << port().trace_text();
    ASSERT_EQ(image_core().calls.size(), 1u);
    const UpdateImageCall& c = image_core().calls[0];
    EXPECT_EQ(c.op, op);
    EXPECT_EQ(c.handle, &user_data);
    EXPECT_EQ(c.port_variant, PORT_VARIANT_SERVED);
    EXPECT_EQ(c.delta_base, layout.component_offset + layout.data_start);
    EXPECT_EQ(c.header_read, ENGINE_OK);
    EXPECT_EQ(c.image_start, 0u);
    EXPECT_EQ(c.image_size, 4 * port().block_size);
    EXPECT_EQ(c.bckbuffer, (std::vector<uint32_t>{0, port().block_size}));
    EXPECT_EQ(c.resume_size, 12u);
    EXPECT_EQ(c.resume_block, (std::vector<uint32_t>{0, 0, 0}));
    // The core gets the free gap between the installer's two ends.
    // (The low end holds nothing then; the result block is taken right
    // below the gap afterwards.)
    EXPECT_GE(c.ram_start, params.ram_start);
    EXPECT_LT(c.ram_start + c.ram_size, params.ram_start + params.ram_size);
    EXPECT_EQ(result_address, c.ram_start + c.ram_size - 4);
    EXPECT_EQ(EngineModeFlags & MODE_NO_FLASH_WRITES, op == INSTALLER_OP_DRY_RUN ? MODE_NO_FLASH_WRITES : 0u);
    EXPECT_EQ(entries[0].has_delta, 1u);
    // The core's reads reach the delta at the component's data.
    bool header_read = false;
    for (const PortCall& call : port().calls)
      header_read |= call.fn == "VN_GetDelta" && call.address == c.delta_base && call.size == 88;
    EXPECT_TRUE(header_read);
    ASSERT_FALSE(port().progress.empty());
    EXPECT_EQ(port().progress.back(), 100u);
    for (size_t i = 1; i < port().progress.size(); ++i) EXPECT_GT(port().progress[i], port().progress[i - 1]);
    EXPECT_EQ(result_size, 4u);
    EXPECT_EQ(get_le32(eng_ptr<uint8_t>(result_address)), 0x2309u);
    EXPECT_EQ(port().count("VN_WriteBlock"), 0u);  // the stand-in writes nothing; the installer never does
  }
}
#endif

TEST_P(InstallerTest, ScoutOnlyRunsMergeThenScoutRanges) {
  fill_params(INSTALLER_OP_ONLY_SCOUT);
  ASSERT_EQ(run(), ENGINE_OK);
  // merge 0..25 (reports 0 then its end), scout 25..100, then 100.
  EXPECT_EQ(port().progress.front(), 0u);
  EXPECT_EQ(port().traced("Performing scout on files of partition No. 0\n"), 1u);
  EXPECT_EQ(port().traced("Planning new memory"), 0u);
  EXPECT_EQ(port().traced("Performing file update"), 0u);
}

#if defined(ENGINE_IMAGE_STANDIN)
TEST_P(InstallerTest, OpsBesidesTheAgentsFollowTheFrame) {
  fill_params(INSTALLER_OP_AS_UPDATE);  // runs as 0
  ASSERT_EQ(run(), ENGINE_OK);
  ASSERT_EQ(image_core().calls.size(), 1u);
  EXPECT_EQ(image_core().calls[0].op, 0u);

  fill_params(INSTALLER_OP_NO_SCOUT);
  ASSERT_EQ(run(), ENGINE_OK);
  EXPECT_EQ(port().traced("Skipping scout step"), 1u);
  ASSERT_EQ(image_core().calls.size(), 1u);
  EXPECT_EQ(image_core().calls[0].op, 3u);

  fill_params(INSTALLER_OP_RESULT_ONLY);
  ASSERT_EQ(run(), ENGINE_OK);
  EXPECT_FALSE(core_reached());
  EXPECT_EQ(result_size, 4u);
  EXPECT_EQ(port().progress.back(), 100u);

  fill_params(INSTALLER_OP_DIR_ONLY);
  ASSERT_EQ(run(), ENGINE_OK);
  EXPECT_FALSE(core_reached());
  EXPECT_EQ(port().traced("Skipping file update step in partition No. 0"), 1u);
}
#endif

TEST_P(InstallerTest, RefusedOpsTouchNoRam) {
  for (uint32_t op : {4u, 5u, 99u, 101u, 199u, 202u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(op);
    fill_params(op);
    EXPECT_EQ(run(), ENGINE_ERR_ILLEGAL_OP);
    char line[80];
    snprintf(line, sizeof line, "VN Error - 8001001e - Illegal operation parameter 0x%x\n", op);
    EXPECT_EQ(port().traced(line), 1u);
    EXPECT_FALSE(core_reached());
    EXPECT_EQ(*eng_ptr<uint32_t>(port().ram_start), kPoisonWord);
    EXPECT_EQ(port().count("VN_GetDelta"), 0u);
  }
}

// A partition-0 sector size of 1 checks the package in RAM of its own; the
// run then goes on over the whole engine RAM.
TEST_P(InstallerTest, PackageCheckInItsOwnRamRestoresTheAllocator) {
  fill_params(INSTALLER_OP_DRY_RUN);
  entries[0].sector_size = 1;
  EXPECT_EQ(run(), ENGINE_OK) << port().trace_text();
  EXPECT_TRUE(core_reached());
  EXPECT_EQ(QDPIGlobalResources::mal.start, (params.ram_start + 3) & ~3u);
}

TEST_P(InstallerTest, BackupBuffersMustBeSectorAligned) {
  backups[1] = port().block_size + 1;
  EXPECT_EQ(run(), ENGINE_ERR_BACKUP_ALIGNMENT);
  EXPECT_TRUE(port().traces.empty());
}

struct MalformCase {
  Malform malform;
  EngineError want;  // 0: any failure
};

// Every malformed package ends with its code, before the image core runs.
TEST_P(InstallerTest, MalformedPackagesAreRefused) {
  const MalformCase cases[] = {
      {Malform::kBadMagic, ENGINE_ERR_SINGLE_DELTA_HEADER},
      {Malform::kBadVersion, ENGINE_ERR_DP_VERSION},
      {Malform::kBadTrailer, ENGINE_ERR_DP_SIGNATURE},
      {Malform::kBadComponentSig, ENGINE_ERR_CORRUPT_DATA},
      {Malform::kBadComponentVersion, ENGINE_ERR_COMPONENT_VERSION},
      {Malform::kEntryCountMismatch, ENGINE_ERR_DP_HEADER},
      {Malform::kTotalSizeTiny, ENGINE_ERR_DP_HEADER},
      {Malform::kTotalSizeBelowHeader, ENGINE_ERR_DP_HEADER},
      {Malform::kHugeEntryRecords, ENGINE_ERR_DP_HEADER},
      {Malform::kTableOffsetOutside, ENGINE_ERR_DP_HEADER},
      {Malform::kRecordsEndBeyondSize, ENGINE_ERR_CORRUPT_DATA},
      {Malform::kRecordPartsBeyondPayload, ENGINE_ERR_CORRUPT_DATA},
      {Malform::kHugeActionCounts, ENGINE_ERR_CORRUPT_DATA},  // the walk meets the missing records
      {Malform::kTwoRecords, ENGINE_ERR_FOTA_DELTA_COUNT},
      {Malform::kAdditionRecord, ENGINE_ERR_FOTA_ACTION},
      {Malform::kUnknownPartition, ENGINE_ERR_NO_SUCH_PARTITION},
      {Malform::kPartitionNumberFiltered, ENGINE_ERR_COMPONENT_HEADER},
      {Malform::kRecreationPartition, ENGINE_ERR_UNSUPPORTED_PARTITION},
      {Malform::kCorruptRecordStream, 0},
      {Malform::kComponentSizeTiny, ENGINE_ERR_CORRUPT_DATA},
      {Malform::kFlags2Bit3, ENGINE_ERR_FOTA_FLAGS2},
  };
  for (const MalformCase& mc : cases) {
    SCOPED_TRACE(dp_builder::malform_name(mc.malform));
    dp_builder::BuildOptions o;
    o.malform = mc.malform;
    set_package(dp_builder::build_package(spec, o));
    fill_params(INSTALLER_OP_UPDATE);
    EngineError got = run();
    if (mc.want) EXPECT_EQ(got, mc.want) << port().trace_text();
    else EXPECT_NE(got, ENGINE_OK);
    EXPECT_FALSE(core_reached());
    EXPECT_EQ(port().count("VN_WriteBlock") + port().count("VN_WriteBackupBlock"), 0u);
  }
}

// A record that the merge does not take (its partition number is not
// selected) for a partition the package names must not end as a success
// with the image untouched.
TEST_P(InstallerTest, SkippedRecordOfANamedPartitionFails) {
  dp_builder::BuildOptions o;
  o.malform = Malform::kPartitionNumberFiltered;
  set_package(dp_builder::build_package(spec, o));
  EXPECT_EQ(run(), ENGINE_ERR_COMPONENT_HEADER);
  EXPECT_EQ(entries[0].has_delta, 1u);
  EXPECT_EQ(port().traced("No delta merged for FOTA partition 0x0\n"), 1u);
}

TEST_P(InstallerTest, NoRelevantComponentIsSuccessWithNothingDone) {
  dp_builder::BuildOptions o;
  o.malform = Malform::kEntryKind0;
  set_package(dp_builder::build_package(spec, o));
  EXPECT_EQ(run(), ENGINE_OK);
  EXPECT_FALSE(core_reached());
  EXPECT_EQ(result_address, 0xAAAAAAAAu);
  EXPECT_EQ(result_size, 0xBBBBBBBBu);
}

#if defined(ENGINE_IMAGE_STANDIN)
TEST_P(InstallerTest, OnlyTheNamedPartitionGetsWork) {
  spec.partition_name = "IT_OTHER";
  set_package(dp_builder::build_package(spec));
  std::vector<uint16_t> other = utf16("IT_OTHER");
  fill_params(INSTALLER_OP_UPDATE);
  entries.push_back(entries[0]);
  entries[1].name = entries[1].name2 = other.data();
  EXPECT_EQ(run(), ENGINE_OK);
  ASSERT_EQ(image_core().calls.size(), 1u);  // only IT_OTHER has work
  EXPECT_EQ(entries[0].has_delta, 0u);
  EXPECT_EQ(entries[1].has_delta, 1u);
  EXPECT_EQ(image_core().calls[0].image_start, entries[1].start);
}
#endif

TEST_P(InstallerTest, PackageWithoutWorkForTheHandsetReportsZeroResult) {
  dp_builder::BuildOptions o;
  o.malform = Malform::kNoRecords;
  set_package(dp_builder::build_package(spec, o));
  EXPECT_EQ(run(), ENGINE_OK);
  EXPECT_FALSE(core_reached());
  EXPECT_EQ(result_address, 0u);
  EXPECT_EQ(result_size, 0u);
  EXPECT_EQ(port().progress, (std::vector<uint32_t>{0, 100}));
  EXPECT_EQ(port().traced("No partition to update on the handset"), 1u);
}

#if defined(ENGINE_IMAGE_STANDIN)
// The package's option words reach the image core for their run only.
TEST_P(InstallerTest, OptionWordsDoNotSurviveIntoTheNextRun) {
  spec.option_words[0] = 0x4000;
  spec.option_words[1] = 0x100000;
  set_package(dp_builder::build_package(spec));
  ASSERT_EQ(run(), ENGINE_OK);
  ASSERT_EQ(image_core().calls.size(), 1u);
  EXPECT_EQ(image_core().calls[0].flags & 0x104000u, 0x104000u);

  spec.option_words[0] = spec.option_words[1] = 0;
  set_package(dp_builder::build_package(spec));
  ASSERT_EQ(run(), ENGINE_OK);
  ASSERT_EQ(image_core().calls.size(), 1u);
  EXPECT_EQ(image_core().calls[0].flags & 0x104000u, 0u);
}
#endif

#if defined(ENGINE_IMAGE_STANDIN)
// A single delta is handed to the image core with the port switched off.
TEST_P(InstallerTest, SingleDeltaEndsInCompatibilityRefusal) {
  std::vector<uint8_t> d = image_delta_head();
  d.resize(0x200, 0x33);
  uint32_t sig = dp_builder::crc32_of(d.data() + 4, 0x200 - 4);
  put_le32(d.data() + 4, 0x200);
  sig = dp_builder::crc32_of(d.data() + 4, 0x200 - 4);
  put_le32(d.data(), sig);
  set_package(d);
  EXPECT_EQ(run(), ENGINE_ERR_PORT_UNAVAILABLE);
  ASSERT_EQ(image_core().calls.size(), 1u);
  EXPECT_EQ(image_core().calls[0].port_variant, PORT_VARIANT_COMPAT);
  EXPECT_EQ(port().traced("(Internal) VN_GetDelta 0x7\n"), 1u);
  EXPECT_EQ(entries[0].has_delta, 1u);

  entries.push_back(entries[0]);
  EXPECT_EQ(run(), ENGINE_ERR_COMPAT_PARTITIONS);

  // A single delta too short for its own head is refused unverified.
  entries.resize(1);
  std::vector<uint8_t> tiny = image_delta_head();
  put_le32(tiny.data() + 4, 4);
  put_le32(tiny.data(), 0);
  set_package(tiny);
  EXPECT_EQ(run(), ENGINE_ERR_SINGLE_DELTA_HEADER);
  EXPECT_FALSE(core_reached());
}
#endif

struct KindCase {
  uint8_t kind, fs_type;
  EngineError want;
  bool logged;
};

// Partition kinds the installer does not update are refused at set-up,
// also without a delta of their own.
TEST_P(InstallerTest, PartitionKindsOtherThanImageAreRefused) {
  const KindCase cases[] = {
      {1, 0, ENGINE_ERR_UNSUPPORTED_PARTITION, false}, {1, 1, ENGINE_ERR_UNSUPPORTED_PARTITION, true},
      {1, 2, ENGINE_ERR_UNSUPPORTED_PARTITION, true},  {1, 4, ENGINE_ERR_UNSUPPORTED_PARTITION, true},
      {1, 8, ENGINE_ERR_UNSUPPORTED_PARTITION, true},  {1, 11, ENGINE_ERR_UNSUPPORTED_PARTITION, true},
      {1, 3, ENGINE_ERR_FS_TYPE, true},                {1, 5, ENGINE_ERR_FS_TYPE, true},
      {1, 12, ENGINE_ERR_FS_TYPE, true},               {2, 0, ENGINE_ERR_UNSUPPORTED_PARTITION, true},
  };
  std::vector<uint16_t> other = utf16("data");
  for (const KindCase& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.kind) << "/" << int(k.fs_type));
    fill_params(INSTALLER_OP_UPDATE);
    entries.push_back(entries[0]);
    entries[1].name = entries[1].name2 = other.data();
    entries[1].kind = k.kind;
    entries[1].fs_type = k.fs_type;
    EXPECT_EQ(run(), k.want);
    char line[64];
    snprintf(line, sizeof line, "VN Error - %x - ", k.want);
    EXPECT_EQ(port().traced(line), k.logged ? 1u : 0u);
    EXPECT_FALSE(core_reached());
  }
  // An unknown kind passes the type check; with a delta it is refused
  // when its handlers are made.
  fill_params(INSTALLER_OP_UPDATE);
  entries[0].kind = 5;
  EXPECT_EQ(run(), ENGINE_ERR_PORT_UNAVAILABLE);
}

TEST_P(InstallerTest, HandlerRefusalsByEntryFields) {
  fill_params(INSTALLER_OP_UPDATE);
  entries[0].compression_type = 1;
  EXPECT_EQ(run(), ENGINE_ERR_COMPRESSION_TYPE);
  fill_params(INSTALLER_OP_UPDATE);
  std::vector<uint16_t> a = utf16("/x");
  entries[0].text_a = a.data();
  entries[0].text_b = a.data();
  EXPECT_EQ(run(), ENGINE_ERR_UPDATE_MODE_PATHS);  // update mode 6 with texts set
}

// Flipping any one byte of a valid package never crashes and never lets
// the package through: every byte lies under the trailer's CRC-32.
TEST_P(InstallerTest, EveryByteCorruptionFailsCleanly) {
  const std::vector<uint8_t> good = port().delta;
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0xFF;
    set_package(bad);
    fill_params(INSTALLER_OP_DRY_RUN);
    EngineError got = run();
    ASSERT_NE(got, ENGINE_OK) << "byte " << i;
    ASSERT_FALSE(core_reached()) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothReadModels, InstallerTest,
                         ::testing::Values(ReadModel::kSeesWrites, ReadModel::kSnapshot),
                         [](const auto& info) { return std::string(read_model_name(info.param)); });

}  // namespace
}  // namespace engine_test
