// The handset builder decoded back with the firmware's own readers: the
// units through the unit store, the partition list from unit 66666 through
// the partition plan, the package through the package reader with its
// version and signature checks against the simulated boot loader, and the
// old images in their partitions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "agent/package_reader.h"
#include "agent/partition_plan.h"
#include "agent/signature_check.h"
#include "agent/version_check.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/platform/platform.h"
#include "board/unitstore/unit_store.h"
#include "sim/core/sim_boot.h"
#include "sim/fotasim/fotasim_update.h"
#include "tests/handset/small_handset.h"
#include "tools/handset/handset.h"

using handset_test::Built;

namespace {

const Built& small_handset() { return handset_test::small_handset("handset_builder"); }

// In a boot over the made board: what the agent's readers make of it.
void read_package_entry() {
  platform_init();
  // A boot that fails here leaves an empty report; the test then stops at its check for
  // "partition_list", which is why that key is the first one reported.
  if (nand_init() != 0 || !unit_store_open()) return;
  sim_report("partition_list", std::to_string(build_partition_list()));
  for (const char* name : {"amss", "amss_fs", "fota0", "fota1", "dsp1", "boot", "ramdump", "system", "userdata",
                           "amss_log", "vendor", "cache"}) {
    // A name that isn't found adds no line, so the test fails on the missing key and prints the
    // partition's name. The value is "first_block block_count", the same order the test builds its
    // expected string in.
    const RawPartition* p = raw_partition_find(name);
    if (p) sim_report(std::string("partition.") + name, std::to_string(p->first_block) + " " + std::to_string(p->block_count));
  }
  PackageInfo info{};
  RadioUpdateHeader header{};
  const uint32_t size = package_parse(&info, &header);
  // Reported even when it is 0, so a refused package shows up as a size mismatch with the console
  // output beside it, and the pointers in `info` are not followed.
  sim_report("package_size", std::to_string(size));
  if (size == 0) return;
  sim_report("start_word", std::to_string(info.start_word));
  for (uint32_t t = 0; t < IMAGE_TYPE_COUNT; t++) {
    if (!info.component[t]) continue;
    const RadioUpdateEntry e = radio_update_entry(info.component[t]);
    // The table lies right behind the header, so stepping back by the header's length gives the
    // start of the image. Deltas are reported as offsets from there, which the test can compare
    // with the package layout; a raw pointer would mean nothing outside the boot.
    const auto* image = info.table - RADIO_UPDATE_HEADER_BYTES;
    sim_report("component." + std::to_string(t), std::to_string(e.delta_size) + " " + std::to_string(e.target_size) +
                                                      " " + std::to_string(info.delta[t] - image));
  }
  sim_report("versions", std::to_string(check_versions(info.version_xml, info.version_xml_size)));
  // Takes the layout found by package_parse, so it has to come after a successful parse. The test
  // expects 0 from this and from check_versions.
  sim_report("signature", std::to_string(verify_package_signature(0xFFFFFCF0, &info, header.layout)));
}

// Splits each line at its first '=': "partition.boot=40 8" becomes key "partition.boot" with value
// "40 8", and a later '=' stays in the value. Lines without '=' are dropped, and a repeated key
// keeps its last value.
std::map<std::string, std::string> report_map(const std::string& report) {
  std::map<std::string, std::string> m;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST(HandsetBuilder, UnitsReadBackThroughTheUnitStore) {
  const Built& b = small_handset();
  handset::Units units;
  std::string error;
  ASSERT_TRUE(handset::read_units(b.board, &units, &error)) << error;
  // Compares the complete set, so a unit too many fails just as a missing or altered one does.
  EXPECT_EQ(units, handset::pending_units(b.spec));
  EXPECT_EQ(handset::le32(units.at(2401)), 0xFFFFFFFEu);
  ASSERT_EQ(units.count(2227), 1u) << "the cancel unit must exist";
}

TEST(HandsetBuilder, PartitionPlanAndPackageReaderAcceptTheBoard) {
  const Built& b = small_handset();
  SimBootOptions options;
  options.board_path = b.board;
  // The entry runs inside the simulated boot and hands its findings back as report text; the
  // expectations are therefore checked here, after the boot has ended.
  options.entry = read_package_entry;
  options.config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  const SimBootResult r = sim_boot_once(options);
  const auto m = report_map(r.report);
  ASSERT_EQ(m.count("partition_list"), 1u) << r.report << r.console;
  EXPECT_EQ(m.at("partition_list"), "0");
  for (const handset::Partition& p : b.spec.partitions) {
    ASSERT_EQ(m.count("partition." + p.name), 1u) << p.name;
    EXPECT_EQ(m.at("partition." + p.name), std::to_string(p.first_block) + " " + std::to_string(p.blocks)) << p.name;
  }
  ASSERT_EQ(m.at("package_size"), std::to_string(b.made.package.size())) << r.console;
  EXPECT_EQ(m.at("start_word"), std::to_string(0xFFFFFCF0u));
  // Every image type, its delta where the package layout puts it (table
  // order, right behind the table), its target the new image's size.
  uint32_t at = 36 + 20 + 16 * handset::IMAGE_TYPES + 12;
  for (uint32_t t = 0; t < handset::IMAGE_TYPES; t++) {
    const std::string key = "component." + std::to_string(t);
    ASSERT_EQ(m.count(key), 1u) << key;
    std::istringstream fields(m.at(key));
    uint32_t delta_size = 0, target = 0, offset = 0;
    // Same order as the entry writes them: delta size, target size, offset from the image's start.
    fields >> delta_size >> target >> offset;
    EXPECT_EQ(target, b.spec.images.at(t).new_image.size()) << key;
    EXPECT_EQ(offset, at) << key;
    // Each delta must begin where the one before ends, without padding: after a first delta of 500
    // bytes the second is expected 500 further on. One wrong size therefore shifts the expected
    // offset of the types behind it.
    at += delta_size;
  }
  EXPECT_EQ(m.at("versions"), "0") << r.console;
  EXPECT_EQ(m.at("signature"), "0") << r.console;
}

TEST(HandsetBuilder, OldImagesLieInTheirPartitionsAndThePackageInCache) {
  const Built& b = small_handset();
  for (const auto& [type, pair] : b.spec.images) {
    const handset::Partition* p = handset::find_partition(b.spec, handset::source_partition(type));
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> data;
    ASSERT_TRUE(handset::read_partition(b.board, *p, &data));
    // std::equal below takes its length from the old image alone, so a shorter read would be
    // overrun without this check.
    ASSERT_GE(data.size(), pair.old_image.size());
    EXPECT_TRUE(std::equal(pair.old_image.begin(), pair.old_image.end(), data.begin())) << p->name;
    // If both images were equal, finding the old one in its partition would not show which of the
    // two had been written.
    EXPECT_NE(pair.old_image, pair.new_image) << p->name;
  }
  std::vector<uint8_t> cache;
  ASSERT_TRUE(handset::read_partition(b.board, *handset::find_partition(b.spec, "cache"), &cache));
  EXPECT_TRUE(std::equal(b.made.package.begin(), b.made.package.end(), cache.begin()));
}

// A factory bad block inside a partition: the images and the package skip
// it, as the boot chain's reads do.
TEST(HandsetBuilder, FactoryBadBlocksAreSkipped) {
  const Built& b = small_handset();
  for (const char* name : {"boot", "cache"}) {
    handset::Spec spec = b.spec;
    const handset::Partition* p = handset::find_partition(spec, name);
    // Marks the partition's first block bad, so the data has to start one block later, and a
    // writer or reader that ignored the mark would disagree at the very first byte.
    spec.factory_bad = {p->first_block};
    handset::Made made;
    made.package = b.made.package;
    std::string error;
    // The process id keeps test processes running side by side apart; both rounds of the loop use
    // the same path.
    const std::string board = ::testing::TempDir() + "handset_bad_" + std::to_string(getpid()) + ".sim";
    ASSERT_TRUE(handset::make_handset(spec, board, &made, &error)) << error;
    std::vector<uint8_t> data;
    ASSERT_TRUE(handset::read_partition(board, *p, &data));
    // A block holds 64 pages of 2048 bytes, 131072 in all. The bad one drops out of the read: a
    // partition of 8 blocks gives 7 * 131072 = 917504 bytes.
    EXPECT_EQ(data.size(), (p->blocks - 1) * 131072u) << name;
    const std::vector<uint8_t>& want = std::string(name) == "boot" ? spec.images.at(handset::IT_BOOT).old_image
                                                                   : made.package;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin())) << name;
  }
}

TEST(HandsetBuilder, FileSystemVersionsDifferAndRepeat) {
  const auto v1 = handset::fs_image(1, 12), v2 = handset::fs_image(2, 12);
  // The same arguments must give the same bytes on a second call.
  EXPECT_EQ(v1, handset::fs_image(1, 12));
  EXPECT_NE(v1, v2);
  EXPECT_EQ(std::memcmp(v1.data(), "FSIMG", 5), 0);
  // The word at offset 8 carries the count passed in, 12 for both versions, so the difference
  // between them lies elsewhere in the image.
  EXPECT_EQ(handset::le32(v1, 8), 12u);
  EXPECT_EQ(handset::le32(v2, 8), 12u);  // one dropped, one added
}

// With compressed deltas on, each compressed image's component carries a
// delta over its uncompressed stream (CompressionType in DeltaFlags bits
// 0-3: core 1, cramfs 3, zImage 6) and every other image a plain one; with
// them off every delta is plain.
TEST(HandsetBuilder, CompressedImagesGetCompressedDeltas) {
  handset::Spec spec;
  std::string error;
  ASSERT_TRUE(handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, true, &spec, &error)) << error;
  const std::map<std::string, uint32_t> types = {{"", 0}, {"core", 1}, {"cramfs", 3}, {"zImage", 6}};
  for (const bool on : {false, true}) {
    // Only this switch changes between the rounds, so the "off" round shows the same compressible
    // images falling back to plain deltas.
    spec.compressed_deltas = on;
    for (const auto& [type, pair] : spec.images) {
      SCOPED_TRACE(std::string(handset::image_type_name(type)) + (on ? " on" : " off"));
      const std::vector<uint8_t> delta = handset::component_delta(spec, type, &error);
      // Guards the read of the flags word at bytes 32 to 35, since a delta that could not be made
      // may come back too short for it.
      ASSERT_GE(delta.size(), 100u) << error;
      // With the switch on, an image marked "zImage" must have 6 in the low four bits; one with an
      // empty mark maps to 0 in both rounds.
      EXPECT_EQ(handset::le32(delta, 32) & 0xF, on ? types.at(pair.compressed) : 0u);
      EXPECT_EQ(handset::delta_mode(spec, pair), on && !pair.compressed.empty() ? "compressed " + pair.compressed
                                                                                : "plain");
    }
  }
  // Pins down which images are compressed. If the spec marked none, the loop would expect plain
  // deltas throughout and still pass.
  EXPECT_EQ(spec.images.at(handset::IT_BOOT).compressed, "zImage");
  EXPECT_EQ(spec.images.at(handset::IT_RECOVERY).compressed, "cramfs");
  EXPECT_EQ(spec.images.at(handset::IT_DSP).compressed, "core");
}

}  // namespace
