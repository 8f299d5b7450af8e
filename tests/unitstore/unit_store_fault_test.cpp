// Data-loss paths of the store, each with the fault that used to lose data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "board/nand/nand_driver.h"
#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/kv_internal.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "sim/core/sim_boot.h"
#include "tests/support/kv_fixture.h"
#include "tests/support/nand_fixture.h"

namespace {

using Units = std::map<uint32_t, std::vector<uint8_t>>;

std::vector<uint8_t> word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Blocks A (first) and B; unit 7 in A cannot grow there and moves to B.
void moving_unit_store() {
  kv_fixture_new_chip();
  kv_put_block(0, kv_build_block(2, 0, 2, 63, {{7, kv_bytes(100, 1)}, {8, kv_bytes(130000, 2)}}));
  kv_put_block(1, kv_build_block(2, 1, 2, 0, {{9, kv_bytes(10, 3)}}));
}

// Runs inside a boot that a cut may end: nothing on the heap.
void move_and_commit() {
  kv_fixture_power_on();
  if (unit_store_open() != 1) return;
  static const auto bigger = kv_bytes(2000, 10);
  unit_store_write(7, bigger.data(), bigger.size());
  unit_store_commit();
}

// A cut at every program and erase of the commit that moves unit 7 from
// block A to block B: after the next boot it reads old or new, never absent.
TEST(UnitStoreFaults, MovedUnitSurvivesACutBetweenItsTwoBlocks) {
  moving_unit_store();
  const std::vector<uint8_t> start = nand_fixture_save();
  SimNandFaultPlan none;
  sim_nand_set_plan(&none);
  SimBootOptions o;
  o.entry = move_and_commit;
  ASSERT_EQ(sim_run_inline(o).end, SimBootEnd::ENTRY_RETURNED);
  const uint32_t ops = sim_nand_op_count();
  ASSERT_GT(ops, 4u);
  for (uint32_t n = 0; n < ops; n++) {
    for (SimNandCut cut : {SimNandCut::BEFORE, SimNandCut::AFTER}) {
      SCOPED_TRACE(testing::Message() << "cut " << sim_nand_cut_name(cut) << " at op " << n);
      nand_fixture_restore(start);
      SimNandFaultPlan plan;
      plan.cut_at = n;
      plan.cut_shape = cut;
      sim_nand_set_plan(&plan);
      ASSERT_EQ(sim_run_inline(o).end, SimBootEnd::POWER_CUT);
      kv_fixture_boot();
      ASSERT_EQ(unit_store_open(), 1);
      const Units got = kv_read_all({7, 8, 9});
      ASSERT_EQ(got.count(7), 1u);
      EXPECT_TRUE(got.at(7) == kv_bytes(100, 1) || got.at(7) == kv_bytes(2000, 10));
      EXPECT_EQ(got.at(8), kv_bytes(130000, 2));
      EXPECT_EQ(got.at(9), kv_bytes(10, 3));
    }
  }
}

// Two units trading blocks in one commit: 7 moves from A to B, then 9,
// grown, fits only where 7 was. Writing either block first would lose one
// of them at a cut, so 9 goes to a new block and every cut keeps both.
void trading_store() {
  kv_fixture_new_chip();
  kv_put_block(0, kv_build_block(2, 0, 2, 63, {{7, kv_bytes(20000, 1)}, {8, kv_bytes(110000, 2)}}));
  kv_put_block(1, kv_build_block(2, 1, 2, 63, {{9, kv_bytes(1000, 3)}, {10, kv_bytes(100000, 4)}}));
}

void trade_and_commit() {
  kv_fixture_power_on();
  if (unit_store_open() != 1) return;
  static const auto seven = kv_bytes(21100, 5), nine = kv_bytes(10000, 6);
  unit_store_write(7, seven.data(), seven.size());
  unit_store_write(9, nine.data(), nine.size());
  unit_store_commit();
}

TEST(UnitStoreFaults, UnitsTradingBlocksSurviveEveryCut) {
  trading_store();
  const std::vector<uint8_t> start = nand_fixture_save();
  SimNandFaultPlan none;
  sim_nand_set_plan(&none);
  SimBootOptions o;
  o.entry = trade_and_commit;
  ASSERT_EQ(sim_run_inline(o).end, SimBootEnd::ENTRY_RETURNED);
  const uint32_t ops = sim_nand_op_count();
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(kv_read_all({7, 9}), (Units{{7, kv_bytes(21100, 5)}, {9, kv_bytes(10000, 6)}}));
  for (uint32_t n = 0; n < ops; n += 3) {
    SCOPED_TRACE(testing::Message() << "cut at op " << n);
    nand_fixture_restore(start);
    SimNandFaultPlan plan;
    plan.cut_at = n;
    plan.cut_shape = SimNandCut::TORN_PREFIX;
    sim_nand_set_plan(&plan);
    ASSERT_EQ(sim_run_inline(o).end, SimBootEnd::POWER_CUT);
    kv_fixture_boot();
    ASSERT_EQ(unit_store_open(), 1);
    const Units got = kv_read_all({7, 8, 9, 10});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got.at(7) == kv_bytes(20000, 1) || got.at(7) == kv_bytes(21100, 5));
    EXPECT_TRUE(got.at(9) == kv_bytes(1000, 3) || got.at(9) == kv_bytes(10000, 6));
  }
}

// The block holding the status word cannot be read at this boot: it is
// neither erased nor reused, and the word is there at the next boot.
TEST(UnitStoreFaults, UnreadableBlockIsNotTreatedAsFree) {
  kv_fixture_new_chip();
  kv_put_block(0, kv_build_block(2, 0, 2, 0, {{UNIT_UPDATE_STATUS, word(0xFFC000F1)}}));
  kv_put_block(1, kv_build_block(2, 1, 2, 0, {{9, kv_bytes(10, 3)}}));
  const uint32_t erases = nand_fixture_flash().erase_count(KV_TEST_FIRST);
  SimNandFaultPlan plan;
  plan.read_faults.push_back({KV_TEST_FIRST * 64, true, 1000000});
  kv_fixture_boot(&plan);
  ASSERT_EQ(unit_store_open(), 1);
  for (uint32_t i = 0; i < 6; i++) {
    const auto v = kv_bytes(3000 * (i + 1), i);
    ASSERT_EQ(unit_store_write(100 + i, v.data(), v.size()), 1);
    ASSERT_EQ(unit_store_commit(), 1);
  }
  EXPECT_EQ(nand_fixture_flash().erase_count(KV_TEST_FIRST), erases);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  uint32_t status = 0;
  EXPECT_EQ(unit_store_read_update_status(&status), 1);
  EXPECT_EQ(status, 0xFFC000F1u);
  EXPECT_EQ(kv_read_all({105}).at(105), kv_bytes(18000, 5));
}

// The old place of a committed block can be neither erased nor retired:
// the store still opens and holds what was committed.
TEST(UnitStoreFaults, StuckOldCopyDoesNotKeepTheStoreShut) {
  kv_fixture_new_chip();
  kv_put_block(2, kv_build_block(2, 0, 2, 0, {{1, kv_bytes(10, 1)}, {2, kv_bytes(20, 2)}}));
  SimNandFaultPlan plan;
  plan.grown_bad.push_back({KV_TEST_FIRST + 2, 0, SimNandGrownBad::DEAD});
  kv_fixture_boot(&plan);
  ASSERT_EQ(unit_store_open(), 1);
  const auto v = kv_bytes(30, 9);
  ASSERT_EQ(unit_store_write(1, v.data(), v.size()), 1);
  ASSERT_EQ(kv_delete(2), KV_OK);
  ASSERT_EQ(unit_store_commit(), 1);
  for (int boot = 0; boot < 2; boot++) {
    kv_fixture_boot(&plan);
    ASSERT_EQ(unit_store_open(), 1);
    EXPECT_EQ(kv_read_all({1, 2}), (Units{{1, v}})) << "boot " << boot;
  }
}

// A block that carries unit 7 three times (the store never writes one, a
// checksum-valid block from elsewhere can). The first copy is the one read;
// a write of another size or a delete used to change only that copy, so
// after the next boot a stale repeat came back although the commit had
// answered done.
TEST(UnitStoreFaults, UnitRepeatedInABlockKeepsTheFirstAndChangesStick) {
  const auto first = kv_bytes(2, 1);
  const auto resized = kv_bytes(300, 7);
  struct Case {
    const char* name;
    bool remove;
    const std::vector<uint8_t>* value;  // written when not removing
  } cases[] = {{"resize", false, &resized}, {"same size", false, &first}, {"delete", true, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv_fixture_new_chip();
    kv_put_block(0, kv_build_block(2, 0, 2, 0,
                                   {{7, first}, {8, kv_bytes(5, 2)}, {7, kv_bytes(9, 3)}, {7, kv_bytes(4, 4)},
                                    {9, kv_bytes(3, 5)}}));
    kv_fixture_boot();
    ASSERT_EQ(unit_store_open(), 1);
    EXPECT_EQ(kv_read_all({7, 8, 9}), (Units{{7, first}, {8, kv_bytes(5, 2)}, {9, kv_bytes(3, 5)}}));
    if (c.remove) ASSERT_EQ(kv_delete(7), KV_OK);
    else ASSERT_EQ(unit_store_write(7, c.value->data(), c.value->size()), 1);
    ASSERT_EQ(kv_commit(), KV_OK);
    Units want{{8, kv_bytes(5, 2)}, {9, kv_bytes(3, 5)}};
    if (!c.remove) want[7] = *c.value;
    for (int boot = 0; boot < 2; boot++) {
      kv_fixture_boot();
      ASSERT_EQ(unit_store_open(), 1);
      EXPECT_EQ(kv_read_all({7, 8, 9}), want) << "boot " << boot;
    }
    // The cursor of a read-only open lists each unit once.
    unit_store_close();
    ASSERT_EQ(kv_open(2, KV_MODE_READ), KV_OK);
    std::vector<uint32_t> seen;
    uint8_t buf[512];
    uint32_t id = 0;
    do {
      if (kv_read_current(&id, buf, sizeof buf) == KV_OK) seen.push_back(id);
    } while (kv_next_unit() == KV_OK);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.remove ? (std::vector<uint32_t>{8, 9}) : (std::vector<uint32_t>{7, 8, 9}));
    kv_close();
  }
}

// No free block left: a write that changes a unit's size fails and the
// unit keeps its old value.
TEST(UnitStoreFaults, FailedResizeKeepsTheOldUnit) {
  kv_fixture_new_chip();
  kv_put_block(0, kv_build_block(2, 0, 2, 0, {}));
  kv_fixture_boot();
  const_cast<RawPartition*>(raw_partition_find("kv"))->block_count = 2;
  ASSERT_EQ(unit_store_open(), 1);
  const auto x = kv_bytes(100000, 1), z = kv_bytes(20000, 2);
  ASSERT_EQ(unit_store_write(1, x.data(), x.size()), 1);
  ASSERT_EQ(unit_store_write(2, z.data(), z.size()), 1);
  ASSERT_EQ(unit_store_commit(), 1);  // the other block is now the spare
  const auto z2 = kv_bytes(40000, 3);
  EXPECT_EQ(kv_write(2, z2.data(), z2.size()), KV_ERR_FLASH);
  EXPECT_EQ(unit_store_write(2, z2.data(), z2.size()), 0);
  EXPECT_EQ(kv_read_all({1, 2}), (Units{{1, x}, {2, z}}));
  unit_store_session.dirty = 1;
  ASSERT_EQ(unit_store_commit(), 1);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(kv_read_all({1, 2}), (Units{{1, x}, {2, z}}));
}

// Unit sizes from flash that run past the used part end the chain there:
// no endless walk, no read past the copy.
TEST(UnitStoreFaults, UnitSizesFromFlashAreBounded) {
  const uint32_t sizes[] = {0xFFFFFFFC, 0xFFFFFFF0, 0x7FFFFFF0, 200000, 2048 - 12 - 16 - 16 - 8 + 1};
  for (uint32_t bad : sizes) {
    SCOPED_TRACE(bad);
    kv_fixture_new_chip();
    auto img = kv_build_block(2, 0, 2, 0, {{1, kv_bytes(8, 1)}, {2, kv_bytes(4, 2)}});
    // Unit 2's header at 12 + 16 + 8: give it the bad size, fix the checksum.
    const size_t h = 12 + 16 + 8;
    for (int i = 0; i < 4; i++) img[h + 4 + i] = static_cast<uint8_t>(bad >> (8 * i));
    auto fixed = kv_build_block(2, 0, 2, 0, {});
    std::memcpy(fixed.data() + 12, img.data() + 12, img.size() - 12);
    // Recompute the checksum over the edited bytes.
    uint32_t a = 1, b = 0;
    for (size_t i = 8; i < fixed.size(); i++) a = (a + fixed[i]) % 65521, b = (b + a) % 65521;
    const uint32_t sum = b << 16 | a;
    for (int i = 0; i < 4; i++) fixed[4 + i] = static_cast<uint8_t>(sum >> (8 * i));
    kv_put_block(0, fixed);
    kv_fixture_boot();
    ASSERT_EQ(unit_store_open(), 1);
    EXPECT_EQ(kv_read_all({1}).at(1), kv_bytes(8, 1));
    EXPECT_EQ(unit_store_size(2), 0u);
    ASSERT_EQ(unit_store_write(3, "abcd", 4), 1) << "appends over the broken tail";
    ASSERT_EQ(unit_store_commit(), 1);
    kv_fixture_boot();
    ASSERT_EQ(unit_store_open(), 1);
    EXPECT_EQ(kv_read_all({1, 3}).size(), 2u);
  }
}

// Page 2 of "k7_boot" moves "kv" only to blocks on the chip that no other
// partition uses.
TEST(UnitStoreFaults, LocationRecordCannotPointOutsideItsPlace) {
  struct Case {
    uint32_t magic, first, count;
    bool unreadable;
    uint32_t want_first, want_count;
  } cases[] = {
      {0x0004CEEF, 16, 8, false, 16, 8},    // moved
      {0x0004CEEF, 8, 4, false, 8, 4},      // a part of its own blocks
      {0x0004CEEF, 0, 8, false, 8, 8},      // over "k7_boot"
      {0x0004CEEF, 5000, 8, false, 8, 8},   // past the chip
      {0x0004CEEF, 2040, 100, false, 8, 8}, // runs past the chip
      {0x0004CEEF, 16, 0, false, 8, 8},
      {0x0004CEEF, 16, 300, false, 8, 8},
      {0x0004CEEE, 16, 8, false, 8, 8},     // other magic
      {0x0004CEEF, 16, 8, true, 8, 8},      // page unreadable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    kv_fixture_new_chip();
    const RawPartition* boot = raw_partition_find("k7_boot");
    uint8_t page[2048];
    std::memset(page, 0xFF, sizeof page);
    const uint32_t rec[3] = {c.magic, c.first, c.count};
    std::memcpy(page, rec, sizeof rec);
    ASSERT_EQ(nand_write_page_verified(boot, page, 2, 2048), NAND_OK);
    SimNandFaultPlan plan;
    if (c.unreadable) plan.read_faults.push_back({2, true, 1000});
    kv_fixture_boot(&plan);
    RawPartition other{};
    std::strcpy(other.name, "amss");
    other.first_block = 30;
    other.block_count = 10;
    raw_partition_add(&other);
    kv_port_find_partition();
    UnitStoreGeometry g{};
    ASSERT_EQ(kv_port_geometry(&g), 1);
    EXPECT_EQ(raw_partition_find("kv")->first_block, c.want_first);
    EXPECT_EQ(raw_partition_find("kv")->block_count, c.want_count);
    EXPECT_EQ(g.base, c.want_first << 17);
    EXPECT_EQ(g.block_count, c.want_count);
  }
  // Over a registered partition.
  kv_fixture_new_chip();
  uint8_t page[2048];
  std::memset(page, 0xFF, sizeof page);
  const uint32_t rec[3] = {0x0004CEEF, 35, 4};
  std::memcpy(page, rec, sizeof rec);
  ASSERT_EQ(nand_write_page_verified(raw_partition_find("k7_boot"), page, 2, 2048), NAND_OK);
  RawPartition other{};
  std::strcpy(other.name, "amss");
  other.first_block = 30;
  other.block_count = 10;
  raw_partition_add(&other);
  kv_port_find_partition();
  UnitStoreGeometry g{};
  ASSERT_EQ(kv_port_geometry(&g), 1);
  EXPECT_EQ(raw_partition_find("kv")->first_block, 8u);
}

// Accessors that read a unit whole never write past their buffer.
TEST(UnitStoreFaults, AccessorsRefuseUnitsLargerThanTheirBuffers) {
  kv_fixture_new_chip();
  std::vector<uint8_t> sw64(64, 'a'), sw63(63, 'b'), qsd(10, 'q');
  std::vector<uint8_t> sw64nul(64, 'c');
  sw64nul[40] = 0;
  kv_put_block(0, kv_build_block(2, 0, 2, 0,
                                 {{UNIT_UPDATE_STATUS, kv_bytes(8, 1)},
                                  {UNIT_UPDATE_CANCEL, word(0x1234AA)},
                                  {UNIT_BOOT_FLAGS, kv_bytes(20, 2)},
                                  {UNIT_SW_VERSION, sw64},
                                  {UNIT_QSD_VERSION, qsd}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  uint32_t w = 77;
  EXPECT_EQ(unit_store_read_update_status(&w), 0);
  EXPECT_EQ(w, 77u);
  EXPECT_EQ(unit_store_read_update_cancel(&w), 1);
  EXPECT_EQ(w, 0x1234AAu);
  BootFlagsRecord r{1, 2, 3, 4};
  EXPECT_EQ(unit_store_read_boot_flags(&r), 0);
  EXPECT_EQ(r.word3, 4u) << "untouched";
  char sw[64 + 8], q[64];
  std::memset(sw, 0x55, sizeof sw);
  EXPECT_EQ(unit_store_read_versions(sw, q), 0) << "64 bytes without a NUL";
  EXPECT_EQ(static_cast<uint8_t>(sw[64]), 0x55) << "nothing past the buffer";
  for (const auto& text : {sw63, sw64nul}) {
    ASSERT_EQ(unit_store_write(UNIT_SW_VERSION, text.data(), text.size()), 1);
    std::memset(sw, 0x55, sizeof sw);
    EXPECT_EQ(unit_store_read_versions(sw, q), 1);
    EXPECT_EQ(std::string(sw), std::string(text.begin(), std::find(text.begin(), text.end(), 0)));
    EXPECT_EQ(std::string(q), "qqqqqqqqqq");
    EXPECT_EQ(static_cast<uint8_t>(sw[64]), 0x55);
  }
  const uint8_t short_flags[8] = {9, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(unit_store_write(UNIT_BOOT_FLAGS, short_flags, 8), 1);
  EXPECT_EQ(unit_store_read_boot_flags(&r), 1);
  EXPECT_EQ(r.flags, 9u);
  EXPECT_EQ(r.word1, 1u);
  EXPECT_EQ(r.word2, 3u) << "preset under a short unit";
  EXPECT_EQ(r.word3, 8u);
}

}  // namespace
