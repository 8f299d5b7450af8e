/*
 * Checks the block-wise helpers that write, move and back up byte ranges that do not line up with
 * blocks. The port accepts only whole aligned block writes, so the helpers must merge the bytes
 * around a range and split it at block borders. Tests use blocks of 0x100 bytes to keep the
 * addresses small, and judge the result by the port's flash, backup and call counts. The helpers
 * take working memory and the backup layout from globals, which the fixture sets before each test.
 */
#include "engine/installer/sector_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_layer.h"
#include "tests/engine_support/test_port.h"

namespace engine_test {
namespace {

class SectorIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_port(0x100000);
    port().block_size = 0x100;
    port().flash.assign(0x400, 0xEE);
    port().backup.assign(2 * 0x100, 0);
    for (size_t i = 0; i < port().backup.size(); ++i) port().backup[i] = static_cast<uint8_t>(i);
    begin_run();
    // Hands the engine's allocator the whole test RAM, whose address and size reset_port has just
    // set.
    region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
    wdxG = ImageUpdateState{};
    PortVariant = PORT_VARIANT_SERVED;
    EngineModeFlags = 0;
    // Must agree with the length of the array BackupBlockList points to.
    NumBuff = 2;
    BackupBlockList = backups;
  }
  uint32_t backups[2] = {0x100, 0};  // listed in reverse
};

TEST_F(SectorIoTest, PartialBlocksAreKeptOrZeroed) {
  std::vector<uint8_t> data(0x180, 0x11);
  // The range 0x80 to 0x1FF covers half of block 0 and all of block 1, hence two block writes. The
  // last argument selects whether the rest of a partial block is read back or zeroed.
  ASSERT_EQ(flash_write_range(data.data(), 0x80, 0x180, 0x100, true), ENGINE_OK);
  EXPECT_EQ(port().count("VN_WriteBlock"), 2u);
  EXPECT_EQ(port().flash[0x7F], 0xEE);  // kept from flash
  EXPECT_EQ(port().flash[0x80], 0x11);
  EXPECT_EQ(port().flash[0x1FF], 0x11);
  ASSERT_EQ(flash_write_range(data.data(), 0x280, 0x40, 0x100, false), ENGINE_OK);
  EXPECT_EQ(port().flash[0x27F], 0x00);  // zero filled
  EXPECT_EQ(port().flash[0x2C0], 0x00);
  EXPECT_EQ(port().flash[0x2BF], 0x11);
}

TEST_F(SectorIoTest, BackupAreaReadsFollowTheBlockList) {
  uint8_t out[0x20];
  // Runs from 0xF0 to 0x10F and so crosses a block border. The port refuses a backup read that
  // leaves its block, so this has to become two reads of 0x10 bytes.
  ASSERT_EQ(backup_read_range(out, 0xF0, 0x20, 0x100), ENGINE_OK);
  EXPECT_EQ(out[0], port().backup[0x100 + 0xF0]);  // buffer 0 is the block at 0x100
  EXPECT_EQ(out[0x10], port().backup[0x00]);       // buffer 1 is the block at 0
  // The end would be 0x210, past the 0x200 bytes that two buffers hold.
  EXPECT_EQ(backup_read_range(out, 0x1F0, 0x20, 0x100), ENGINE_ERR_INDEX_BOUND);
}

TEST_F(SectorIoTest, NameRecordsFitTheirBuffer) {
  // 16-bit little-endian words: a leading word, length 3 with "abc", then length 2 with "xy". The
  // boolean argument selects the second name.
  std::vector<uint8_t> d = {0, 0, 3, 0, 'a', 0, 'b', 0, 'c', 0, 2, 0, 'x', 0, 'y', 0};
  port().delta = d;
  uint16_t name[4];
  uint32_t kind = 0;
  ASSERT_EQ(delta_read_name_record(nullptr, name, 4, false, &kind), ENGINE_OK);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(name[2], 'c');
  EXPECT_EQ(name[3], 0);
  ASSERT_EQ(delta_read_name_record(nullptr, name, 4, true, &kind), ENGINE_OK);
  EXPECT_EQ(name[1], 'y');
  // Three characters and the terminator need four units, so a capacity of 3 is refused.
  EXPECT_EQ(delta_read_name_record(nullptr, name, 3, false, &kind), ENGINE_ERR_CORRUPT_DATA);
  port().delta[0] = 5;
  EXPECT_EQ(delta_read_name_record(nullptr, name, 4, false, &kind), ENGINE_ERR_NAME_RECORD_KIND);
}

TEST_F(SectorIoTest, DirectoryTreeNeedsTwoSpareBuffers) {
  std::vector<uint8_t> tree(0x40, 0x3C);
  EXPECT_EQ(backup_write_dir_tree(1, 2, 0x40, tree.data(), 0x100), ENGINE_ERR_DIR_TREE_TOO_BIG);
  // Entries 0, 2 and 3 all name address 0, so a tree written through any of them is found at the
  // start of the backup area.
  uint32_t four[4] = {0, 0x100, 0, 0};
  BackupBlockList = four;
  NumBuff = 4;
  ASSERT_EQ(backup_write_dir_tree(1, 2, 0x40, tree.data(), 0x100), ENGINE_OK);
  EXPECT_EQ(get_le32(port().backup.data() + 4), 0xDBDBDBDBu);
  EXPECT_EQ(get_le32(port().backup.data() + 12), 0x40u);
  // The tree's own bytes follow 20 bytes of header.
  EXPECT_EQ(port().backup[20], 0x3C);
}

// An overlapping move, up and down, under both read models; the first
// backup block holds the last block rewritten.
TEST_F(SectorIoTest, OverlappingMovesKeepTheirBytes) {
  // The first move goes from 0x80-0x1FF to 0x180-0x2FF, the second from 0x180-0x2FF to 0x40-0x1BF.
  // Each destination overlaps its source, so writing blocks in the wrong order would destroy bytes
  // not yet moved.
  struct Case {
    uint32_t source, destination;
  } cases[] = {{0x80, 0x180}, {0x180, 0x40}};
  for (ReadModel model : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << read_model_name(model) << " " << c.source << "->" << c.destination);
      port().model = model;
      for (size_t i = 0; i < port().flash.size(); ++i) port().flash[i] = static_cast<uint8_t>(i * 7 + 3);
      const std::vector<uint8_t> before = port().flash;
      // Has to follow the refill of flash: it takes the snapshot that kSnapshot reads from and
      // clears the calls, so the backup count below belongs to this move alone.
      begin_run();
      region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
      ASSERT_EQ(flash_move_range(c.source, 0x180, c.destination, 0x100, true), ENGINE_OK);
      for (uint32_t i = 0; i < 0x180; ++i) ASSERT_EQ(port().flash[c.destination + i], before[c.source + i]) << i;
      EXPECT_GT(port().count("VN_WriteBackupBlock"), 0u);
      // Bytes of the rewritten blocks outside the destination are unchanged.
      const uint32_t first = c.destination & ~0xFFu;
      for (uint32_t a = first; a < c.destination; ++a) ASSERT_EQ(port().flash[a], before[a]) << a;
    }
  }
}

TEST_F(SectorIoTest, UnalignedWritesSaveThePartialBlocks) {
  // wbtr works with this one-block buffer, so it is allocated before the call.
  FsWorkBuffer = region_allocate_from_end(&QDPIGlobalResources::mal, 0x100);
  std::vector<uint8_t> data(0x150, 0x99);
  // Covers 0x30 to 0x17F, which starts inside block 0 and ends inside block 1.
  ASSERT_EQ(wbtr(data.data(), 0x150, 0x30, 0x100), ENGINE_OK);
  EXPECT_EQ(port().flash[0x2F], 0xEE);
  EXPECT_EQ(port().flash[0x30], 0x99);
  EXPECT_EQ(port().flash[0x17F], 0x99);
  EXPECT_EQ(port().flash[0x180], 0xEE);
  EXPECT_EQ(port().count("VN_WriteBackupBlock"), 2u);  // both blocks were partial
  EXPECT_EQ(port().traced("[VN] - wbtr k"), 1u);
}

}  // namespace
}  // namespace engine_test
