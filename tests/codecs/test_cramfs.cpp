// Cramfs images made by mkfs.cramfs: the compressed pages reproduce with
// the codecs' deflate, and the fix-ups rewrite block pointers, inode data
// offsets and the superblock size as the image format and the normalised
// form need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "codecs/cramfs_fixup.h"
#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "tests/codecs/codec_test_deflate.h"

namespace {

struct CramFile {
  uint32_t inode;  // image offset of the inode
  uint32_t size;
  uint32_t ptab;               // image offset of the block pointer table
  std::vector<uint32_t> ends;  // block pointers: compressed end of each block
  Bytes content;
};

struct CramImage {
  Bytes bytes;
  std::vector<CramFile> files;
  std::map<std::string, Bytes> sources;
};

void walk_dir(CramImage& img, uint32_t start, uint32_t size) {
  uint32_t at = start;
  while (at < start + size) {
    const uint8_t* p = img.bytes.data() + at;
    const uint16_t mode = get_le16(p);
    const uint32_t fsize = get_le32(p + 4) & 0xFFFFFF;
    const uint32_t w2 = get_le32(p + 8);
    const uint32_t namelen = (w2 & 0x3F) * 4;
    const uint32_t offset = (w2 >> 6) * 4;
    if ((mode & 0xF000) == 0x4000 && fsize) walk_dir(img, offset, fsize);
    if ((mode & 0xF000) == 0x8000 && fsize) {
      CramFile f{at, fsize, offset, {}, {}};
      const uint32_t nb = (fsize + 4095) / 4096;
      for (uint32_t k = 0; k < nb; k++) f.ends.push_back(get_le32(img.bytes.data() + offset + 4 * k));
      img.files.push_back(f);
    }
    at += 12 + namelen;
  }
}

// ctest runs tests in parallel processes: each gets its own paths.
CramImage make_image() {
  CramImage img;
  const std::string dir = "/tmp/fota_cramfs_" + std::to_string(getpid());
  run_command("rm -rf " + dir + " && mkdir -p " + dir + "/src/sub");
  const std::pair<std::string, Bytes> files[] = {
      {"five_k.txt", Bytes(read_file("/usr/share/common-licenses/GPL-3", 5000))},
      {"sub/binary", read_file("/usr/bin/bash", 70000)},
      {"sub/text", synthetic_text(30000, 4)},
      {"page", synthetic_text(4096, 5)},
  };
  for (const auto& f : files) write_file(dir + "/src/" + f.first, f.second);
  run_command("ln -s five_k.txt " + dir + "/src/link && mkfs.cramfs " + dir + "/src " + dir + "/img");
  img.bytes = read_file(dir + "/img");
  run_command("rm -rf " + dir);
  walk_dir(img, get_le32(img.bytes.data() + 72) >> 6 << 2, get_le32(img.bytes.data() + 68) & 0xFFFFFF);
  return img;
}

class CramfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_reset();
    comp_old_desc = CompImageDesc{};
    comp_new_desc = CompImageDesc{};
  }
};

// Every page decodes with the codecs' inflate and re-encodes, as a zlib
// stream at level 6 (the level mkfs.cramfs uses), to exactly the bytes
// mkfs.cramfs wrote.
TEST_F(CramfsTest, PagesReproduceByteForByte) {
  CramImage img = make_image();
  ASSERT_EQ(get_le32(img.bytes.data()), 0x28CD3D45u);
  ASSERT_EQ(img.files.size(), 4u);
  size_t pages = 0;
  FlavourScope fl(1, 6);
  for (const CramFile& f : img.files) {
    uint32_t start = f.ptab + 4 * static_cast<uint32_t>(f.ends.size());
    for (size_t k = 0; k < f.ends.size(); k++) {
      SCOPED_TRACE("inode " + std::to_string(f.inode) + " page " + std::to_string(k));
      const Bytes block(img.bytes.begin() + start, img.bytes.begin() + f.ends[k]);
      const uint32_t page_len = std::min<uint32_t>(4096, f.size - static_cast<uint32_t>(k) * 4096);
      Bytes page;
      ASSERT_EQ(decode_block(block, page, 4096), page_len);
      page.resize(page_len);
      EXPECT_TRUE(codec_deflate(page, 1000, 512) == block);
      start = f.ends[k];
      pages++;
    }
  }
  EXPECT_GT(pages, 20u);
}

// The image placed at partition offset kBase, with chunk records and a
// block table as the compressed-image update builds them.
constexpr uint32_t kBase = 0x2000;

struct Fixture {
  CramImage img;
  Bytes partition;  // kBase bytes, then the image
  uint32_t* block_table = nullptr;
  uint32_t block_count = 0;
  std::vector<CompChunk> chunks;
  CompImageDesc desc{};

  uint8_t* base() { return partition.data(); }
};

Fixture make_fixture() {
  Fixture fx;
  fx.img = make_image();
  fx.partition.assign(kBase, 0xEE);
  fx.partition.insert(fx.partition.end(), fx.img.bytes.begin(), fx.img.bytes.end());
  uint32_t total = 0;
  for (const CramFile& f : fx.img.files) total += static_cast<uint32_t>(f.ends.size());
  fx.block_table = reinterpret_cast<uint32_t*>(arena_copy(Bytes(4 * total + 4)));
  uint32_t g = 0;
  uint32_t uncomp = 0x40000;
  for (const CramFile& f : fx.img.files) {
    CompChunk c{};
    c.type = 6;
    c.blockSize = 4096;
    c.compOffset = kBase + f.ptab + 4 * static_cast<uint32_t>(f.ends.size());
    c.uncompOffset = uncomp;
    c.uncompSize = f.size;
    c.blocks = eng_addr(fx.block_table + g);
    for (uint32_t e : f.ends) fx.block_table[g++] = kBase + e;
    fx.chunks.push_back(c);
    uncomp += f.size + 0x1000;
  }
  fx.block_count = g;
  fx.desc.imageBase = kBase;
  fx.desc.blockTable = eng_addr(fx.block_table);
  fx.desc.blockCount = g;
  return fx;
}

// Mode 1 clears a file's pointers, mode 0 rewrites exactly what mkfs.cramfs
// wrote, mode 2 writes the normalised ends; nothing outside the table moves.
TEST_F(CramfsTest, PointerTablesInEveryMode) {
  Fixture fx = make_fixture();
  const Bytes original = fx.partition;
  for (size_t i = 0; i < fx.chunks.size(); i++) {
    const CompChunk& c = fx.chunks[i];
    const CramFile& f = fx.img.files[i];
    SCOPED_TRACE(i);
    const uint32_t nb = static_cast<uint32_t>(f.ends.size());
    const uint32_t ptab = c.compOffset - 4 * nb;
    // A range from the image start that ends exactly at compOffset.
    const uint32_t off = kBase;
    const uint32_t len = c.compOffset - kBase;
    EXPECT_EQ(cramfs_fixup(off, len, fx.base(), &c, 1, &fx.desc), 0u);
    for (uint32_t k = 0; k < nb; k++) EXPECT_EQ(get_le32(fx.base() + ptab + 4 * k), 0u);
    EXPECT_EQ(cramfs_fixup(off, len, fx.base(), &c, 0, &fx.desc), 0u);
    EXPECT_TRUE(fx.partition == original);
    EXPECT_EQ(cramfs_fixup(off, len, fx.base(), &c, 2, &fx.desc), 0u);
    const uint32_t g0 = static_cast<uint32_t>((c.blocks - fx.desc.blockTable) / 4);
    for (uint32_t k = 0; k < nb; k++) {
      const uint32_t end = std::min((k + 1) * 4096, c.uncompSize);
      EXPECT_EQ(get_le32(fx.base() + ptab + 4 * k), c.uncompOffset - kBase + 12 * (g0 + k + 1) + end) << k;
    }
    // Only the table changed.
    EXPECT_EQ(std::memcmp(fx.base(), original.data(), ptab), 0);
    EXPECT_EQ(std::memcmp(fx.base() + c.compOffset, original.data() + c.compOffset, original.size() - c.compOffset), 0);
    cramfs_fixup(ptab, 4 * nb, fx.base(), &c, 0, &fx.desc);
    EXPECT_TRUE(fx.partition == original);
  }
}

TEST_F(CramfsTest, PartialRangesAndSkippedChunks) {
  Fixture fx = make_fixture();
  const Bytes original = fx.partition;
  // The 5000-byte file: two pointers.
  size_t idx = 0;
  while (fx.img.files[idx].size != 5000) idx++;
  CompChunk c = fx.chunks[idx];
  const uint32_t ptab = c.compOffset - 8;
  const uint32_t g0 = static_cast<uint32_t>((c.blocks - fx.desc.blockTable) / 4);
  const uint32_t p0 = c.uncompOffset - kBase + 12 * (g0 + 1) + 4096;
  const uint32_t p1 = c.uncompOffset - kBase + 12 * (g0 + 2) + 5000;
  // From two bytes into pointer 0 to one byte into pointer 1.
  cramfs_fixup(ptab + 2, 3, fx.base(), &c, 2, &fx.desc);
  EXPECT_EQ(fx.base()[ptab + 0], original[ptab + 0]);
  EXPECT_EQ(fx.base()[ptab + 1], original[ptab + 1]);
  EXPECT_EQ(fx.base()[ptab + 2], static_cast<uint8_t>(p0 >> 16));
  EXPECT_EQ(fx.base()[ptab + 3], static_cast<uint8_t>(p0 >> 24));
  EXPECT_EQ(fx.base()[ptab + 4], static_cast<uint8_t>(p1));
  EXPECT_EQ(fx.base()[ptab + 5], original[ptab + 5]);
  fx.partition = original;

  struct Case {
    const char* name;
    uint32_t off, len, mode;
    bool stored;
    uint32_t result;
  } cases[] = {
      {"ends before the table", kBase, ptab - kBase, 1, false, 0},
      {"starts at compOffset", c.compOffset, 100, 1, false, 0},
      {"stored first block", ptab, 8, 1, true, 0},
      {"mode 3", ptab, 8, 3, false, ptab},
      {"mode 4", ptab, 8, 4, false, ptab},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompChunk cc = c;
    uint32_t saved = fx.block_table[g0];
    if (k.stored) fx.block_table[g0] |= 0x80000000u;
    EXPECT_EQ(cramfs_fixup(k.off, k.len, fx.base(), &cc, k.mode, &fx.desc), k.result);
    fx.block_table[g0] = saved;
    EXPECT_TRUE(fx.partition == original);
  }
}

// Mode 2 on the new image also writes the inode data offsets of the map and
// the superblock size of the normalised stream.
TEST_F(CramfsTest, InodeOffsetsAndSuperblockSize) {
  Fixture fx = make_fixture();
  const Bytes original = fx.partition;
  // Map: every file inode gets a new offset value.
  Bytes map;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (size_t i = 0; i < fx.img.files.size(); i++)
    pairs.push_back({kBase + fx.img.files[i].inode, 0x1000 + 0x10 * static_cast<uint32_t>(i)});
  std::sort(pairs.begin(), pairs.end());
  for (auto& p : pairs) {
    for (int i = 0; i < 4; i++) map.push_back(static_cast<uint8_t>(p.first >> (8 * i)));
    for (int i = 0; i < 4; i++) map.push_back(static_cast<uint8_t>(p.second >> (8 * i)));
  }
  map.insert(map.end(), 8, 0);
  map.resize(std::max<size_t>(map.size(), 0x400));  // length: the metadata area
  fx.desc.gzipHeader = eng_addr(arena_copy(map));
  fx.desc.gzipHeaderLength = static_cast<uint32_t>(map.size());
  // The sector map's end sentinel: uncompressed end + 0x7FFFFFFF, blocks
  // behind the last entry.
  CompChunk* sentinel = reinterpret_cast<CompChunk*>(arena_copy(Bytes(sizeof(CompChunk))));
  const uint32_t E = 0x123456;
  sentinel->uncompOffset = E + 0x7FFFFFFFu;
  sentinel->blocks = eng_addr(fx.block_table + fx.block_count);
  uint32_t* sector_chunk = reinterpret_cast<uint32_t*>(arena_copy(Bytes(8)));
  sector_chunk[1] = eng_addr(sentinel);
  fx.desc.sectorChunk = eng_addr(sector_chunk);
  fx.desc.sectorCount = 1;

  const CompChunk& c = fx.chunks[0];
  cramfs_fixup(kBase, 0x200, fx.base(), &c, 2, &fx.desc);
  EXPECT_EQ(get_le32(fx.base() + kBase + 4), (E + 3 + 12 * fx.block_count - kBase) & ~3u);
  for (auto& p : pairs) {
    const uint32_t w = get_le32(fx.base() + p.first + 8);
    EXPECT_EQ(w >> 6, p.second);
    EXPECT_EQ(w & 0x3F, get_le32(original.data() + p.first + 8) & 0x3F);
  }
  // The old image's descriptor: no inode or superblock changes.
  fx.partition = original;
  fx.desc.isOld = 1;
  cramfs_fixup(kBase, 0x40, fx.base(), &c, 2, &fx.desc);
  EXPECT_EQ(std::memcmp(fx.base(), original.data(), kBase + 0x40), 0);
  fx.desc.isOld = 0;

  // A range starting two bytes into an inode's word 2: only its last two
  // bytes are written.
  fx.partition = original;
  const uint32_t word = pairs[0].first + 8;
  cramfs_fixup(word + 2, 0x40, fx.base(), &c, 2, &fx.desc);
  const uint32_t merged = (get_le32(original.data() + word) & 0x3F) | (pairs[0].second << 6);
  EXPECT_EQ(fx.base()[word], original[word]);
  EXPECT_EQ(fx.base()[word + 1], original[word + 1]);
  EXPECT_EQ(fx.base()[word + 2], static_cast<uint8_t>(merged >> 16));
  EXPECT_EQ(fx.base()[word + 3], static_cast<uint8_t>(merged >> 24));
}

}  // namespace
