// The compressed-image tables that fota-delta --compressed writes, read by
// the engine's readers: zlib, gzip and raw deflate images, and cramfs
// images made by mkfs.cramfs from two trees. The two sides are written
// apart; this is where they meet on the format.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/platform/le_bytes.h"
#include "engine/image/comp_section.h"
#include "engine/image/comp_tables.h"
#include "engine/image/delta_header.h"
#include "engine/image/comp_types.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/engine_ram.h"
#include "tests/engine_image/comp_test_files.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_support/test_port.h"

namespace {

using comp_test::deflate_with;
using comp_test::read_file;
using comp_test::words;
using comp_test::write_file;

struct Tables {
  uint32_t compType = 0;
  CompImageDesc& newDesc = comp_new_desc;
  CompImageDesc& oldDesc = comp_old_desc;
  SectorMapDesc* map = nullptr;
};

// Reads the head, opens stream 0 and reads both chunk tables and both
// initial-state lists from it, as the engine's set-up does.
void read_tables(const std::vector<uint8_t>& delta, Tables* t) {
  image_test::reset_engine_ram();
  ASSERT_GE(delta.size(), 125u);
  image_test::g_delta = delta;
  wdxG.callbacks.readDelta = image_test::read_delta;
  const uint8_t* h = delta.data();
  wdxG.sectorSz = get_le32(h + 4 * 14);
  wdxG.oldSize = get_le32(h + 88);
  wdxG.newSize = get_le32(h + 92);
  wdxG.compType = static_cast<uint8_t>(get_le32(h + 4 * 8) & 15);
  t->compType = wdxG.compType;
  wdxG.numBuffers = get_le32(h + 4 * 6) + get_le32(h + 4 * 7);
  wdxG.flags = get_le32(h + 4 * 8) & ~IUF_INSTALLER_MASK;
  comp_new_desc = {};
  comp_old_desc = {};
  const uint32_t at = 100 + 12 * get_le32(h + 4 * 4) + 2 * get_le32(h + 4 * 7);
  static uint8_t head[25];
  std::memcpy(head, h + at, sizeof head);
  wdxG.streamHead = head;
  wdxG.deltaOffset = at + sizeof head;
  ASSERT_EQ(stream_section_open(), 0u);
  ASSERT_EQ(stream_open(0), 0u);
  uint32_t align = 0;
  ASSERT_EQ(comp_set_type(t->compType, &align, nullptr), 0u);
  DeltaStream* s = &wdxG.streams[0];
  ASSERT_EQ(comp_read_chunk_table(&t->newDesc, wdxG.newSize, s, align), 0u);
  ASSERT_EQ(comp_read_chunk_table(&t->oldDesc, wdxG.oldSize, s, align), 0u);
  t->oldDesc.isOld = 1;
  ASSERT_EQ(comp_read_extra_blobs(&t->newDesc, s), 0u);
  ASSERT_EQ(comp_read_extra_blobs(&t->oldDesc, s), 0u);
  // The sector map with its uncompressed sector sizes and pieces.
  t->map = image_test::alloc<SectorMapDesc>(sizeof(SectorMapDesc));
  wdxG.sectorMap = t->map;
  read_sector_map(t->map, true);
  ASSERT_EQ(wdxG.error, 0u);
}

// The sector map's uncompressed sizes add up to the chunk tables' streams.
void expect_map_fits(const Tables& t, uint32_t old_uncomp, uint32_t new_uncomp) {
  EXPECT_EQ(t.map->oldTotal, old_uncomp);
  EXPECT_EQ(t.map->newTotal, new_uncomp);
  const uint32_t* st = ram_ptr<uint32_t>(t.map->oldStarts);
  for (uint32_t i = 0; i < t.map->oldCount; i++) EXPECT_LE(st[i], st[i + 1]) << i;
  EXPECT_EQ(st[t.map->oldCount + 1], 0x7FFFFFFFu);
  for (uint32_t i = 0; i < t.map->newCount; i++) EXPECT_LE(wdxG.sectorRecords[i].w[3], wdxG.sectorRecords[i + 1].w[3]);
  EXPECT_EQ(wdxG.sectorRecords[t.map->newCount].w[3], new_uncomp);
  EXPECT_GT(t.map->pieceCount, 0u);
}

// Uncompressed end of an image's stream: the last chunk's end, or the image
// size behind it (raw bytes count the same in both spaces).
uint32_t uncomp_end(const CompImageDesc& d, uint32_t image_size) {
  const CompChunk* c = comp_chunks(&d);
  if (d.chunkCount == 0) return image_size;
  const CompChunk& last = c[d.chunkCount - 1];
  return last.uncompOffset + last.uncompSize + (image_size - last.compOffset - last.compSize);
}

// Every chunk inside its image, in order, with its blocks ending inside it.
void expect_sane(const CompImageDesc& d, uint32_t image_size) {
  const CompChunk* c = comp_chunks(&d);
  uint32_t end = 0;
  for (uint32_t i = 0; i < d.chunkCount; i++) {
    EXPECT_GE(c[i].compOffset, end) << i;
    end = c[i].compOffset + c[i].compSize;
    EXPECT_LE(end, image_size) << i;
    EXPECT_EQ(c[i].type & 31u, 6u) << i;
    const uint32_t* e = comp_block_entries(&c[i]);
    EXPECT_EQ(e[comp_chunk_blocks(&c[i]) - 1] & BLOCK_OFFSET_MASK, end) << i;
  }
  EXPECT_EQ(d.sectorCount, (image_size + wdxG.sectorSz - 1) / wdxG.sectorSz);
}

class BuilderTables : public testing::Test {
 protected:
  // One folder per test: ctest runs the tests of this suite side by side.
  std::string dir_;
  void SetUp() override {
    dir_ = testing::TempDir() + "comp_builder_tables_" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()), 0);
  }
  std::vector<uint8_t> build(const std::string& old_path, const std::string& new_path, const std::string& kind,
                             uint32_t sector_size = 4096) {
    const std::string out = dir_ + kind + ".delta";
    const std::string cmd = std::string(FOTA_DELTA_TOOL) + " " + old_path + " " + new_path + " " + out +
                            " --sector-size " + std::to_string(sector_size) + " --compressed " + kind + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
  }
  // A zlib image of 60000 bytes of words and the same with 8 bytes
  // changed, and the builder's core delta between them.
  struct CorePair {
    std::vector<uint8_t> za, zb, delta;
  };
  CorePair core_pair(uint32_t sector_size = 4096) {
    const std::vector<uint8_t> a = words(60000, 1);
    std::vector<uint8_t> b = a;
    for (uint32_t i = 0; i < 8; i++) b[30000 + i] = 'X';
    CorePair p{deflate_with(a, 15), deflate_with(b, 15), {}};
    write_file(dir_ + "old", p.za);
    write_file(dir_ + "new", p.zb);
    p.delta = build(dir_ + "old", dir_ + "new", "core", sector_size);
    return p;
  }
};

TEST_F(BuilderTables, OneStreamImages) {
  const std::vector<uint8_t> a = words(60000, 1);
  std::vector<uint8_t> b = a;
  for (uint32_t i = 0; i < 8; i++) b[1000 + i] = 'X';
  b.insert(b.begin() + 40000, 300, 'Y');
  struct Kind {
    const char* name;
    uint32_t type;
    int window_bits;  // zlib 15, raw -15; 0: the gzip program
  };
  for (const Kind k : {Kind{"core", 1, 15}, Kind{"zImage", 6, 0}, Kind{"pkzip", 11, -15}}) {
    SCOPED_TRACE(k.name);
    const std::string o = dir_ + k.name + ".old", n = dir_ + k.name + ".new";
    if (k.window_bits) {
      write_file(o, deflate_with(a, k.window_bits));
      write_file(n, deflate_with(b, k.window_bits));
    } else {
      write_file(dir_ + "a", a);
      write_file(dir_ + "b", b);
      ASSERT_EQ(std::system(("gzip -n -9 -c " + dir_ + "a > " + o + " && gzip -n -9 -c " + dir_ + "b > " + n).c_str()),
                0);
    }
    Tables t;
    read_tables(build(o, n, k.name), &t);
    EXPECT_EQ(t.compType, k.type);
    ASSERT_EQ(t.newDesc.chunkCount, 1u);
    ASSERT_EQ(t.oldDesc.chunkCount, 1u);
    EXPECT_EQ(comp_chunks(&t.newDesc)[0].uncompSize, b.size());
    EXPECT_EQ(comp_chunks(&t.oldDesc)[0].uncompSize, a.size());
    expect_sane(t.newDesc, static_cast<uint32_t>(read_file(n).size()));
    expect_sane(t.oldDesc, static_cast<uint32_t>(read_file(o).size()));
    expect_map_fits(t, uncomp_end(t.oldDesc, static_cast<uint32_t>(read_file(o).size())),
                    uncomp_end(t.newDesc, static_cast<uint32_t>(read_file(n).size())));
  }
}

TEST_F(BuilderTables, CramfsImagesFromTwoTrees) {
  // Changed, added, removed and renamed files.
  for (const char* t : {"t1", "t2"}) ASSERT_EQ(std::system(("mkdir -p " + dir_ + t).c_str()), 0);
  for (uint32_t i = 0; i < 4; i++) write_file(dir_ + "t1/f" + std::to_string(i), words(6000 + 1500 * i, i + 1));
  write_file(dir_ + "t2/f0", words(6000, 1));
  write_file(dir_ + "t2/f1", words(8000, 50));
  write_file(dir_ + "t2/renamed", words(9000, 3));
  write_file(dir_ + "t2/added", words(5000, 60));
  const std::string o = dir_ + "old.cramfs", n = dir_ + "new.cramfs";
  ASSERT_EQ(std::system(("mkfs.cramfs " + dir_ + "t1 " + o + " > /dev/null && mkfs.cramfs " + dir_ + "t2 " + n +
                         " > /dev/null")
                            .c_str()),
            0);
  Tables t;
  read_tables(build(o, n, "cramfs"), &t);
  EXPECT_EQ(t.compType, 3u);
  EXPECT_EQ(t.oldDesc.chunkCount, 4u);
  EXPECT_EQ(t.newDesc.chunkCount, 4u);
  expect_sane(t.newDesc, static_cast<uint32_t>(read_file(n).size()));
  expect_sane(t.oldDesc, static_cast<uint32_t>(read_file(o).size()));
  expect_map_fits(t, uncomp_end(t.oldDesc, static_cast<uint32_t>(read_file(o).size())),
                  uncomp_end(t.newDesc, static_cast<uint32_t>(read_file(n).size())));
  // Every page of a file is a block of its chunk.
  const CompChunk* c = comp_chunks(&t.newDesc);
  for (uint32_t i = 0; i < t.newDesc.chunkCount; i++)
    EXPECT_EQ(comp_chunk_blocks(&c[i]), (c[i].uncompSize + 4095) / 4096) << i;
}

}  // namespace

namespace {

// A type without codecs in the builder's delta: every Op, Op 1 too,
// refuses it before any write, traced once.
TEST_F(BuilderTables, EveryOpRefusesAnUnsupportedTypeUntouched) {
  const CorePair pair = core_pair();
  const std::vector<uint8_t>&za = pair.za, &zb = pair.zb;
  std::vector<uint8_t> delta = pair.delta;
  ASSERT_FALSE(delta.empty());
  for (const uint32_t type : {7u, 12u}) {
    image_test::put32(delta, 4 * 8, (image_test::get32(delta, 4 * 8) & ~15u) | type);
    image_test::reseal(delta);
    const uint32_t blocks =
        static_cast<uint32_t>((zb.size() > za.size() ? zb.size() : za.size()) / image_test::kBlock + 4);
    image_test::Target t = image_test::target_with(za, blocks);
    const std::vector<uint8_t> before = t.flash;
    for (const uint32_t op : {OP_UPDATE, OP_ONLY_SCOUT, OP_DRY_RUN, OP_NO_SCOUT}) {
      const image_test::RunResult r = image_test::run_engine(delta, t, op);
      EXPECT_EQ(r.result, ENGINE_ERR_UNSUPPORTED_COMPRESSION) << type << " " << op;
      EXPECT_EQ(r.target_writes + r.backup_writes, 0u) << op;
      EXPECT_EQ(engine_test::port().traced("Vandrel: unsupported compression type\n"), 1u) << op;
    }
    EXPECT_EQ(t.flash, before);
  }
}

}  // namespace

namespace {

std::vector<uint8_t> g_flash;
EngineError flash_read(uint32_t offset, uint8_t* buffer, uint32_t size) {
  if (static_cast<uint64_t>(offset) + size > g_flash.size()) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(buffer, g_flash.data() + offset, size);
  return 0;
}
EngineError no_progress(uint32_t) { return 0; }

// The section of a one-section delta entered as the driver enters it.
void enter_section(const std::vector<uint8_t>& delta, uint32_t op) {
  image_test::reset_engine_ram();
  image_test::g_delta = delta;
  const uint8_t* h = delta.data();
  wdxG.callbacks.readDelta = image_test::read_delta;
  wdxG.callbacks.readSource = flash_read;
  wdxG.callbacks.progress = no_progress;
  wdxG.op = static_cast<uint8_t>(op);
  wdxG.sectorSz = get_le32(h + 4 * 14);
  wdxG.oldSize = wdxG.totalOldSize = get_le32(h + 88);
  wdxG.newSize = wdxG.totalNewSize = get_le32(h + 92);
  wdxG.compType = static_cast<uint8_t>(get_le32(h + 4 * 8) & 15);
  wdxG.numBuffers = wdxG.numBackupBuffers = get_le32(h + 4 * 6) + get_le32(h + 4 * 7);
  wdxG.flags = get_le32(h + 4 * 8) & ~IUF_INSTALLER_MASK;
  wdxG.totalSectors = (wdxG.oldSize + wdxG.sectorSz - 1) / wdxG.sectorSz;
  const uint32_t E = get_le32(h + 4 * 4), I = get_le32(h + 4 * 7);
  uint8_t* table = image_test::alloc<uint8_t>(12 * E + 2 * I + 25);
  std::memcpy(table, h + 100, 12 * E + 2 * I + 25);
  const uint8_t* p = delta_read_excluded_ranges(table, E);
  ASSERT_NE(p, nullptr);
  wdxG.streamHead = const_cast<uint8_t*>(p) + 2 * I;
  wdxG.deltaOffset = 100 + 12 * E + 2 * I + 25;
}

// The scout of a compressed section finds where the flash stands: the old
// image is not started, the new one complete.
TEST_F(BuilderTables, SetUpAndScoutOfACompressedSection) {
  const CorePair pair = core_pair();
  const std::vector<uint8_t>&za = pair.za, &zb = pair.zb, &delta = pair.delta;
  ASSERT_GE(delta.size(), 125u);

  g_flash = za;
  g_flash.resize(zb.size() > za.size() ? zb.size() : za.size(), 0xFF);
  enter_section(delta, OP_UPDATE);
  ASSERT_EQ(comp_section_setup(wdxG.compType, 0, 0), 0u) << engine_test::port().trace_text();
  EXPECT_EQ(wdxG.resumePoint, 0u);
  EXPECT_EQ(comp_new_desc.chunkCount, 1u);
  EXPECT_NE(comp_old_desc.window, 0u);

  // The new image in place: the section is complete.
  g_flash = zb;
  g_flash.resize(zb.size() > za.size() ? zb.size() : za.size(), 0xFF);
  enter_section(delta, OP_UPDATE);
  ASSERT_EQ(comp_section_setup(wdxG.compType, 0, 0), 0u) << engine_test::port().trace_text();
  EXPECT_EQ(wdxG.resumePoint, 2 * wdxG.sectorMap->orderCount);

}

// The updating pass's set-up reads the initial states behind the chunk
// tables, although preparing the rebuild opens stream 0 again (one sector:
// the builder's slot plan fits it).
TEST_F(BuilderTables, UpdatingSetUpReadsTheStatesBehindTheTables) {
  const CorePair pair = core_pair(131072);
  const std::vector<uint8_t>&za = pair.za, &delta = pair.delta;
  ASSERT_GE(delta.size(), 125u);
  g_flash = za;
  g_flash.resize(131072, 0xFF);
  enter_section(delta, OP_UPDATE);
  ASSERT_EQ(comp_section_setup(wdxG.compType, 0, 0), 0u) << engine_test::port().trace_text();
  ASSERT_EQ(wdxG.resumePoint, 0u);
  enter_section(delta, OP_UPDATE);
  ASSERT_EQ(comp_section_setup(wdxG.compType, 1, 0), 0u) << std::hex << wdxG.error;
  // The builder's store size for one sector, no ready-made states.
  EXPECT_EQ(comp_new_desc.storeEnd - comp_new_desc.storeCursor, 2u * 33324u);
  EXPECT_EQ(comp_old_desc.storeEnd - comp_old_desc.storeCursor, 2u * 33324u);
}

}  // namespace
