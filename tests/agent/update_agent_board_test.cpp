// The whole image on the simulated handset: a board file whose NAND holds a
// formatted unit store and a package in "cache", booted from the reset entry
// with every real module landed so far (the partition steps still stand in:
// the run stops at the first verification step). A provisioning boot writes
// the handset's state through the real drivers; an inspection boot reads it
// back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/agent/single_segment_elf.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "board/unitstore/unit_store_core.h"
#include "sim/core/sim_boot.h"
#include "sim/nand/sim_nand.h"
#include "startup/host_reset_entry.h"
#include "tools/fotapack/fotapack.h"

namespace {

// With kCacheBlocks this places "cache" in blocks 100 to 129. The stored partition table, the raw
// partition registration and the page read in inspect() take the position from here, so they move
// together.
constexpr uint32_t kCacheFirst = 100;
constexpr uint32_t kCacheBlocks = 30;

// One row feeds two views of the same layout: partition_table() stores id, first and count in unit
// 66666, while start_drivers() registers name, first, count and ecc with the raw partition code.
struct Part {
  const char* name;
  uint32_t id, first, count, ecc;
};
// The ranges must not overlap each other or the two that start_drivers() adds itself, block 0 and
// blocks 8 to 15.
const Part kParts[] = {{"boot", 3, 16, 2, 1},  {"amss", 5, 20, 8, 1},   {"fota0", 11, 30, 2, 1},
                       {"fota1", 12, 32, 2, 1}, {"dsp1", 8, 34, 2, 1},   {"ramdump", 0xC0DEDEAD, 36, 2, 1},
                       {"amss_fs", 6, 38, 4, 1}, {"cache", 15, kCacheFirst, kCacheBlocks, 0}};

// What the provisioning boot writes (inherited by its child process).
std::vector<uint8_t> g_package;
std::map<uint32_t, std::vector<uint8_t>> g_units;

std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A four-byte header, then four little-endian words for each partition, the second one zero. The
// last header byte is the length of the entries: 8 partitions give 128. It is a single byte here,
// so the table can hold at most 15 partitions before the length wraps.
std::vector<uint8_t> partition_table() {
  std::vector<uint8_t> b = {0, 1, 0, static_cast<uint8_t>(16 * std::size(kParts))};
  for (const Part& p : kParts)
    for (uint32_t v : {p.id, 0u, p.first, p.count}) {
      const auto w = le32(v);
      b.insert(b.end(), w.begin(), w.end());
    }
  return b;
}

// The size must be at least 72, because the helper writes header fields up to byte 71.
std::vector<uint8_t> elf(uint32_t size) { return single_segment_elf(size, 0x44); }

// Both provision() and inspect() begin here; the agent's own boot does not, as it starts from the
// reset entry. A failed NAND start ends the boot as a crash, so nothing is reported and the checks
// on the report fail.
void start_drivers() {
  if (nand_init() != 0) sim_boot_end(SimBootEnd::CRASH);
  const RawPartition defaults[] = {{"k7_boot", 0, 1, ECC_LAYOUT_BOOT, 2048}, {"kv", 8, 8, ECC_LAYOUT_BOOT, 2048}};
  for (const RawPartition& r : defaults) raw_partition_add(&r);
  for (const Part& p : kParts) {
    RawPartition r{};
    // The struct was zeroed and one byte is held back, so a name that fills the field still ends
    // in a zero.
    std::strncpy(r.name, p.name, sizeof r.name - 1);
    r.first_block = p.first;
    r.block_count = p.count;
    r.ecc_layout = p.ecc;
    r.page_data_size = 2048;
    raw_partition_add(&r);
  }
}

// Formats the store through its core interface, then fills it through the unit interface and
// writes the images. "provisioned" is reported as the last step, so an early return shows up in
// run_handset() as a missing line.
void provision() {
  start_drivers();
  kv_port_find_partition();
  UnitStoreGeometry g{};
  const UnitStoreCallbacks cb = {kv_port_read, kv_port_write, kv_port_erase, kv_port_is_bad, kv_port_alloc, kv_port_free};
  if (!kv_port_geometry(&g) || kv_configure(&cb, g.base, g.block_size, g.block_count) != KV_OK) return;
  kv_open(2, KV_MODE_READ | KV_MODE_BUFFERED);
  if (kv_format(2) != KV_OK) return;
  // The core's handle is closed before unit_store_open() opens the fresh store for the unit
  // writes.
  kv_close();
  if (!unit_store_open()) return;
  for (const auto& [id, bytes] : g_units) unit_store_write(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!unit_store_commit() || !unit_store_close()) return;
  // At 64 pages of 2048 bytes a block holds 131072 bytes, so amss takes 5 of its 8 blocks and boot
  // 1 of its 2.
  const auto amss = elf(600000), boot = elf(100000);
  nand_write_partition(raw_partition_find("amss"), amss.data(), static_cast<uint32_t>(amss.size()));
  nand_write_partition(raw_partition_find("boot"), boot.data(), static_cast<uint32_t>(boot.size()));
  nand_write_partition(raw_partition_find("cache"), g_package.data(), static_cast<uint32_t>(g_package.size()));
  sim_report("provisioned", "1");
}

void inspect() {
  start_drivers();
  if (!unit_store_open()) return;
  char line[32];
  for (uint32_t id : {2401u, 2301u}) {
    uint8_t b[16] = {};
    const uint32_t size = unit_store_size(id);
    // A unit that is empty, larger than the buffer or unreadable gets no line, so a test that
    // expects its value fails. Unit 2301 is written with 16 bytes and just fits; only its first
    // word is reported.
    if (size == 0 || size > sizeof b || !unit_store_read(id, b, size)) continue;
    // The top byte is widened to unsigned before the shift, since 0xFF shifted by 24 does not fit
    // a signed int.
    std::snprintf(line, sizeof line, "0x%08x", b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    sim_report("unit" + std::to_string(id), line);
  }
  uint8_t page[2048];
  const RawPartition* cache = raw_partition_find("cache");
  // Page 6400 is the first page of block 100. A failed read reports nothing and other contents
  // report "other", so the tests ask for the absence of "cache=package" to show that the package
  // is gone.
  if (nand_read_page(cache, page, kCacheFirst * 64, sizeof page) == NAND_OK)
    sim_report("cache", std::memcmp(page, "MSM-RADIO-UPDATE", 16) == 0 ? "package" : "other");
}

// The added newline makes the value match to its end: "unit2401=0xffff" does not match a longer
// number.
bool has(const SimBootResult& r, const std::string& line) { return r.report.find(line + "\n") != std::string::npos; }

struct Outcome {
  SimBootResult agent, state;
};

// Three boots share one board file: provision, the agent, then inspect. The file is named after
// the test, so each test works on its own board. The globals have to be filled before the first
// boot, because its child process inherits them.
Outcome run_handset(const std::string& name, const fotapack::Spec& spec, const std::string& phone_sw) {
  const std::string board = ::testing::TempDir() + name + ".sim";
  EXPECT_TRUE(sim_nand_create_board(board, 1, 256));
  g_package = fotapack::build(spec).image;
  g_units = {{2401, le32(0xFFFFFFFE)}, {2301, {1, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0}},
             {2227, le32(0)},         {2402, le32(0)},
             {66666, partition_table()},
             {2202, std::vector<uint8_t>(phone_sw.begin(), phone_sw.end() + 1)},
             {2205, {'E', 'U', '_', 'R', '2', 0}}};
  SimBootOptions options;
  options.board_path = board;
  options.entry = provision;
  const SimBootResult p = sim_boot_once(options);
  EXPECT_TRUE(has(p, "provisioned=1")) << p.report;

  Outcome out;
  options.entry = fw_host_reset_entry;
  // The boot loader gets the same public key in every test; a package signed with FOTA_OTHER_KEY
  // is what makes the signature fail.
  options.config.values["bootloader.public_key"] = FOTA_TEST_PUB;
  out.agent = sim_boot_once(options);
  options.entry = inspect;
  options.config.values.clear();
  out.state = sim_boot_once(options);
  return out;
}

fotapack::Spec spec(const char* key = FOTA_TEST_KEY) {
  fotapack::Spec s;
  fotapack::Component amss;
  amss.image_type = 2;
  amss.delta = std::vector<uint8_t>(3000, 0x22);
  amss.target_size = 0x80000;
  s.components = {amss};
  s.pre_xml = {1};
  s.version_xml = fotapack::version_xml("SW100", "EU", "R2");
  s.post_xml = {2};
  s.private_key_pem = key;
  return s;
}

TEST(UpdateAgentBoard, GoodPackageIsAdoptedAndRunsIntoTheVerification) {
  const Outcome o = run_handset("agent_good", spec(), "HANDSET-01SW100");
  ASSERT_EQ(o.agent.end, SimBootEnd::RESET) << o.agent.console;
  EXPECT_NE(o.agent.console.find("PKG SW Version: SW100\r\n"), std::string::npos) << o.agent.console;
  EXPECT_NE(o.agent.console.find("KV  QSD Version: EU_R2\r\n"), std::string::npos);
  EXPECT_NE(o.agent.console.find("Image Update Agent done, Rebooting...\r\n"), std::string::npos);
  EXPECT_EQ(o.agent.restart_reason, 0x77665501u);
  // The steps without a delta only advance; the engine refuses the amss
  // delta (bytes that are no deployment package), which ends the run at
  // that step with the engine-error outcome and the package erased.
  EXPECT_NE(o.agent.console.find("Vandrel error 0x"), std::string::npos) << o.agent.console;
  EXPECT_TRUE(has(o.state, "unit2401=0xffffa050")) << o.state.report;
  EXPECT_FALSE(has(o.state, "cache=package")) << o.state.report;
}

// The stored word was 0xFFFFFFFE and becomes 0xFFFFFF3E: only the outcome digit changes. The
// missing version line shows that the run ended before the version check.
TEST(UpdateAgentBoard, WrongKeyEndsOnTheWordAsItStood) {
  const Outcome o = run_handset("agent_wrong_key", spec(FOTA_OTHER_KEY), "HANDSET-01SW100");
  ASSERT_EQ(o.agent.end, SimBootEnd::RESET) << o.agent.console;
  EXPECT_NE(o.agent.console.find("do_fota_error_end\r\n"), std::string::npos) << o.agent.console;
  EXPECT_EQ(o.agent.console.find("PKG SW Version"), std::string::npos);
  EXPECT_TRUE(has(o.state, "unit2401=0xffffff3e")) << o.state.report;
  EXPECT_TRUE(has(o.state, "unit2301=0x00100001")) << o.state.report;
  EXPECT_FALSE(has(o.state, "cache=package")) << o.state.report;
}

TEST(UpdateAgentBoard, VersionMismatchEndsWithItsOutcome) {
  const Outcome o = run_handset("agent_version", spec(), "HANDSET-01SW200");
  ASSERT_EQ(o.agent.end, SimBootEnd::RESET) << o.agent.console;
  EXPECT_TRUE(has(o.state, "unit2401=0xfffff870")) << o.state.report;
  EXPECT_FALSE(has(o.state, "cache=package")) << o.state.report;
}

}  // namespace
