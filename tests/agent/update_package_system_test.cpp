// The update procedure with the real package reader, signature and version
// checks and partition plan, over the fake flash and unit store, with the
// simulated boot loader checking fotapack's signatures. Each boot runs in a
// forked child; the partition steps are the fake ones.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "tests/agent/single_segment_elf.h"
#include "agent/update_procedure.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_memory.h"
#include "sim/core/sim_models.h"
#include "tests/agent/agent_world.h"
#include "tests/support/package_component.h"
#include "tools/fotapack/fotapack.h"

namespace {

// Partition entry, package position and cache_empty() all use this block number.
constexpr uint32_t kCacheFirst = 100;

struct Part {
  uint32_t id, first, count;
};
// handset() writes its source images at blocks 10, 20 and 50 by number, so those must stay equal
// to the entries for ids 3, 5 and 11. The migration test relies on there being seven rows.
const Part kParts[] = {{3, 10, 2}, {5, 20, 8}, {6, 30, 4}, {8, 40, 2}, {11, 50, 2}, {12, 60, 2}, {0xC0DEDEAD, 70, 2}};

// Version 1 has a 4-byte header and 16-byte entries; version 2 has an 8-byte header and 20-byte
// entries. With old_form_migration set, entries 15 and 16 get fixed ranges and cache_blocks is
// ignored.
std::vector<uint8_t> partition_table(uint32_t version, uint32_t cache_blocks, bool old_form_migration = false) {
  std::vector<uint8_t> b = {0, static_cast<uint8_t>(version), 0, 0};
  if (version == 2) b.insert(b.end(), {0, 0, 0, 0});
  auto entry = [&](uint32_t id, uint32_t flags, uint32_t first, uint32_t count) {
    for (uint32_t v : {id, flags, first, count})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (version == 2) b.insert(b.end(), {1, 0, 0, 0});
  };
  for (const Part& p : kParts) entry(p.id, 0, p.first, p.count);
  if (old_form_migration) {
    entry(15, 0, 6280, 1800);
    entry(16, 0, 8080, 80);
  } else {
    entry(15, 0, kCacheFirst, cache_blocks);
  }
  // The length leaves out the header and is stored high byte first, unlike the words in the
  // entries. Eight entries give 128 in version 1 and 160 in version 2.
  const size_t length = b.size() - (version == 2 ? 8 : 4);
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  return b;
}

std::vector<uint8_t> elf(uint32_t size) { return single_segment_elf(size, 0x44); }

// A component whose delta is `bytes` bytes of a fill that names its type.
fotapack::Component comp(uint32_t type, size_t bytes, uint32_t target) {
  return package_component(type, std::vector<uint8_t>(bytes, static_cast<uint8_t>(0x30 + type)), target);
}

fotapack::Spec spec(uint32_t layout) {
  fotapack::Spec s;
  s.layout = layout;
  s.components = {comp(2, 4000, 0x30000), comp(5, 1000, 0x8000), comp(0, 500, 0x4000)};
  s.pre_xml = {0xAB};
  s.version_xml = fotapack::version_xml("SW100", "EU", "R2");  // fits the fresh world's units
  s.post_xml = {0xCD, 0xEF};
  s.private_key_pem = FOTA_TEST_KEY;
  return s;
}

// cache_blocks changes only the table entry, not where the package is put, so a row can make the
// cache look small without another package.
World handset(const std::vector<uint8_t>& package, uint32_t table_version = 1, uint32_t cache_blocks = 30) {
  World w = fresh_world();
  w.units[66666] = partition_table(table_version, cache_blocks);
  flash_put(w.flash, 20, elf(600000));  // amss
  flash_put(w.flash, 10, elf(100000));  // boot
  flash_put(w.flash, 50, elf(50000));   // fota0
  flash_put(w.flash, kCacheFirst, package);
  return w;
}

// The boot function passed to run_boot_in_child() captures nothing, so it reads its settings from
// these globals. They must be set before the call that forks the child.
std::map<std::string, std::string> g_settings;
SimBoardConfig g_config;

// The matching public key is filled in unless the caller gave one, so a row lists only the
// settings it changes. In the child the bus, memory and models are set up before run_update().
BootReport boot(const World& w, std::map<std::string, std::string> settings = {}) {
  if (!settings.count("bootloader.public_key")) settings["bootloader.public_key"] = FOTA_TEST_PUB;
  g_settings = settings;
  return run_boot_in_child(w, [] {
    g_config.values = g_settings;
    sim_bus_reset();
    sim_memory_init();
    SimBoardContext ctx{nullptr, &g_config};
    sim_install_models(ctx);
    run_update();
  });
}

// A block counts as written when the flash map has an entry for it, whatever its bytes are.
bool cache_empty(const BootReport& r, uint32_t blocks = 30) {
  for (const auto& [block, bytes] : r.flash.blocks)
    if (block >= kCacheFirst && block < kCacheFirst + blocks) return false;
  return true;
}

// world is a function, so a row's package is built only when its turn comes.
struct Row {
  const char* name;
  std::function<World()> world;
  std::map<std::string, std::string> settings;
  BootEnd end;
  uint32_t status;
  bool erased;
};

TEST(UpdatePackageSystem, Paths) {
  // Returns a function that builds the package from an edited default spec. It copies edit, table
  // and cache, because it is called after this lambda has returned.
  auto with = [](std::function<void(fotapack::Spec&)> edit, uint32_t table = 1, uint32_t cache = 30) {
    return [=] {
      fotapack::Spec s = spec(0);
      edit(s);
      return handset(fotapack::build(s).image, table, cache);
    };
  };
  auto flipped = [](uint32_t layout) {
    return [=] {
      auto pkg = fotapack::build(spec(layout));
      // The byte is changed after build() has signed the package, so the signature no longer fits
      // the contents.
      pkg.image[pkg.layout.deltas + 10] ^= 0x80;
      return handset(pkg.image);
    };
  };
  const Row rows[] = {
      {"layout 0, table version 1", with([](auto&) {}), {}, BootEnd::RETURNED, 0xFF000001, true},
      {"layout 1, table version 2", with([](auto& s) { s.layout = 1; }, 2), {}, BootEnd::RETURNED, 0xFF000001, true},
      {"wrong key", with([](auto& s) { s.private_key_pem = FOTA_OTHER_KEY; }), {}, BootEnd::RETURNED, 0xFFFFFF3E,
       true},
      {"flipped delta byte", flipped(0), {}, BootEnd::RETURNED, 0xFFFFFF3E, true},
      {"flipped delta byte, layout 1", flipped(1), {}, BootEnd::RETURNED, 0xFFFFFF3E, true},
      {"no tag-4 record", with([](auto&) {}), {{"bootloader.security_record", "0"}}, BootEnd::RETURNED,
       0xFFFFFF3E, true},
      {"verify above 0x100000", with([](auto&) {}), {{"bootloader.verify_addr", "0x100004"}}, BootEnd::RETURNED,
       0xFFFFFF3E, true},
      {"signed bad start step", with([](auto& s) { s.start_word = 0xFFFFF8F0; }), {}, BootEnd::HARD_RESET,
       0x80003C10, true},
      {"version mismatch", with([](auto& s) { s.version_xml = fotapack::version_xml("SW101", "EU", "R2"); }), {},
       BootEnd::RETURNED, 0xFFFFF870, true},
      {"package _private", with([](auto& s) { s.version_xml = fotapack::version_xml("x_private", "US", "R9"); }),
       {}, BootEnd::RETURNED, 0xFF000001, true},
      {"phone _private",
       [=] {
         // The trailing call builds the world at once, so that the phone's version unit can be
         // replaced in it. Neither version matches the package's; "_private" in the phone's
         // version lets the update through.
         World w = with([](auto& s) { s.version_xml = fotapack::version_xml("other", "US", "R9"); })();
         const std::string sw = "ENG_private";
         w.units[2202] = std::vector<uint8_t>(sw.begin(), sw.end() + 1);
         return w;
       },
       {}, BootEnd::RETURNED, 0xFF000001, true},
      // 1 + 1 + 4 blocks used of 6: image_backup would get 4 good blocks.
      {"image_backup too small", with([](auto&) {}, 1, 6), {}, BootEnd::RETURNED, 0xFFFFFC40, true},
      {"unreadable package", [] { return handset({1, 2, 3, 4}); }, {}, BootEnd::RETURNED, 0xFFFFFF2E, true},
  };
  for (const auto& row : rows) {
    const BootReport r = boot(row.world(), row.settings);
    ASSERT_EQ(r.end, row.end) << row.name << "\n" << r.console;
    EXPECT_EQ(r.status(), row.status) << row.name << std::hex << " got " << r.status() << "\n" << r.console;
    // Six blocks is the smallest cache in the table, so the window stays inside the cache of every
    // row.
    EXPECT_EQ(cache_empty(r, 6), row.erased) << row.name;
  }
}

// No package is put into the flash, yet the boot must end in order and leave the idle word
// 0xFFFFFFFE.
TEST(UpdatePackageSystem, MigrationRewritesTheTableAndReadsNoPackage) {
  World w = fresh_world();
  w.units[66666] = partition_table(2, 0, true);
  w.units[2402] = le32(1);
  const BootReport r = boot(w);
  ASSERT_EQ(r.end, BootEnd::RETURNED) << r.console;
  EXPECT_EQ(r.word(2402), 2u);
  const auto& t = r.units.at(66666);
  const size_t cache_entry = 8 + 20 * 7;  // after the seven image partitions
  auto word = [&](size_t at) { return t[at] | t[at + 1] << 8 | t[at + 2] << 16 | uint32_t(t[at + 3]) << 24; };
  // The two entries have changed places: 16 comes first with 1068 blocks, and 15 now starts at
  // 7348, which is its old start 6280 plus 1068.
  EXPECT_EQ(word(cache_entry), 16u);
  EXPECT_EQ(word(cache_entry + 12), 1068u);
  EXPECT_EQ(word(cache_entry + 20), 15u);
  EXPECT_EQ(word(cache_entry + 28), 7348u);
  EXPECT_EQ(r.status(), 0xFFFFFFFEu);
  // A second boot finds the table migrated and records state 3 next time.
  World again = next_world(w, r);
  // The first boot left state 2, so the request is set to 1 again; the migrated table carried over
  // by next_world() is what leads to state 3.
  again.units[2402] = le32(1);
  const BootReport r2 = boot(again);
  EXPECT_EQ(r2.word(2402), 3u);
}

// The component has a size but no delta bytes, the package has no private key, and the boot
// loader's security record is switched off. Reaching the verified step with the package still in
// the cache shows that the signature was not needed.
TEST(UpdatePackageSystem, ExternalOnlyLayout1StopsAtVerifiedWithoutSignature) {
  fotapack::Spec s = spec(1);
  fotapack::Component ext;
  ext.image_type = 6;
  ext.delta_size = 0x100000;
  s.components = {ext};
  s.private_key_pem.clear();
  const BootReport r = boot(handset(fotapack::build(s).image), {{"bootloader.security_record", "0"}});
  ASSERT_EQ(r.end, BootEnd::RETURNED) << r.console;
  EXPECT_EQ(r.status(), 0xFFFE00F0u);
  EXPECT_EQ(r.boot_flags(), 0x20001u);
  EXPECT_FALSE(cache_empty(r));
}

// A power cut after each unit-store commit, erase and page program of a
// whole update, then a boot without faults: the update ends as the uncut
// run did, the package checked again on the way and the source sizes taken
// from the list the first boot wrote.
TEST(UpdatePackageSystem, PowerCutAfterEachWriteResumes) {
  const World w = handset(fotapack::build(spec(0)).image);
  const BootReport clean = boot(w);
  ASSERT_EQ(clean.end, BootEnd::RETURNED);
  // The uncut run supplies both the number of writes and the expected end. The last write is left
  // out as a cut point, so each cut falls with at least one write still to come.
  for (int cut = 1; cut < clean.persistent_ops; ++cut) {
    World wc = w;
    wc.cut_after_op = cut;
    const BootReport at_cut = boot(wc);
    ASSERT_EQ(at_cut.end, BootEnd::POWER_CUT) << cut;
    const BootReport next = boot(next_world(wc, at_cut));
    ASSERT_EQ(next.end, BootEnd::RETURNED) << cut << next.console;
    EXPECT_EQ(next.status(), clean.status()) << cut;
    EXPECT_EQ(next.boot_flags(), clean.boot_flags()) << cut;
    EXPECT_TRUE(cache_empty(next)) << cut;
  }
}

}  // namespace
