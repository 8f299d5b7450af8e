// The compressed in-place update over fota-delta's compressed deltas at
// sector sizes below the images' sizes: every kind with Ops 0, 2 and 3,
// two and four backup buffers; Op 5 then Op 100 as Op 0; the demo images'
// pairs where they are built.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/image/image_io.h"
#include "engine/image/sector_map.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_layer.h"
#include "tests/engine_image/comp_test_files.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_support/test_port.h"

namespace {

using image_test::RunResult;
using image_test::Target;

using comp_test::deflate_with;
using comp_test::read_file;
using comp_test::words;
using comp_test::write_file;

// Old and new text: edits at the front, an insertion in the middle and a
// change near the end, so that most sectors of the new image change.
std::vector<uint8_t> edited(const std::vector<uint8_t>& a) {
  std::vector<uint8_t> b = a;
  for (uint32_t i = 0; i < 8; i++) b[1000 + i] = 'X';
  b.insert(b.begin() + 40000, 300, 'Y');
  for (uint32_t i = 0; i < 5; i++) b[b.size() - 900 + i] = 'Z';
  return b;
}

struct Pair {
  std::string old_path, new_path;
};

class CompUpdate : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/comp_update_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    image_test::g_backup_buffers = 2;
    std::system(("rm -rf " + dir_).c_str());
  }
  // The old and new image of a kind, made from the same two texts.
  Pair images(const std::string& kind) {
    const std::vector<uint8_t> a = words(60000, 1), b = edited(a);
    const Pair p{dir_ + kind + ".old", dir_ + kind + ".new"};
    if (kind == "core" || kind == "pkzip") {
      const int bits = kind == "core" ? 15 : -15;
      write_file(p.old_path, deflate_with(a, bits));
      write_file(p.new_path, deflate_with(b, bits));
    } else if (kind == "zImage") {
      write_file(dir_ + "a", a);
      write_file(dir_ + "b", b);
      EXPECT_EQ(std::system(("gzip -n -9 -c " + dir_ + "a > " + p.old_path + " && gzip -n -9 -c " + dir_ + "b > " +
                             p.new_path)
                                .c_str()),
                0);
    } else {
      // Changed, added, removed and renamed files.
      EXPECT_EQ(std::system(("mkdir -p " + dir_ + "t1 " + dir_ + "t2").c_str()), 0);
      for (uint32_t i = 0; i < 4; i++) write_file(dir_ + "t1/f" + std::to_string(i), words(6000 + 1500 * i, i + 1));
      write_file(dir_ + "t2/f0", edited(words(46000, 1)));
      write_file(dir_ + "t2/f1", words(8000, 50));
      write_file(dir_ + "t2/renamed", words(9000, 3));
      write_file(dir_ + "t2/added", words(5000, 60));
      EXPECT_EQ(std::system(("mkfs.cramfs " + dir_ + "t1 " + p.old_path + " > /dev/null && mkfs.cramfs " + dir_ +
                             "t2 " + p.new_path + " > /dev/null")
                                .c_str()),
                0);
    }
    return p;
  }
  std::vector<uint8_t> build(const Pair& p, const std::string& kind, uint32_t sector, uint32_t buffers) {
    const std::string out = dir_ + kind + ".delta";
    const std::string cmd = std::string(FOTA_DELTA_TOOL) + " " + p.old_path + " " + p.new_path + " " + out +
                            " --sector-size " + std::to_string(sector) + " --buffers " + std::to_string(buffers) +
                            " --compressed " + kind + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
  }
  std::string dir_;
};

uint32_t blocks_for(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return static_cast<uint32_t>((a.size() > b.size() ? a.size() : b.size()) / image_test::kBlock + 4);
}

// Ops 0 and 3 leave exactly the new image, Op 2 answers 0 and leaves the
// flash as it was. With may_refuse, a delta whose slot plan loses an old
// state the update needs may instead be refused by every Op before any
// write (0x8000000D, the flash untouched); true when it was.
bool expect_ops_exact(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& za,
                      const std::vector<uint8_t>& zb, bool may_refuse = false) {
  const uint32_t blocks = blocks_for(za, zb) + 4;
  bool refused = false;
  for (const uint32_t op : {OP_DRY_RUN, OP_UPDATE, OP_NO_SCOUT}) {
    Target t = image_test::target_with(za, blocks);
    const Target before = t;
    const RunResult r = image_test::run_engine(delta, t, op);
    if (may_refuse && r.result == ENGINE_ERR_CORRUPT_DATA && (op == OP_DRY_RUN || refused)) {
      refused = true;
      EXPECT_EQ(r.target_writes + r.backup_writes, 0u) << "Op " << op;
      EXPECT_EQ(t.flash, before.flash) << "Op " << op;
      continue;
    }
    EXPECT_FALSE(refused) << "Op " << op << " applies what Op 2 refused";
    EXPECT_EQ(r.result, 0u) << "Op " << op << " " << engine_test::port().trace_text();
    if (op == OP_DRY_RUN) {
      EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
      EXPECT_EQ(t.flash, before.flash);
    } else {
      EXPECT_GT(r.target_writes, 1u) << "Op " << op;
      EXPECT_TRUE(image_test::image_equals(t, zb)) << "Op " << op;
    }
  }
  return refused;
}

TEST_F(CompUpdate, EveryKindUpdatesExactlyAtSmallSectors) {
  for (const char* kind : {"core", "zImage", "pkzip", "cramfs"}) {
    const Pair p = images(kind);
    const std::vector<uint8_t> za = read_file(p.old_path), zb = read_file(p.new_path);
    ASSERT_GT(zb.size(), 3u * image_test::kBlock) << kind;
    for (const uint32_t buffers : {2u, 4u}) {
      SCOPED_TRACE(std::string(kind) + " with " + std::to_string(buffers) + " buffers");
      const std::vector<uint8_t> delta = build(p, kind, image_test::kBlock, buffers);
      ASSERT_FALSE(delta.empty());
      image_test::g_backup_buffers = buffers;
      // A one-stream image's sectors all need the old decoder's state
      // (window included) on a resume, which a backup of one sector does
      // not hold at this size; with four buffers the builder's
      // whole-sector periods also end before the position up to which the
      // engine keeps their state owed. Such deltas are refused before any
      // write; cramfs pages are blocks of their own.
      const bool may_refuse = buffers == 4 || std::string(kind) != "cramfs";
      if (expect_ops_exact(delta, za, zb, may_refuse))
        std::printf("note: %s with %u buffers refused before any write (a needed state is not saved)\n", kind,
                    buffers);
    }
  }
}

// Op 5 keeps the section, Op 100 updates it: the same flash as one Op 0.
TEST_F(CompUpdate, ScoutSaveThenRunSavedEqualsOneUpdate) {
  for (const char* kind : {"cramfs"}) {
    SCOPED_TRACE(kind);
    const Pair p = images(kind);
    const std::vector<uint8_t> za = read_file(p.old_path), zb = read_file(p.new_path);
    const std::vector<uint8_t> delta = build(p, kind, image_test::kBlock, 2);
    Target once = image_test::target_with(za, blocks_for(za, zb));
    ASSERT_EQ(image_test::run_engine(delta, once, OP_UPDATE).result, 0u);
    ASSERT_TRUE(image_test::image_equals(once, zb));
    Target t = image_test::target_with(za, blocks_for(za, zb));
    const RunResult scout = image_test::run_engine(delta, t, OP_SCOUT_SAVE);
    ASSERT_EQ(scout.result, 0u) << engine_test::port().trace_text();
    EXPECT_EQ(scout.target_writes + scout.backup_writes, 0u);
    const RunResult run = image_test::run_engine_saved(delta, t);
    EXPECT_EQ(run.result, 0u) << engine_test::port().trace_text();
    EXPECT_EQ(t.flash, once.flash);
  }
}

// The demo handset's pairs at sector sizes of a few blocks (built only with
// the handset toolchain). dsp core at 8192 with two buffers reuses more of
// its own old sectors than one buffer holds in flash bytes and has sectors
// that the bytes carried from the sector before fill wholly.
TEST_F(CompUpdate, DemoPairsAtSmallSectors) {
  const std::string d = FOTA_DEMO_IMAGES;
  if (read_file(d + "/dsp_v1.core.elf").empty()) GTEST_SKIP() << "no demo images in " << d;
  struct Case {
    const char* kind;
    const char* from;
    const char* to;
    uint32_t sector;
  };
  for (const Case c : {Case{"core", "dsp_v1.core.elf", "dsp_v2.core.elf", 8192},
                       Case{"zImage", "boot_v1.zimage.elf", "boot_v2.zimage.elf", 4096},
                       Case{"cramfs", "recovery_v1.cramfs.elf", "recovery_v3.cramfs.elf", 8192}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.sector));
    const Pair p{d + "/" + c.from, d + "/" + c.to};
    const std::vector<uint8_t> delta = build(p, c.kind, c.sector, 2);
    ASSERT_FALSE(delta.empty());
    if (expect_ops_exact(delta, read_file(p.old_path), read_file(p.new_path), std::string(c.kind) != "cramfs"))
      std::printf("note: %s at %u refused before any write (a needed state is not saved)\n", c.kind, c.sector);
  }
}

// A one-stream image whose single block is far above 96 KiB compressed,
// at the handset's sector size, through fota-apply: the block's output
// must not run into its own regenerated input.
TEST_F(CompUpdate, ALargeSingleBlockAtTheHandsetsSectorSize) {
  const std::vector<uint8_t> a = words(500000, 3), b = edited(a);
  const Pair p{dir_ + "large.old", dir_ + "large.new"};
  const std::vector<uint8_t> za = deflate_with(a, 15), zb = deflate_with(b, 15);
  ASSERT_GT(za.size(), 0x18000u * 3 / 2);
  write_file(p.old_path, za);
  write_file(p.new_path, zb);
  const std::vector<uint8_t> delta = build(p, "core", 131072, 2);
  ASSERT_FALSE(delta.empty());
  const std::string out = dir_ + "large.out";
  const std::string cmd = std::string(FOTA_APPLY_TOOL) + " " + p.old_path + " " + dir_ + "core.delta " + out +
                          " --op 0 --buffers 2 > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_file(out), zb);
}

// A cut right after a target write (the write done, every later port call
// failing), then Op 0 again on that flash: each resume ends with the new
// image.
TEST_F(CompUpdate, ResumesAfterACutBehindATargetWrite) {
  // cramfs from two trees at 4096; the demo's one-stream dsp image at 8192
  // (where it is built), whose later sectors the first position fills.
  const std::string d = FOTA_DEMO_IMAGES;
  std::vector<std::pair<std::string, uint32_t>> kinds = {{"cramfs", image_test::kBlock}};
  if (!read_file(d + "/dsp_v1.core.elf").empty()) kinds.push_back({"core", 8192});
  for (const auto& [kind, sector] : kinds) {
    SCOPED_TRACE(kind);
    const Pair p = kind == "core" ? Pair{d + "/dsp_v1.core.elf", d + "/dsp_v2.core.elf"} : images(kind);
    const std::vector<uint8_t> za = read_file(p.old_path), zb = read_file(p.new_path);
    const std::vector<uint8_t> delta = build(p, kind, sector, 2);
    Target whole = image_test::target_with(za, blocks_for(za, zb));
    const RunResult all = image_test::run_engine(delta, whole, OP_UPDATE);
    ASSERT_EQ(all.result, 0u);
    ASSERT_GT(all.target_writes, 2u);
    for (const size_t at : {size_t{0}, all.target_writes / 2, all.target_writes - 1}) {
      SCOPED_TRACE("cut behind target write " + std::to_string(at));
      Target t = image_test::target_with(za, blocks_for(za, zb));
      size_t writes = 0;
      bool off = false;
      const RunResult cut = image_test::run_engine(delta, t, OP_UPDATE, engine_test::ReadModel::kSeesWrites,
                                                   image_test::kBlock, 0, nullptr, [&] {
                                                     engine_test::port().fault =
                                                         [&](const engine_test::PortCall& c) -> EngineError {
                                                       if (off) return ENGINE_ERR_PORT_WRITE;
                                                       if (c.fn == "VN_WriteBlock" && writes++ == at) off = true;
                                                       return 0;
                                                     };
                                                   });
      (void)cut;  // behind the last write the run may still end well
      const RunResult resumed = image_test::run_engine(delta, t, OP_UPDATE);
      EXPECT_EQ(resumed.result, 0u) << engine_test::port().trace_text();
      EXPECT_TRUE(image_test::image_equals(t, zb));
    }
  }
}

// gzip stores incompressible data as it is, followed by its CRC-32: an edit
// of the data leaves the CRC-32 of the whole member, and so the sector
// signature of a one-sector image, unchanged. The rebuilt sector differs
// from the flash all the same and must be written, by every Op that writes.
TEST_F(CompUpdate, WritesASectorWhoseSignatureDidNotChange) {
  std::vector<uint8_t> a(9000);
  uint32_t x = 7;
  for (uint8_t& v : a) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 23);
  }
  std::vector<uint8_t> b = a;
  for (uint32_t i = 3000; i < 3040; i++) b[i] ^= 0x5A;
  write_file(dir_ + "a", a);
  write_file(dir_ + "b", b);
  const Pair p{dir_ + "stored.old", dir_ + "stored.new"};
  ASSERT_EQ(std::system(("gzip -n -2 -c " + dir_ + "a > " + p.old_path + " && gzip -n -2 -c " + dir_ + "b > " +
                         p.new_path)
                            .c_str()),
            0);
  const std::vector<uint8_t> za = read_file(p.old_path), zb = read_file(p.new_path);
  ASSERT_EQ(za.size(), zb.size());
  ASSERT_NE(za, zb);
  ASSERT_EQ(crc32(0, za.data(), static_cast<uInt>(za.size())), crc32(0, zb.data(), static_cast<uInt>(zb.size())));
  constexpr uint32_t kSector = 32768;
  ASSERT_LT(zb.size(), kSector);
  const std::vector<uint8_t> delta = build(p, "zImage", kSector, 3);
  ASSERT_FALSE(delta.empty());
  image_test::g_backup_buffers = 3;
  for (const uint32_t op : {OP_DRY_RUN, OP_UPDATE, OP_NO_SCOUT}) {
    SCOPED_TRACE("Op " + std::to_string(op));
    Target t = image_test::target_with(za, 2, kSector);
    const RunResult r = image_test::run_engine(delta, t, op, engine_test::ReadModel::kSeesWrites, kSector);
    ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
    if (op == OP_DRY_RUN) {
      EXPECT_EQ(r.target_writes, 0u);
      EXPECT_TRUE(image_test::image_equals(t, za));
    } else {
      EXPECT_GT(r.target_writes, 0u);
      EXPECT_TRUE(image_test::image_equals(t, zb));
    }
  }
}

}  // namespace

namespace {

// A progress report never clears a failure recorded before it: the port's
// timer and progress answers (0) are taken only when none is.
TEST(ProgressReport, KeepsARecordedFailure) {
  engine_test::TestPort& p = engine_test::port();
  engine_test::reset_port(image_test::g_engine_ram);
  PortUserData = &p;
  PortVariant = PORT_VARIANT_SERVED;
  wdxG = {};
  wdxG.handle = &p;
  wdxG.callbacks.progress = io_progress;
  wdxG.totalNewSize = 100;
  wdxG.doneNewBytes = 50;
  wdxG.op = OP_NO_SCOUT;
  for (const EngineError e : {EngineError{0}, ENGINE_ERR_CORRUPT_DATA}) {
    wdxG.error = e;
    wdxG.lastPercent = 0;
    EXPECT_EQ(io_progress(10), e);
    EXPECT_EQ(wdxG.error, e);
    report_progress();
    EXPECT_EQ(wdxG.error, e);
  }
}

}  // namespace
