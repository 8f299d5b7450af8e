// The driver over the register-level model: identification, configuration,
// page commands in the three layouts, and what the controller reports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nand/nand_chip_table.h"
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "tests/support/nand_fixture.h"

namespace {

// i * 131 alone repeats every 256 bytes; the i >> 8 term makes the pieces differ. With seed 0,
// byte 0 is 0 and byte 256 is 1, so swapped pieces are noticed.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) ^ seed);
  return v;
}

NandDmaArea* area() { return nand_dma_area(); }

TEST(NandIdentify, EverySupportedChipIsFoundWithItsGeometry) {
  // Record numbers start at 1, and the last one is included.
  for (uint32_t rec = 1; rec <= SIM_NAND_CHIP_RECORDS; rec++) {
    SCOPED_TRACE(rec);
    const SimNandChipInfo* chip = sim_nand_chip(rec);
    ASSERT_EQ(nand_fixture_start(rec, 4), 0);
    EXPECT_EQ(nand_device.id_word, chip->id);
    // The maker is the lowest byte of the ID word and the device code the byte above it.
    EXPECT_EQ(nand_device.maker, chip->id & 0xFF);
    EXPECT_EQ(nand_device.device, (chip->id >> 8) & 0xFF);
    EXPECT_EQ(nand_device.device_type, chip->wide_bus ? NAND_DEVICE_16BIT : NAND_DEVICE_8BIT);
    EXPECT_EQ(nand_page_size(), chip->page_size);
    EXPECT_EQ(nand_block_size(), chip->block_size);
    EXPECT_EQ(nand_pages_per_block(), 64);
    EXPECT_EQ(nand_device.two_page_mark, chip->two_page_mark);
    const uint32_t n = chip->page_size / 512;
    // The three bits from bit 6 hold one less than the number of 512-byte units in a page: 3 for
    // 2048-byte pages, 7 for 4096.
    EXPECT_EQ(((nand_device.cfg0_main >> 6) & 7) + 1, n);
    EXPECT_EQ((nand_device.cfg1_main >> 6) & 0x3FF, chip->page_size == 4096 ? 401u : 465u);
  }
}

TEST(NandIdentify, MasksAndUnknownIds) {
  struct Case {
    uint32_t id;
    int32_t init;
    uint32_t page;
    uint32_t wide;
  } cases[] = {
      {0x5533BAEC, 0, 2048, 1},   // record 2, bits 16-23 differ
      {0xE655B398, 0, 4096, 1},   // record 17, bits 16-23 and 31 differ
      {0x5501B3ED, -1, 0, 0},     // maker byte differs from record 15
      {0x00000000, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SimNandFaultPlan plan;
    // The override replaces the ID that the chip of record 16 would report, so the geometry
    // expected below follows from the ID alone.
    plan.id_override = c.id;
    EXPECT_EQ(nand_fixture_start(16, 4, {}, &plan), c.init);
    // A refused ID must leave page size and device type at 0.
    EXPECT_EQ(nand_page_size(), c.page);
    EXPECT_EQ(nand_device.device_type, c.init == 0 ? (c.wide ? 2u : 1u) : 0u);
  }
}

TEST(NandIdentify, ChipWithLargerPagesThanTheBuffersIsRefused) {
  // The DMA page buffers hold the largest page of the table, raw.
  EXPECT_GE(sizeof(NandDmaArea::read_buffer), NAND_MAX_RAW_PAGE);
  // Entry 0 is left out, as record numbers start at 1.
  for (uint32_t i = 1; i < NAND_CHIP_RECORDS; i++) EXPECT_LE(SupportedNandChipTable[i].page_size, NAND_MAX_PAGE_SIZE);
}

TEST(NandIdentify, HungChannelIdentifiesNothing) {
  SimNandFaultPlan plan;
  // Lists are counted from 0. With no ID read back, init has nothing to look up and must fail.
  plan.dm_hang_list = 0;  // the ID read
  EXPECT_EQ(nand_fixture_start(1, 4, {}, &plan), -1);
  EXPECT_EQ(nand_device.device_type, 0u);
}

// Every layout on every page size: what a page command writes reads back,
// and lands on the chip where the layout puts it.
TEST(NandCommands, PageRoundTripInEveryLayout) {
  const uint32_t layouts[] = {ECC_LAYOUT_MAIN, ECC_LAYOUT_BOOT, ECC_LAYOUT_RAW};
  for (uint32_t rec = 1; rec <= SIM_NAND_CHIP_RECORDS; rec++) {
    ASSERT_EQ(nand_fixture_start(rec, 4), 0);
    for (uint32_t layout : layouts) {
      SCOPED_TRACE(testing::Message() << "chip " << rec << " layout " << layout);
      const uint32_t bytes = nand_layout_page_bytes(layout);
      // The page stays within the first seven of block 1, so the erase of page 64 at the end of
      // each round covers it.
      const uint32_t page = 64 + layout % 7;
      auto data = pattern(bytes, rec + layout);
      if (layout == ECC_LAYOUT_RAW) data[nand_page_size()] = 0xFF;  // keep the mark byte clear
      std::memcpy(area()->write_buffer, data.data(), bytes);
      ASSERT_EQ(nand_cmd_write_page(nand_device.list, &area()->block, page, area()->write_buffer, layout), NAND_OK);
      // Clears what an earlier round left, so a read that moves nothing cannot pass the compare.
      std::memset(area()->read_buffer, 0, bytes);
      ASSERT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, page, area()->read_buffer, layout), NAND_OK);
      EXPECT_EQ(std::memcmp(area()->read_buffer, data.data(), bytes), 0);
      std::vector<uint8_t> on_chip(bytes);
      // Reads the model directly, past the driver: a write and a read that misplace bytes in the
      // same way would still agree with each other.
      nand_fixture_flash().read_data(page, layout, on_chip.data(), bytes);
      EXPECT_EQ(on_chip, data);
      if (layout != ECC_LAYOUT_RAW) {
        std::vector<uint8_t> raw(nand_fixture_flash().raw_page_size());
        nand_fixture_flash().read_raw(page, raw.data());
        // The mark is the first byte behind the page data. If an ECC write put data there, the
        // block would test bad afterwards.
        EXPECT_EQ(raw[nand_page_size()], 0xFF) << "the mark byte stays erased under data";
      }
      // The next layout may use the same page, and the model stops the run on a program over a
      // programmed page. The erase goes through an ECC layout because the raw one is refused.
      ASSERT_EQ(nand_cmd_erase_block(nand_device.list, &area()->block, 64, ECC_LAYOUT_BOOT), NAND_OK);
      EXPECT_TRUE(nand_fixture_flash().page_erased(page));
    }
  }
}

TEST(NandCommands, MarkedPageReadsBadExceptRaw) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  // Zeros over the whole raw page also clear the mark byte, which marks block 128 / 64 = 2.
  std::memset(area()->write_buffer, 0, NAND_MAX_RAW_PAGE);
  ASSERT_EQ(nand_cmd_write_page(nand_device.list, &area()->block, 128, area()->write_buffer, ECC_LAYOUT_RAW), NAND_OK);
  EXPECT_TRUE(nand_fixture_flash().block_marked(2));
  EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 128, area()->read_buffer, ECC_LAYOUT_RAW), NAND_OK);
  EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 128, area()->read_buffer, ECC_LAYOUT_MAIN),
            NAND_BAD_BLOCK);
  EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 128, area()->read_buffer, ECC_LAYOUT_BOOT),
            NAND_BAD_BLOCK);
}

TEST(NandCommands, RefusedArgumentsTouchNothing) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  // The count of command lists shows whether the controller was reached: it must be the same after
  // the four refusals.
  const uint64_t lists = nand_fixture_flash().boot_stats().lists;
  // An erase takes an ECC layout and the first page of a block, so raw and page 65 are both
  // refused. Reads and writes refuse layout numbers that are not defined.
  EXPECT_EQ(nand_cmd_erase_block(nand_device.list, &area()->block, 64, ECC_LAYOUT_RAW), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_cmd_erase_block(nand_device.list, &area()->block, 65, ECC_LAYOUT_BOOT), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 64, area()->read_buffer, 7), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_cmd_write_page(nand_device.list, &area()->block, 64, area()->write_buffer, 2), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_fixture_flash().boot_stats().lists, lists);
}

// A channel that loses or never finishes a list: the status words the
// driver judges were never written back, and must not read as success.
TEST(NandCommands, ListsThatNeverReportBackFail) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hung channel" : "lost list");
    for (int op = 0; op < 3; op++) {
      SimNandFaultPlan plan;
      (hang ? plan.dm_hang_list : plan.dm_lost_list) = 2;  // ID and configuration come first
      // Each operation needs its own start: the fault hits list 2 only, which is the first one
      // after init.
      ASSERT_EQ(nand_fixture_start(1, 4, {}, &plan), 0);
      std::memset(area()->write_buffer, 0x5A, NAND_MAX_RAW_PAGE);
      NandStatus s;
      if (op == 0) s = nand_cmd_erase_block(nand_device.list, &area()->block, 64, ECC_LAYOUT_BOOT);
      else if (op == 1) s = nand_cmd_write_page(nand_device.list, &area()->block, 64, area()->write_buffer, ECC_LAYOUT_BOOT);
      else s = nand_cmd_read_page(nand_device.list, &area()->block, 64, area()->read_buffer, ECC_LAYOUT_BOOT);
      EXPECT_EQ(s, NAND_FAILURE) << "op " << op;
    }
  }
}

TEST(NandCommands, ReadErrorsAsTheControllerReportsThem) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  auto data = pattern(2048, 3);
  std::memcpy(area()->write_buffer, data.data(), 2048);
  ASSERT_EQ(nand_cmd_write_page(nand_device.list, &area()->block, 70, area()->write_buffer, ECC_LAYOUT_BOOT), NAND_OK);
  struct Case {
    bool uncorrectable;
    NandStatus want;
  } cases[] = {{false, NAND_OK}, {true, NAND_FAILURE}};
  for (const Case& c : cases) {
    SimNandFaultPlan plan;
    // The fault covers one read of page 70. The first read below meets it and the second must
    // succeed, so a failed read leaves nothing behind in the driver.
    plan.read_faults.push_back({70, c.uncorrectable, 1});
    // Installs the new plan and keeps the chip's contents: page 70 is written once, before the
    // loop.
    nand_fixture_reinstall(&plan);
    EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 70, area()->read_buffer, ECC_LAYOUT_BOOT), c.want);
    if (c.want == NAND_OK) {
      EXPECT_EQ(std::memcmp(area()->read_buffer, data.data(), 2048), 0);
    }
    EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 70, area()->read_buffer, ECC_LAYOUT_BOOT), NAND_OK);
  }
  // An erased page fails the ECC check in the ECC layouts.
  EXPECT_EQ(nand_cmd_read_page(nand_device.list, &area()->block, 71, area()->read_buffer, ECC_LAYOUT_BOOT),
            NAND_FAILURE);
}

}  // namespace

namespace {
TEST(NandIdentify, ZeroConfigurationFailsInit) {
  SimNandFaultPlan plan;
  plan.zero_config = true;
  EXPECT_EQ(nand_fixture_start(1, 4, {}, &plan), -1);
  // A device type other than 0 is therefore no proof that init succeeded; only its return value
  // is.
  EXPECT_EQ(nand_device.device_type, NAND_DEVICE_8BIT) << "stays as identified";
}
}  // namespace

namespace {
// A partition page of the main layout: the data is the first 2048 bytes of
// the 516-byte codewords, the 16 bytes behind it are spare, left 0xFF.
TEST(NandCommands, MainLayoutKeepsTheSpareBehindTheData) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  RawPartition p{};
  p.first_block = 1;
  p.block_count = 2;
  p.ecc_layout = ECC_LAYOUT_MAIN;
  p.page_data_size = 2048;
  const auto data = pattern(2048, 11);
  // Pages are numbered from the start of the chip, not of the partition: 64 is the first page of
  // block 1.
  ASSERT_EQ(nand_write_page(&p, data.data(), 64), NAND_OK);
  // Four codewords of 516 bytes make 2064: the 2048 of data and the 16 spare ones.
  std::vector<uint8_t> moved(4 * 516);
  nand_fixture_flash().read_data(64, ECC_LAYOUT_MAIN, moved.data(), moved.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), moved.begin()));
  EXPECT_EQ(std::vector<uint8_t>(moved.begin() + 2048, moved.end()), std::vector<uint8_t>(16, 0xFF));
}
}  // namespace
