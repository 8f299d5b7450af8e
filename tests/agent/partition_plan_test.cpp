// The partition plan over the fake flash and unit store.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/agent/single_segment_elf.h"
#include "agent/agent_ram.h"
#include "agent/partition_plan.h"
#include "board/nand/raw_partition.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"
#include "tests/support/fake_log.h"

namespace {

// The two header fields are big-endian, so version 2 becomes 00 02, while the words after them go
// through le() with the low byte first.
void be16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Entry {
  uint32_t id, flags, first, count;
};

// A FlashPartitionTable of the given version; `length` overrides the
// entry-area length field.
std::vector<uint8_t> table(uint32_t version, const std::vector<Entry>& entries, int length = -1) {
  // Version 2 adds a fifth word to each entry and one word between header and entries. A reader
  // using version 1 offsets would take 0xDEADBEEF for the first id.
  const uint32_t esize = version == 2 ? 20 : 16;
  std::vector<uint8_t> b;
  be16(b, version);
  // By default the real length of the entries, such as 3 x 16 = 48 for three entries of version 1.
  be16(b, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(entries.size() * esize));
  if (version == 2) le(b, 0xDEADBEEF);
  for (const Entry& e : entries) {
    le(b, e.id);
    le(b, e.flags);
    le(b, e.first);
    le(b, e.count);
    if (version == 2) le(b, 0x55);
  }
  return b;
}

// The names come back in the order of this list, not of the partition table. That is why a table
// with cache before boot is expected as "boot", "cache".
std::vector<std::string> registered() {
  std::vector<std::string> names;
  for (const char* n : {"amss", "amss_fs", "fota0", "fota1", "dsp1", "boot", "system", "userdata", "cache",
                        "image_backup", "amss_log", "vendor", "ramdump"})
    if (raw_partition_find(n)) names.push_back(n);
  return names;
}

World store_world(const std::vector<uint8_t>& t) {
  World w;
  w.units[66666] = t;
  return w;
}

// Builds the list in its own run and copies the results out before it ends. `first` receives the
// partition whose name comes earliest in registered(), so pass it only with a table that has at
// least one of those names.
int32_t build_in(World w, std::vector<std::string>* names = nullptr, RawPartition* first = nullptr) {
  int32_t r = 0;
  run_in_process(w, [&] {
    unit_store_open();
    r = build_partition_list();
    if (names) *names = registered();
    if (first && raw_partition_count()) *first = *raw_partition_find(registered().front().c_str());
  });
  return r;
}

TEST(PartitionList, BothVersionsAndTheirEntries) {
  std::vector<std::string> names;
  RawPartition amss{};
  // Ids 5 and 0xC0DEDEAD become "amss" and "ramdump". An id without a name is left out and does
  // not spoil the rest of the table.
  ASSERT_EQ(build_in(store_world(table(1, {{5, 0, 10, 20}, {0xC0DEDEAD, 0, 30, 4}, {7, 0, 40, 1}})), &names, &amss), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"amss", "ramdump"}));  // id 7 is not named
  EXPECT_EQ(amss.first_block, 10u);
  EXPECT_EQ(amss.block_count, 20u);
  EXPECT_EQ(amss.ecc_layout, 1u);
  EXPECT_EQ(amss.page_data_size, 2048u);

  ASSERT_EQ(build_in(store_world(table(2, {{15, 0, 100, 50}, {3, 0, 60, 8}})), &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"boot", "cache"}));

  EXPECT_EQ(build_in(store_world(table(3, {{5, 0, 1, 1}}))), -1);
  EXPECT_EQ(build_in(World{}), -1);
  World unreadable = store_world(table(1, {{5, 0, 1, 1}}));
  // Plans the failure of the first read of the unit. The table itself is good, so the -1 comes
  // from the read.
  unreadable.unit_faults.fail_read[66666] = 1;
  EXPECT_EQ(build_in(unreadable), -1);
}

TEST(PartitionList, LengthBeyondTheUnitUsesOnlyWholeEntries) {
  std::vector<std::string> names;
  // The length field claims 640 bytes, or 40 entries. After the cut the unit has 32 bytes, of
  // which 4 are header; the 28 left hold one whole entry of 16, and the remaining 12 bytes must
  // not become a second one.
  auto t = table(1, {{5, 0, 10, 20}, {3, 0, 40, 2}}, 16 * 40);
  t.resize(t.size() - 4);  // the second entry is cut
  ASSERT_EQ(build_in(store_world(t), &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"amss"}));
  EXPECT_EQ(build_in(store_world({0, 1})), -1);  // too short for its own header
}

struct MigrationCase {
  const char* name;
  std::vector<Entry> entries;
  int32_t result;
  std::vector<Entry> after;  // empty: unchanged
};

TEST(PartitionMigration, Forms) {
  // Both forms cover the same blocks. Old: cache 6280 + 1800 = 8080, where vendor begins, up to
  // 8160. New: vendor 6280 + 1068 = 7348, where cache begins, and 7348 + 812 = 8160 again.
  const Entry old_cache{15, 1, 6280, 1800}, old_vendor{16, 1, 8080, 80};
  const Entry new_vendor{16, 0x80000001, 6280, 1068}, new_cache{15, 0xC0000001, 7348, 812};
  // A bystander with flags of its own, which must come through the migration unchanged.
  const Entry boot{3, 7, 1, 2};
  const MigrationCase cases[] = {
      {"old form", {boot, old_cache, old_vendor}, 0, {boot, new_vendor, new_cache}},
      {"already migrated", {new_vendor, new_cache}, -3, {}},
      {"cache old, vendor new", {old_cache, new_vendor}, -2, {}},
      {"only cache, old form", {boot, old_cache}, -2, {}},
      {"only vendor, old form", {old_vendor}, -2, {}},
      {"another cache", {Entry{15, 0, 1, 2}, old_vendor}, -2, {}},
      {"neither", {boot}, 0, {}},
  };
  // The entry sizes differ between the versions, so each form runs with both. The comparison is
  // over all bytes of the unit, including the extra words of version 2.
  for (uint32_t version : {1u, 2u}) {
    for (const auto& c : cases) {
      const auto before = table(version, c.entries);
      int32_t r = 1;
      const BootReport rep = run_in_process(store_world(before), [&] {
        unit_store_open();
        r = migrate_partition_table();
        // Committed even after a refusal, so that a write made by mistake reaches the units and
        // fails the comparison with the old table.
        unit_store_commit();
      });
      EXPECT_EQ(r, c.result) << c.name << " v" << version;
      const auto expected = c.after.empty() ? before : table(version, c.after);
      EXPECT_EQ(rep.units.at(66666), expected) << c.name << " v" << version;
    }
  }
}

TEST(PartitionMigration, RefusedTables) {
  // The first table is all zeros and so has version 0, the second has version 3; neither is a
  // known version.
  for (const auto& t : {std::vector<uint8_t>(4096, 0), table(3, {})}) {
    int32_t r = 0;
    run_in_process(store_world(t), [&] {
      unit_store_open();
      r = migrate_partition_table();
    });
    EXPECT_EQ(r, -1);
  }
}

TEST(MigrationState, AbsentIsWrittenUnknownIsNot) {
  // Starts at a value that is none of the expected states, so the 0 must come from the call.
  uint32_t state = 7;
  BootReport rep = run_in_process(World{}, [&] {
    unit_store_open();
    state = migration_state_read();
    unit_store_commit();
  });
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(rep.word(2402), 0u);
  EXPECT_TRUE(rep.has_unit(2402));

  World w;
  w.units[2402] = le32(1);
  // The unit exists and holds 1, but the first probe of it fails. Taking that for "absent" would
  // write 0 over the 1.
  w.unit_faults.fail_probe[2402] = 1;
  rep = run_in_process(w, [&] {
    unit_store_open();
    state = migration_state_read();
    unit_store_commit();
  });
  EXPECT_EQ(state, MIGRATION_UNKNOWN);
  EXPECT_EQ(rep.word(2402), 1u);  // the requested migration survives

  // An absent state the store refuses to write is still none, and logged.
  World refused;
  refused.unit_faults.fail_write[2402] = 1;
  // The log text is shared between tests; without clearing it, a line from an earlier run could
  // satisfy the search below.
  fake_log_text().clear();
  rep = run_in_process(refused, [&] {
    unit_store_open();
    state = migration_state_read();
    unit_store_commit();
  });
  EXPECT_EQ(state, MIGRATION_NONE);
  EXPECT_FALSE(rep.has_unit(2402));
  EXPECT_NE(fake_log_text().find("Migration state not written\n"), std::string::npos) << fake_log_text();
}

TEST(ElfFileSize, Headers) {
  // Builds a minimal 32-bit ELF: program header offset, entry size and count at 28, 42 and 44,
  // then for each segment its file offset at +4 and its file size at +16.
  auto elf = [](uint32_t phoff, uint32_t phentsize, uint32_t phnum, std::vector<std::pair<uint32_t, uint32_t>> ph,
                size_t length) {
    std::vector<uint8_t> b(length, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    // Bytes past the end of the image are dropped, which allows the 40-byte image that is too
    // short to hold these fields.
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i)
        if (at + i < b.size()) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(28, phoff, 4);
    put(42, phentsize, 2);
    put(44, phnum, 2);
    for (size_t i = 0; i < ph.size(); ++i) {
      put(phoff + i * phentsize + 4, ph[i].first, 4);
      put(phoff + i * phentsize + 16, ph[i].second, 4);
    }
    return b;
  };
  // The size is the larger of the last segment end and the table end: 0x200 + 0x300 = 0x500, but
  // 52 + 3 x 32 = 148 when the segments end earlier. 200 headers need 52 + 6400 bytes, more than
  // the 4096 given, and 0xFFFFFF00 + 0x200 would wrap to 0x100; both give 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    uint32_t size;
  } cases[] = {
      {"last segment beyond the table", elf(52, 32, 2, {{0x100, 0x50}, {0x200, 0x300}}, 4096), 0x500},
      {"segments inside the table", elf(52, 32, 3, {{0, 4}, {8, 4}, {16, 4}}, 4096), 52 + 96},
      {"no program headers", elf(64, 32, 0, {}, 4096), 64},
      {"table beyond the image", elf(52, 32, 200, {}, 4096), 0},
      {"header entries too short", elf(52, 8, 2, {}, 4096), 0},
      {"segment end past 32 bits", elf(52, 32, 1, {{0xFFFFFF00, 0x200}}, 4096), 0},
      {"shorter than an ELF header", elf(0, 0, 0, {}, 40), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(elf_file_size(c.image.data(), static_cast<uint32_t>(c.image.size())), c.size) << c.name;
  std::vector<uint8_t> plain(4096, 0);
  EXPECT_EQ(elf_file_size(plain.data(), 4096), 0u);
}

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kCache = 200;

World plan_world(uint32_t cache_blocks) {
  World w;
  w.flash.partitions = {{"amss", 10, 4}, {"fota0", 20, 2}, {"fota1", 30, 2}, {"boot", 40, 1},
                        {"cache", kCache, cache_blocks}};
  return w;
}

std::vector<uint8_t> elf_image(uint32_t file_size) { return single_segment_elf(file_size, 0x33); }

PackageInfo info_with(std::initializer_list<uint32_t> types) {
  // Static, so the address stays valid after the return. The plan takes a non-null delta as "this
  // type is in the package"; the byte behind it has no meaning.
  static uint8_t delta[1];
  PackageInfo info{};
  for (uint32_t t : types) info.delta[t] = delta;
  return info;
}

// Runs the source-size pass and the carve as the procedure does, with an
// image RAM buffer of `ram` bytes.
struct PlanRun {
  int32_t sizes = 1, carve = 1;
  RawPartition backup{};
  uint32_t amss = 0, boot = 0, ua = 0;
  BootReport report;
};

PlanRun plan_run(World w, uint32_t package_size, uint32_t status, std::initializer_list<uint32_t> types,
                 uint32_t ram = 4 * kBlock) {
  PlanRun out;
  // Sets nothing but delta addresses, so the package size has to be passed separately.
  const PackageInfo info = info_with(types);
  std::vector<uint8_t> ram_buffer(ram);
  out.report = run_in_process(w, [&] {
    image_ram = ram_buffer.data();
    image_ram_bytes = ram;
    out.sizes = store_src_elf_sizes(status, package_size, &info);
    // The used space is the package plus one block for the size list. The carve runs even after
    // the size pass has failed, so look at `carve` and `backup` only where the test expects the
    // pass to succeed or needs the carve alone.
    out.carve = carve_image_backup(kBlock + package_size, 4 * kBlock);
    if (const RawPartition* p = raw_partition_find("image_backup")) out.backup = *p;
    out.amss = src_elf_size(IT_AMSS);
    out.boot = src_elf_size(IT_BOOT);
    out.ua = src_elf_size(IT_UA);
  });
  // The buffer dies with this function, so the globals must not keep pointing at it.
  image_ram = nullptr;
  image_ram_bytes = 0;
  return out;
}

TEST(SourceSizes, ListBehindThePackageAndBackupBehindIt) {
  World w = plan_world(20);
  flash_put(w.flash, 10, elf_image(300000));
  flash_put(w.flash, 40, elf_image(5000));
  flash_put(w.flash, 30, elf_image(7000));
  // Marked bad inside cache: the package takes blocks 200 to 203, the list moves from 204 to 205,
  // and the backup gets 206 to 219, which are the 14 blocks checked below.
  w.flash.bad = {kCache + 4};
  // 3.5 blocks of package: blocks 0 to 3, block 4 bad, the list in block 5.
  const PlanRun r = plan_run(w, 3 * kBlock + kBlock / 2, 0xFFFFFCF1, {IT_AMSS, IT_BOOT, IT_UA});
  ASSERT_EQ(r.sizes, 0);
  EXPECT_EQ(r.amss, 300000u);
  EXPECT_EQ(r.boot, 5000u);
  EXPECT_EQ(r.ua, 7000u);  // slot 1: "fota1"
  const auto& list = r.report.flash.blocks.at(kCache + 5);
  EXPECT_EQ(0, std::memcmp(list.data(), "SRC-ELF-SIZE-LIS", 16));
  ASSERT_EQ(r.carve, 0);
  EXPECT_EQ(r.backup.first_block, kCache + 6);
  EXPECT_EQ(r.backup.block_count, 14u);
  EXPECT_EQ(r.backup.ecc_layout, 0u);

  // A second run keeps what the list holds, even after the images changed.
  World again = next_world(w, r.report);
  // The partition now holds an image of another size. Getting 300000 again proves that the sizes
  // come from the stored list and are not measured a second time.
  flash_put(again.flash, 10, elf_image(100));
  const PlanRun r2 = plan_run(again, 3 * kBlock + kBlock / 2, 0xFFFFFCF1, {IT_AMSS});
  EXPECT_EQ(r2.sizes, 0);
  EXPECT_EQ(r2.amss, 300000u);
}

TEST(SourceSizes, Failures) {
  World w = plan_world(20);
  flash_put(w.flash, 10, elf_image(300000));
  // The image RAM buffer smaller than the partition read: refused.
  EXPECT_EQ(plan_run(w, kBlock, 0xFFFFFCF0, {IT_AMSS}, 2 * kBlock).sizes, -1);
  // Not an ELF image.
  EXPECT_EQ(plan_run(w, kBlock, 0xFFFFFCF0, {IT_BOOT}).sizes, -1);
  // A package filling cache leaves no block for the list.
  EXPECT_EQ(plan_run(w, 20 * kBlock, 0xFFFFFCF0, {IT_AMSS}).sizes, -2);
  // Five of the six blocks belong to the package and the sixth is bad, so again no block is left,
  // though cache is larger than the package.
  World bad = plan_world(6);
  bad.flash.bad = {kCache + 5};
  EXPECT_EQ(plan_run(bad, 5 * kBlock, 0xFFFFFCF0, {IT_AMSS}).sizes, -2);
}

TEST(SourceSizes, ListBlockRetiredWhileWriting) {
  World w = plan_world(20);
  flash_put(w.flash, 10, elf_image(1000));
  // The block is good until it is programmed. The list then has to move on to 203 and the failed
  // block has to be marked bad, or the carve, which counts good blocks, would start one block too
  // early.
  w.flash.fail_program = {kCache + 2};
  const PlanRun r = plan_run(w, 2 * kBlock, 0xFFFFFCF0, {IT_AMSS});
  ASSERT_EQ(r.sizes, 0);
  EXPECT_TRUE(r.report.flash.bad.count(kCache + 2));
  EXPECT_EQ(0, std::memcmp(r.report.flash.blocks.at(kCache + 3).data(), "SRC-ELF-SIZE-LIS", 16));
  EXPECT_EQ(r.backup.first_block, kCache + 4);  // the carve agrees with the list
}

TEST(CarveImageBackup, NeedsFiveGoodBlocks) {
  // 1 block of package + the list = 2 used; 4 good blocks behind: no room.
  World w = plan_world(7);
  // Cache covers blocks 200 to 206. Package and list use 200 and 201, so five remain, and marking
  // 205 bad leaves four. The second world has no bad block and just reaches the five.
  w.flash.bad = {kCache + 5};
  EXPECT_EQ(plan_run(w, kBlock / 2, 0xFFFFFCF0, {}).carve, -2);
  World ok = plan_world(7);
  const PlanRun r = plan_run(ok, kBlock / 2, 0xFFFFFCF0, {});
  EXPECT_EQ(r.carve, 0);
  EXPECT_EQ(r.backup.block_count, 5u);
  run_in_process(World{}, [] { EXPECT_EQ(carve_image_backup(1, 1), -1); });
  // A registry with no room left cannot take image_backup.
  World full = plan_world(7);
  // Fills the registry up to 16 entries: the plan's own 5 plus 11 extras of one block each, placed
  // at 300 and up, away from the others.
  for (uint32_t i = 0; full.flash.partitions.size() < 16; ++i)
    full.flash.partitions.push_back({"extra" + std::to_string(i), 300 + i, 1});
  EXPECT_EQ(plan_run(full, kBlock / 2, 0xFFFFFCF0, {}).carve, -1);
}

// Ramdump with 9 blocks wins over amss with 4, while the larger cache (20) and system (100) do not
// count. In the second world boot is the sole partition and does not count either, so the result
// is 0.
TEST(AmssPartitionBytes, LargestPartitionAStepReads) {
  uint32_t bytes = 0;
  World w = plan_world(20);
  w.flash.partitions.push_back({"ramdump", 50, 9});
  w.flash.partitions.push_back({"system", 60, 100});  // no step reads it
  run_in_process(w, [&] { bytes = amss_partition_bytes(); });
  EXPECT_EQ(bytes, 9 * kBlock);
  World none;
  none.flash.partitions = {{"boot", 1, 2}};
  run_in_process(none, [&] { bytes = amss_partition_bytes(); });
  EXPECT_EQ(bytes, 0u);
}

TEST(BadBlockPass, ReadsOnly) {
  World w = plan_world(20);
  w.flash.bad = {11, kCache + 3};
  int32_t r = 1;
  const BootReport rep = run_in_process(w, [&] { r = restore_bad_blocks(0); });
  EXPECT_EQ(r, 0);
  // No block written and the bad list unchanged: the pass may look at the two bad blocks but must
  // leave flash as it found it.
  EXPECT_TRUE(rep.flash.blocks.empty());
  EXPECT_EQ(rep.flash.bad, w.flash.bad);
}

}  // namespace
