// The installer over the real image-update core: a package from the
// builder around a real delta, through the agent's Ops.
#include <gtest/gtest.h>

#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "tests/engine_installer/installer_fixture.h"

namespace engine_test {
namespace {

class InstallerCoreTest : public InstallerFixture {
 protected:
  // Copies only the image's share of the flash: 0x3000 of the partition's 0x4000 bytes. The last
  // block holds no image data, so it is left out of the comparison.
  std::vector<uint8_t> partition_image() const {
    return std::vector<uint8_t>(port().flash.begin(), port().flash.begin() + static_cast<long>(new_image.size()));
  }
};

TEST_P(InstallerCoreTest, AgentSequenceVerifiesThenUpdatesInPlace) {
  const dp_builder::PackageLayout layout = dp_builder::package_layout(port().delta);
  // Both of these ops leave the flash alone, so they have to run before the update, which
  // overwrites the old image they check against.
  for (uint32_t op : {INSTALLER_OP_ONLY_SCOUT, INSTALLER_OP_DRY_RUN}) {
    SCOPED_TRACE(op);
    // Refilling before every run also replaces the partition entry, so what the previous run
    // stored in it does not carry over.
    fill_params(op);
    ASSERT_EQ(run(), ENGINE_OK) << port().trace_text();
    EXPECT_TRUE(core_reached());
    EXPECT_EQ(port().count("VN_WriteBlock") + port().count("VN_WriteBackupBlock"), 0u);
    EXPECT_EQ(partition_image(), old_image);
    EXPECT_EQ(port().progress.back(), 100u);
  }
  fill_params(INSTALLER_OP_UPDATE);
  ASSERT_EQ(run(), ENGINE_OK) << port().trace_text();
  EXPECT_GT(port().count("VN_WriteBlock"), 0u);
  EXPECT_EQ(partition_image(), new_image);
  EXPECT_EQ(port().progress.back(), 100u);
  // The run stores an engine address in result_address, not a host pointer, so the result word has
  // to be read through eng_ptr.
  EXPECT_EQ(get_le32(eng_ptr<uint8_t>(result_address)), 0x2309u);
  // Every delta read of the core lies inside the component's data (the
  // installer's trailer read aside).
  for (const PortCall& c : port().calls) {
    // Reads below the component's data are skipped, because the package header and tables lie
    // there.
    if (c.fn != "VN_GetDelta" || c.address < layout.component_offset + layout.data_start) continue;
    if (c.address == layout.total_size - 4 && c.size == 4) continue;
    EXPECT_LE(c.address + c.size, layout.component_offset + layout.component_size);
  }
  // Applied again, the image is already new: the scout refuses the source.
  fill_params(INSTALLER_OP_ONLY_SCOUT);
  EXPECT_NE(run(), ENGINE_OK);
  EXPECT_EQ(partition_image(), new_image);
}

TEST_P(InstallerCoreTest, OptionWordsLastOneRun) {
  spec.option_words[0] = 0x4000;
  set_package(dp_builder::build_package(spec));
  fill_params(INSTALLER_OP_DRY_RUN);
  ASSERT_EQ(run(), ENGINE_OK);
  // The state can be checked here because run() clears wdxG before the entry call, not after it.
  EXPECT_EQ(wdxG.flags & 0x4000u, 0x4000u);
  spec.option_words[0] = 0;
  set_package(dp_builder::build_package(spec));
  // The parameter block is reused with its dry-run op; since that op writes nothing, the old image
  // is still a valid source.
  ASSERT_EQ(run(), ENGINE_OK);
  EXPECT_EQ(wdxG.flags & 0x4000u, 0u);
}

TEST_P(InstallerCoreTest, SingleDeltaIsRefusedByThePort) {
  // This hands over the bare delta, without the package that normally surrounds it.
  set_package(spec.delta);
  EXPECT_EQ(run(), ENGINE_ERR_PORT_UNAVAILABLE);
  EXPECT_EQ(port().traced("(Internal) VN_GetDelta 0x7\n"), 1u);
  EXPECT_EQ(partition_image(), old_image);
}

INSTANTIATE_TEST_SUITE_P(BothReadModels, InstallerCoreTest,
                         ::testing::Values(ReadModel::kSeesWrites, ReadModel::kSnapshot),
                         [](const auto& info) { return std::string(read_model_name(info.param)); });

}  // namespace
}  // namespace engine_test
