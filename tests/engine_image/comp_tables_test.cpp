// Compressed sections: the chunk and block tables, the per-sector maps and
// the initial states read from a literal-bytes stream, with the tables
// that a damaged delta must not get past; the codec table per type.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/platform/le_bytes.h"
#include "codecs/codec_descriptor.h"
#include "codecs/cramfs_fixup.h"
#include "engine/image/comp_binding.h"
#include "engine/image/backup.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_plan_check.h"
#include "engine/image/comp_read_range.h"
#include "engine/image/comp_recompress.h"
#include "engine/image/comp_readers.h"
#include "engine/image/comp_backup.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/cramfs_offset_map.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/engine_ram.h"
#include "tests/engine_support/test_port.h"

using image_test::g_delta;

namespace {

// Little-endian table bytes.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Bytes& esc16(uint32_t v) { return v < 0xFFFF ? u16(v) : u16(0xFFFF).u32(v); }
  Bytes& varint(uint32_t v) { return v < 0xFF ? u8(v) : u8(0xFF).esc16(v); }
  Bytes& chunk(uint16_t type, uint32_t gap, uint32_t size_word, uint32_t csize) {
    return u16(type).u32(gap).u32(size_word).u32(csize);
  }
  Bytes& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// Stream 0 of a section holds the given bytes, raw.
class CompTables : public testing::Test {
 protected:
  void open(const std::vector<uint8_t>& literal, uint32_t sector_size = 4096) {
    image_test::reset_engine_ram();
    wdxG.callbacks.readDelta = image_test::read_delta;
    wdxG.sectorSz = sector_size;
    g_delta = literal;
    head_.assign(1 + 4 * 6, 0);
    put_le32(head_.data() + 1, static_cast<uint32_t>(literal.size()));
    wdxG.streamHead = head_.data();
    wdxG.deltaOffset = 0;
    ASSERT_EQ(stream_section_open(), 0u);
    ASSERT_EQ(stream_open(0), 0u);
    std::memset(&d_, 0, sizeof d_);
  }
  EngineError read(uint32_t image_size) { return comp_read_chunk_table(&d_, image_size, &wdxG.streams[0], 1); }
  CompChunk* chunks() { return comp_chunks(&d_); }
  uint32_t* entries() { return ram_ptr<uint32_t>(d_.blockTable); }
  uint32_t pending(uint32_t k) { return comp_pending(&d_)[k]; }
  uint32_t empty() { return ram_addr(comp_empty_state(&d_)); }

  std::vector<uint8_t> head_;
  CompImageDesc d_;
};

TEST_F(CompTables, ChunksBlocksRawRunsAndSectorMap) {
  // Chunk 0 at 10: 10000 bytes in 4096-byte blocks, block lengths 1000 and
  // 4096 (stored), the last 2000: [10, 7106). Chunk 1, one block, at 8192
  // (its uncompressed offset aligned up to 4): [8192, 12289).
  Bytes t;
  t.u16(2).u32(4096);
  t.chunk(6, 10, 10000, 7096);
  t.chunk(6, 8192 - 7106, 0x80000000u | 9001, 4097);
  t.esc16(1000).esc16(4096);
  t.varint(1).varint(1).varint(5);  // skip 1, mark 1, skip the rest
  t.u32(3).u8(1).u8(2).u8(3);       // blob
  open(t.b);
  ASSERT_EQ(read(20000), 0u);
  EXPECT_EQ(d_.chunkCount, 2u);
  EXPECT_EQ(d_.sectorCount, 5u);
  EXPECT_EQ(d_.blockCount, 4u);
  EXPECT_EQ(wdxG.cacheBlockSize, 4096u);
  CompChunk* c = chunks();
  EXPECT_EQ(c[-1].blockSize, 4096u);
  EXPECT_EQ(c[-1].blocks, 0u);
  EXPECT_EQ(c[0].compOffset, 10u);
  EXPECT_EQ(c[0].uncompOffset, 12u);
  EXPECT_EQ(c[0].blockSize, 4096u);
  EXPECT_EQ(c[1].compOffset, 8192u);
  EXPECT_EQ(c[1].uncompOffset, (12u + 10000 + 1086 + 3) & ~3u);
  EXPECT_EQ(c[1].blockSize, SINGLE_BLOCK);
  EXPECT_EQ(c[1].uncompSize, 9001u);
  EXPECT_EQ(c[2].compOffset, 8192u + 4097 + 0x7FFFFFFF);
  EXPECT_EQ(c[2].uncompOffset, c[1].uncompOffset + 9001 + 0x7FFFFFFF);
  EXPECT_EQ(c[2].blocks, d_.blockTable + 16);
  EXPECT_EQ(ram_ptr<uint32_t>(d_.blockTable)[-1], 0u);
  EXPECT_EQ(entries()[0], 1010u);
  EXPECT_EQ(entries()[1], (1010u + 4096) | BLOCK_STORED | BLOCK_RAW);
  EXPECT_EQ(entries()[2], 7106u);
  EXPECT_EQ(entries()[3], 8192u + 4097);
  EXPECT_EQ(comp_chunk_blocks(&c[0]), 3u);
  EXPECT_EQ(comp_chunk_blocks(&c[1]), 1u);
  // Sector 0 before chunk 0, 1 inside it, 2 at chunk 1's start, 3 and 4
  // inside chunk 1, 4 behind it; entry 5 the back sentinel.
  EXPECT_EQ(comp_sector_chunk(&d_, 0), &c[-1]);
  EXPECT_EQ(comp_sector_chunk(&d_, 1), &c[0]);
  EXPECT_EQ(comp_sector_chunk(&d_, 2), &c[1]);
  EXPECT_EQ(comp_sector_chunk(&d_, 3), &c[1]);
  EXPECT_EQ(comp_sector_chunk(&d_, 4), &c[1]);
  EXPECT_EQ(comp_sector_chunk(&d_, 5), &c[2]);
  const uint8_t* f = comp_state_flags(&d_);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 6), (std::vector<uint8_t>{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(pending(0), empty());
  EXPECT_EQ(pending(1), 0u);
  EXPECT_EQ(pending(2), empty());
  EXPECT_EQ(pending(3), 0u);
  EXPECT_EQ(pending(4), empty());
  EXPECT_EQ(get_le16(comp_empty_state(&d_)), 0u);
  ASSERT_EQ(d_.gzipHeaderLength, 3u);
  EXPECT_EQ(std::memcmp(ram_ptr(d_.gzipHeader), "\1\2\3", 3), 0);

  // Block lookups: a position in block 1 whose compressed start lies after
  // p belongs to block 0; positions stay inside the chunk.
  uint32_t b = 99;
  EXPECT_EQ(comp_block_of(&c[0], 12 + 5000, 2000, 4096, &b), 5000u - 4096);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(comp_block_of(&c[0], 12 + 5000, 1000, 4096, &b), 5000u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(chunk_floor(c, 11, 2), &c[-1]);
  EXPECT_EQ(chunk_floor(c, 12, 2), &c[0]);
  EXPECT_EQ(chunk_floor(c, c[1].uncompOffset - 1, 2), &c[0]);
  EXPECT_EQ(chunk_floor(c, 0xFFFFFFF0u, 2), &c[1]);
}

TEST_F(CompTables, EmptyTableHasSentinelsOnly) {
  Bytes t;
  t.u16(0).u32(512).u32(0);  // no raw-run list without blocks
  open(t.b);
  ASSERT_EQ(read(4096 * 3 - 1), 0u);
  EXPECT_EQ(d_.sectorCount, 3u);
  EXPECT_EQ(d_.blockCount, 0u);
  EXPECT_EQ(wdxG.cacheBlockSize, 512u);
  CompChunk* c = chunks();
  EXPECT_EQ(c[0].compOffset, 0x7FFFFFFFu);
  EXPECT_EQ(c[0].uncompOffset, 0x7FFFFFFFu);
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_EQ(comp_sector_chunk(&d_, k), &c[-1]) << k;
    EXPECT_EQ(pending(k), empty()) << k;
  }
  EXPECT_EQ(d_.gzipHeader, 0u);
  EXPECT_EQ(stream_pos(&wdxG.streams[0]), t.b.size());
}

TEST_F(CompTables, DamagedTablesAreRefused) {
  struct Case {
    const char* name;
    Bytes table;
    uint32_t image_size;
  };
  std::vector<Case> cases;
  cases.push_back({"chunk past the image", Bytes().u16(1).u32(4096).chunk(6, 100, 0x80000010, 4000), 4099});
  cases.push_back({"gap past 32 bits", Bytes().u16(2).u32(4096).chunk(6, 0, 0x80000010, 16).chunk(6, 0xFFFFFFF8u,
                   0x80000010, 16), 0xFFFFFFFFu});
  cases.push_back({"uncompressed end past 2^31",
                   Bytes().u16(2).u32(4096).chunk(6, 0, 0xFFFFFFFF, 16).chunk(6, 0, 0x80000010, 16), 4096});
  cases.push_back({"compressed end past the entry bits", Bytes().u16(1).u32(4096).chunk(6, 0x40000000, 0x80000010,
                   16), 0xF0000000u});
  cases.push_back({"block lengths past the chunk",
                   Bytes().u16(1).u32(4096).chunk(6, 0, 9000, 1000).esc16(600).esc16(600).varint(0).varint(3).u32(0),
                   8192});
  cases.push_back({"block size 0", Bytes().u16(1).u32(0).chunk(6, 0, 100, 50).u32(0), 4096});
  cases.push_back({"blob past the stream", Bytes().u16(0).u32(4096).u32(100).u8(1), 4096});
  cases.push_back({"table cut short", Bytes().u16(3).u32(4096).chunk(6, 0, 0x80000010, 16), 4096});
  cases.push_back({"raw runs cut short", Bytes().u16(1).u32(4096).chunk(6, 0, 0x80000010, 16), 4096});
  cases.push_back({"too many sectors", Bytes().u16(0).u32(4096).u32(0), 0xFFFFu * 4096});
  for (const Case& c : cases) {
    open(c.table.b);
    EXPECT_NE(read(c.image_size), 0u) << c.name;
    EXPECT_NE(wdxG.error, 0u) << c.name;
  }
}

TEST_F(CompTables, InitialStatesAreBoundedByStoreAndSectors) {
  // One chunk across sectors 0 and 1 (sector 1 needs a state).
  auto table = [] { return Bytes().u16(1).u32(8192).chunk(6, 0, 0x80000000u | 9000, 6000).varint(1).u32(0); };
  const std::vector<uint8_t> state = {1, 0, 7, 2, 0, 8, 9};  // L 1, body 7, W 2, window 8 9
  {
    open(table().u32(32).u16(1).u16(7).raw(state).u16(NO_SECTOR).b);
    ASSERT_EQ(read(8192), 0u);
    ASSERT_EQ(comp_read_extra_blobs(&d_, &wdxG.streams[0]), 0u);
    EXPECT_EQ(comp_state_flags(&d_)[1], 0u);
    ASSERT_NE(pending(1), 0u);
    EXPECT_EQ(std::vector<uint8_t>(ram_ptr(pending(1)), ram_ptr(pending(1)) + 7), state);
    EXPECT_EQ(d_.storeCursor, pending(1) + 7);
    EXPECT_EQ(d_.storeEnd, pending(1) + 32);
  }
  struct Case {
    const char* name;
    Bytes tail;
  };
  const Case bad[] = {
      {"sector past the image", Bytes().u32(32).u16(2).u16(7).raw(state).u16(NO_SECTOR)},
      {"record past the store", Bytes().u32(6).u16(1).u16(7).raw(state).u16(NO_SECTOR)},
      {"window length past the record", Bytes().u32(32).u16(1).u16(6).raw({1, 0, 7, 2, 0, 8}).u16(NO_SECTOR)},
      {"record without its close", Bytes().u32(32).u16(1).u16(7).raw(state)},
  };
  for (const Case& c : bad) {
    Bytes t = table();
    t.raw(c.tail.b);
    open(t.b);
    ASSERT_EQ(read(8192), 0u) << c.name;
    EXPECT_NE(comp_read_extra_blobs(&d_, &wdxG.streams[0]), 0u) << c.name;
  }
}

TEST(CompSetType, CodecsPerTypeAndTheRefusal) {
  for (uint32_t type = 1; type < 16; type++) {
    image_test::reset_engine_ram();
    comp_codecs = {};
    uint32_t align = 0;
    const bool supported = (0x485Au >> type) & 1;
    const EngineError e = comp_set_type(type, &align, nullptr);
    EXPECT_EQ(align, 1u);
    EXPECT_EQ(wdxG.compWorkSize, 0x8000u);
    EXPECT_EQ(comp_type_has_codecs(type), supported ? 1 : 0) << type;
    if (!supported) {
      EXPECT_EQ(e, ENGINE_ERR_UNSUPPORTED_COMPRESSION) << type;
      EXPECT_EQ(wdxG.error, ENGINE_ERR_UNSUPPORTED_COMPRESSION);
      EXPECT_EQ(engine_test::port().traced("Vandrel: unsupported compression type\n"), 1u) << type;
      EXPECT_EQ(comp_codec_entry(6), -1);
      continue;
    }
    EXPECT_EQ(e, 0u) << type;
    EXPECT_EQ(comp_codec_entry(6), 6);
    EXPECT_EQ(comp_codec_entry(0x20 | 6), 6);
    EXPECT_EQ(comp_codec_entry(5), -1);
    EXPECT_EQ(comp_codecs.chunkFixupFn == cramfs_fixup, type == 3) << type;
    EXPECT_EQ(comp_codecs.chunkFixupFn(77, 1, nullptr, nullptr, 3, nullptr), 77u);
  }
  // The phase trace names the type.
  image_test::reset_engine_ram();
  wdxG.flags = IUF_TRACE_PHASE;
  uint32_t align = 0;
  ASSERT_EQ(comp_set_type(6, &align, nullptr), 0u);
  EXPECT_EQ(engine_test::port().traced("Vandrel: Starting compress update. comp_type is zImage\n"), 1u);
  EXPECT_STREQ(comp_type_name(14), "valid but not updated!");
  EXPECT_STREQ(comp_type_name(11), "pkzip");
}

}  // namespace

namespace {

// The old image: 100 raw bytes, then one zlib stream (one block) across
// sectors 0 to 3 of 512 bytes, then raw bytes to the end of sector 4.
constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkAt = 100;
std::vector<uint8_t> g_image;
std::vector<uint8_t> g_backup;  // one buffer: a copy of one old sector

EngineError read_image(uint32_t offset, uint8_t* buffer, uint32_t size) {
  if (static_cast<uint64_t>(offset) + size > g_image.size()) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(buffer, g_image.data() + offset, size);
  return 0;
}
EngineError read_backup(uint32_t b, uint32_t offset, uint8_t* dest, uint32_t size) {
  if (b != 0 || static_cast<uint64_t>(offset) + size > g_backup.size()) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(dest, g_backup.data() + offset, size);
  return 0;
}

// Text with matches that reach back across sector boundaries.
std::vector<uint8_t> sample_text(uint32_t n) {
  std::vector<uint8_t> v;
  uint32_t x = 7;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    const std::string w = "word" + std::to_string((x >> 16) % 97) + (x & 0x100 ? " " : ", ");
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

// Bytes zlib's inflate writes from the first `in` bytes of the stream.
uint32_t zlib_produced(const std::vector<uint8_t>& z, uint32_t in, uint32_t total) {
  std::vector<uint8_t> out(total);
  z_stream s{};
  inflateInit(&s);
  s.next_in = const_cast<uint8_t*>(z.data());
  s.avail_in = in;
  s.next_out = out.data();
  s.avail_out = total;
  inflate(&s, Z_SYNC_FLUSH);
  const uint32_t got = static_cast<uint32_t>(s.total_out);
  inflateEnd(&s);
  return got;
}

class PendingStates : public CompTables {
 protected:
  explicit PendingStates(uint32_t chunk_at = kChunkAt) : chunkAt_(chunk_at) {}
  void SetUp() override {
    text_ = sample_text(8000);
    uLongf zn = compressBound(text_.size());
    z_.resize(zn);
    ASSERT_EQ(compress2(z_.data(), &zn, text_.data(), text_.size(), 9), Z_OK);
    z_.resize(zn);
    ASSERT_GT(chunkAt_ + z_.size(), 3 * kSector);
    ASSERT_LT(chunkAt_ + z_.size(), 4 * kSector);
    g_image.assign(5 * kSector, 0x33);
    std::copy(z_.begin(), z_.end(), g_image.begin() + chunkAt_);
    Bytes t;
    t.u16(1).u32(0x10000).chunk(6, chunkAt_, 0x80000000u | static_cast<uint32_t>(text_.size()),
                                static_cast<uint32_t>(z_.size()));
    t.varint(1).u32(0);
    open(t.b, kSector);
    ASSERT_EQ(read(5 * kSector), 0u);
    uint32_t align = 0;
    ASSERT_EQ(comp_set_type(6, &align, nullptr), 0u);
    d_.isOld = 1;
    d_.window = ram_addr(image_test::alloc<uint8_t>(0x8000));
    d_.storeCursor = ram_addr(image_test::alloc<uint8_t>(0x20000));
    d_.storeEnd = d_.storeCursor + 0x20000;
    // Old sector starts inside the chunk (only the block index is taken
    // from them here).
    wdxG.sectorMap = image_test::alloc<SectorMapDesc>(sizeof(SectorMapDesc));
    uint32_t* starts = image_test::alloc<uint32_t>(8 * 4);
    for (uint32_t k = 0; k < 6; k++) starts[k] = k == 0 ? 0 : chunks()[0].uncompOffset + 1000 * k;
    wdxG.sectorMap->oldStarts = ram_addr(starts);
    wdxG.callbacks.readSource = read_image;
    wdxG.callbacks.readBackup = read_backup;
    // One backup buffer, read through the port (no RAM copy).
    wdxG.numBuffers = 1;
    RamCopyArea = nullptr;
  }
  // Sector n's share of the data as comp_make_sector leaves it in out:
  // its carried bytes, then everything up to the chunk's end (sector 3).
  std::vector<uint8_t> share_of_last() {
    const uint32_t p = zlib_produced(z_, 3 * kSector - chunkAt_, static_cast<uint32_t>(text_.size()));
    return std::vector<uint8_t>(text_.begin() + (p & ~3u), text_.end());
  }
  std::vector<uint8_t> make(uint32_t n, int32_t source, uint8_t** state) {
    std::vector<uint8_t> out(text_.size() + 8, 0);
    *state = comp_make_sector(n, &d_, nullptr, out.data(), source);
    return out;
  }
  std::vector<uint8_t> text_, z_;
  uint32_t chunkAt_;
};

// Index of the first byte where a and b differ within n, or n.
size_t first_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) return i;
  return n;
}

TEST_F(PendingStates, StatesOfEverySectorReproduceTheRestOfTheBlock) {
  const std::vector<uint8_t> want = share_of_last();
  // Sector 0 starts before the chunk and 4 behind it: no state.
  uint8_t* state = nullptr;
  make(0, -1, &state);
  EXPECT_EQ(state, nullptr);
  make(4, -1, &state);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(wdxG.error, 0u);
  // From the block start: the states of sectors 1, 2 and 3 are made.
  std::vector<uint8_t> a = make(3, -1, &state);
  ASSERT_EQ(wdxG.error, 0u);
  ASSERT_NE(state, nullptr);
  for (uint32_t k = 1; k <= 3; k++) EXPECT_NE(pending(k), 0u) << k;
  EXPECT_EQ(ram_ptr(pending(3)), state);
  EXPECT_EQ(first_diff(want, a, want.size()), want.size());
  const std::vector<uint8_t> state3(state, state + pending_state_size(state, 0xFFFF));
  ASSERT_FALSE(state3.empty());
  // Made again from the block start (the window stands elsewhere), the
  // known states are kept: nothing is stored twice, the output is the same.
  const uint32_t cursor = d_.storeCursor;
  const uint32_t p2 = pending(2);
  comp_window_forget();
  comp_pending(&d_)[3] = 0;
  std::vector<uint8_t> again = make(3, -1, &state);
  ASSERT_EQ(wdxG.error, 0u);
  EXPECT_EQ(pending(2), p2);
  EXPECT_EQ(first_diff(want, again, want.size()), want.size());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(state, state + state3.size()), state3);
  EXPECT_EQ(d_.storeCursor - cursor, state3.size());

  // With sectors 0 to 2 gone, sector 3's own state still decodes its
  // share: the window bytes it captured stand in for the lost history.
  std::fill(g_image.begin(), g_image.begin() + 3 * kSector, 0x55);
  std::vector<uint8_t> c = make(3, -1, &state);
  ASSERT_EQ(wdxG.error, 0u);
  EXPECT_EQ(first_diff(c, a, want.size()), want.size());

  // Sector 3 from a backup copy of the old sector, the image sector gone.
  g_backup.assign(g_image.begin() + 3 * kSector, g_image.begin() + 4 * kSector);
  std::fill(g_image.begin() + 3 * kSector, g_image.begin() + 4 * kSector, 0x66);
  c = make(3, 0, &state);
  ASSERT_EQ(wdxG.error, 0u);
  EXPECT_EQ(first_diff(c, a, want.size()), want.size());
}

TEST_F(PendingStates, AnEarlierStateServesOnlyWithItsHistory) {
  const std::vector<uint8_t> want = share_of_last();
  // Sector 2's state with the window standing right in front of it (its
  // decoding just ended there): sector 3 continues from it, so sectors 0
  // and 1 may be gone.
  uint8_t* state = nullptr;
  make(2, -1, &state);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(pending(3), 0u);
  std::fill(g_image.begin(), g_image.begin() + 2 * kSector, 0x55);
  std::vector<uint8_t> b = make(3, -1, &state);
  ASSERT_EQ(wdxG.error, 0u);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(first_diff(b, want, want.size()), want.size());
  const std::vector<uint8_t> state3(state, state + pending_state_size(state, 0xFFFF));

  // With the window elsewhere, the decoding goes back to the block's start
  // (here intact again) and makes the same state.
  std::copy(z_.begin(), z_.end(), g_image.begin() + chunkAt_);
  comp_pending(&d_)[3] = 0;
  comp_window_forget();
  b = make(3, -1, &state);
  ASSERT_EQ(wdxG.error, 0u);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(first_diff(std::vector<uint8_t>(state, state + state3.size()), state3, state3.size()), state3.size());
  EXPECT_EQ(first_diff(b, want, want.size()), want.size());
}

TEST_F(PendingStates, SavedStatesRoundTripThroughABackupBuffer) {
  uint8_t dest[4096];
  // Sector 2's state is made on demand; a room too small keeps its flag.
  ASSERT_EQ(comp_state_flags(&d_)[2], 1u);
  EXPECT_EQ(comp_save_pending(2, &d_, dest, 8), 0u);
  EXPECT_EQ(comp_state_flags(&d_)[2], 1u);
  ASSERT_NE(pending(2), 0u);
  const uint32_t size = comp_save_pending(2, &d_, dest, sizeof dest);
  ASSERT_GT(size, 8u);
  EXPECT_EQ(comp_state_flags(&d_)[2], 0u);
  EXPECT_EQ(get_le16(dest), 2u);
  const uint8_t* s2 = ram_ptr(pending(2));
  EXPECT_EQ(std::vector<uint8_t>(dest + 2, dest + size), std::vector<uint8_t>(s2, s2 + size - 2));
  // A sector without a state saves nothing.
  EXPECT_EQ(comp_save_pending(4, &d_, dest, sizeof dest), 0u);
}

// Old ranges of PieceRecords over the fixture's image: the old uncompressed
// stream is the 100 raw bytes, the text, then the raw tail behind the chunk.
class OldRanges : public PendingStates {
 protected:
  explicit OldRanges(uint32_t chunk_at = kChunkAt) : PendingStates(chunk_at) {}
  void SetUp() override {
    PendingStates::SetUp();
    if (HasFailure()) return;
    const CompChunk& c = chunks()[0];
    cEnd_ = c.compOffset + c.compSize;
    uEnd_ = c.uncompOffset + c.uncompSize;
    // An unaligned chunk has a pad of 0xFF in front of the stream.
    old_.assign(c.uncompOffset - c.compOffset, 0xFF);
    old_.insert(old_.end(), g_image.begin(), g_image.begin() + chunkAt_);
    old_.insert(old_.end(), text_.begin(), text_.end());
    old_.insert(old_.end(), g_image.begin() + cEnd_, g_image.end());
    // Sector starts by the convention of the sector maps.
    uint32_t* starts = ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts);
    for (uint32_t k = 1; k < 4; k++)
      starts[k] = c.uncompOffset + (zlib_produced(z_, k * kSector - chunkAt_, uEnd_) & ~3u);
    starts[4] = uEnd_ + (4 * kSector - cEnd_);
    starts[5] = static_cast<uint32_t>(old_.size());
    ASSERT_LT(starts[3], uEnd_ - 150);
    ASSERT_LT(starts[4] - (uEnd_ - 150), 900u);
    wdxG.sectorMap->oldCount = 5;
    wdxG.sectorMap->orderCount = 5;
    wdxG.oldSize = static_cast<uint32_t>(g_image.size());
    wdxG.cacheBlockSize = 512;
    uint16_t* ord = image_test::alloc<uint16_t>(2 * 8);
    ord[0] = 0xFFFF;
    for (uint16_t k = 0; k < 5; k++) ord[1 + k] = k;
    wdxG.order = ord + 1;
    wdxG.orderOfSector = ord + 1;
    wdxG.numBuffers = wdxG.ramSlots = 1;
    RamCopyArea = nullptr;
    ASSERT_EQ(block_cache_init(), 0u);
  }
  // One record {pieces, writer} and its closing record.
  void pieces(const std::vector<CopyPiece>& p, uint16_t writer) {
    CopyPiece* pc = image_test::alloc<CopyPiece>(static_cast<uint32_t>(p.size() * sizeof(CopyPiece)));
    std::copy(p.begin(), p.end(), pc);
    wdxG.sectorMap->pieces = ram_addr(pc);
    wdxG.sectorMap->pieceCount = static_cast<uint32_t>(p.size());
    recs_[0] = {0, writer, 0, KEEP_NONE, 0};
    recs_[1] = {static_cast<uint32_t>(p.size()), 0, 0, KEEP_NONE, 0};
  }
  // What the pieces place: old bytes at their new offsets (want) and the
  // engine's result (got), over new space [0, 1000).
  // true when the reader answered the destination (false: null).
  bool read(uint32_t rp, int32_t source, std::vector<uint8_t>* got, std::vector<uint8_t>* want) {
    got->assign(1000, 0xAA);
    want->assign(1000, 0xAA);
    const CopyPiece* pc = map_pieces(wdxG.sectorMap);
    for (uint32_t j = 0; j < wdxG.sectorMap->pieceCount; j++)
      std::copy(old_.begin() + pc[j].oldOffset, old_.begin() + pc[j].oldOffset + pc[j].length,
                want->begin() + pc[j].newOffset);
    return comp_read_old_range(recs_, 0, 1000, got->data(), source, rp, &d_) == got->data();
  }
  uint32_t start(uint32_t k) { return ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts)[k]; }

  PieceRecord recs_[2];
  std::vector<uint8_t> old_;
  uint32_t cEnd_ = 0, uEnd_ = 0;
};

TEST_F(OldRanges, IntactImageRawAndDecodedAcrossTheChunkEdges) {
  // Sector 0: raw bytes in front of the chunk and its first data; sector
  // 3: the chunk's last data and the raw tail behind it (decoded from the
  // block start, nothing written yet).
  struct Case {
    std::vector<CopyPiece> p;
    uint16_t writer;
  };
  const Case cases[] = {
      {{{40, 0, 120}, {150, 500, 60}}, 0},
      {{{uEnd_ - 150, 100, start(4) - (uEnd_ - 150)}}, 3},
      {{{start(1) + 5, 0, 300}, {start(2) - 50, 600, 50}}, 1},
  };
  for (const Case& c : cases) {
    pieces(c.p, c.writer);
    std::vector<uint8_t> got, want;
    EXPECT_TRUE(read(0, -1, &got, &want));
    EXPECT_EQ(wdxG.error, 0u) << c.writer;
    EXPECT_EQ(first_diff(got, want, want.size()), want.size()) << c.writer;
    wdxG.error = 0;
  }
}

// Sector 3 is never rewritten (the update order holds sectors 0 to 2): its
// writer stands at position 3, past the order count, and its old data are
// read from the flash as they stand.
TEST_F(OldRanges, ASectorOutsideTheUpdateOrderIsReadInPlace) {
  wdxG.sectorMap->orderCount = 3;
  pieces({{uEnd_ - 150, 100, start(4) - (uEnd_ - 150)}}, 3);
  std::vector<uint8_t> got, want;
  EXPECT_TRUE(read(0, -1, &got, &want));
  EXPECT_EQ(wdxG.error, 0u);
  EXPECT_EQ(first_diff(got, want, want.size()), want.size());
}

// The chunk at 101 starts its uncompressed data at 104: positions 0 to 2
// are the pad and read as 0xFF, the raw bytes follow from offset 0.
class OldRangesPadded : public OldRanges {
 protected:
  OldRangesPadded() : OldRanges(101) {}
};

TEST_F(OldRangesPadded, ThePadInFrontOfTheFirstChunkReadsAsFF) {
  ASSERT_EQ(chunks()[0].uncompOffset, 104u);
  pieces({{0, 10, 200}}, 0);
  std::vector<uint8_t> got, want;
  EXPECT_TRUE(read(0, -1, &got, &want));
  EXPECT_EQ(wdxG.error, 0u);
  EXPECT_EQ(got[10], 0xFF);
  EXPECT_EQ(got[13], g_image[0]);
  EXPECT_EQ(first_diff(got, want, want.size()), want.size());
}

TEST_F(OldRanges, ABlockWhoseStartIsGoneNeedsTheSectorsState) {
  pieces({{start(2) + 8, 10, 200}}, 2);
  // Sectors 0 and 1 written (ResumePoint 4) without sector 2's state: the
  // decoding would read new bytes as old ones, so it is refused.
  std::vector<uint8_t> keep(g_image.begin(), g_image.begin() + 2 * kSector);
  std::fill(g_image.begin(), g_image.begin() + 2 * kSector, 0x55);
  std::vector<uint8_t> got, want;
  EXPECT_FALSE(read(4, -1, &got, &want));
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
  wdxG.error = 0;
  // With the state made while the image stood whole, the rest of the block
  // is decoded from sector 2 on; also from a whole copy of sector 2 in a
  // backup buffer with the image's sector 2 gone too.
  std::copy(keep.begin(), keep.end(), g_image.begin());
  uint8_t* state = nullptr;
  make(2, -1, &state);
  ASSERT_NE(state, nullptr);
  std::fill(g_image.begin(), g_image.begin() + 2 * kSector, 0x55);
  EXPECT_TRUE(read(4, -1, &got, &want));
  EXPECT_EQ(wdxG.error, 0u);
  EXPECT_EQ(first_diff(got, want, want.size()), want.size());
  g_backup.assign(g_image.begin() + 2 * kSector, g_image.begin() + 3 * kSector);
  std::fill(g_image.begin() + 2 * kSector, g_image.begin() + 3 * kSector, 0x66);
  EXPECT_TRUE(read(6, 0, &got, &want));
  EXPECT_EQ(wdxG.error, 0u);
  EXPECT_EQ(first_diff(got, want, want.size()), want.size());
}

TEST_F(OldRanges, AppendModeWritesThePiecesBackToBack) {
  pieces({{start(1) + 300, 40, 20}, {start(1) + 4, 700, 100}}, 1);
  std::vector<uint8_t> got(200, 0xAA);
  uint8_t* end = comp_read_old_range(recs_, 0, 0xFFFFFFFF, got.data(), -1, 0, &d_);
  ASSERT_EQ(wdxG.error, 0u);
  EXPECT_EQ(end, got.data() + 120);
  std::vector<uint8_t> want(old_.begin() + start(1) + 300, old_.begin() + start(1) + 320);
  want.insert(want.end(), old_.begin() + start(1) + 4, old_.begin() + start(1) + 104);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 120), want);
  // A range outside the record writes nothing.
  EXPECT_EQ(comp_read_old_range(recs_, 0, 40, got.data(), -1, 0, &d_), got.data());
}

TEST_F(OldRanges, GatherTakesEachRecordFromWhereItsDataStand) {
  // New sector 0 reuses: R1 (P0, P1) saved back to back in buffer 1 at 16;
  // R2 (P2) from old sector 2, copied whole into buffer 0; R3 (P3) from old
  // sector 3, still in the image. Positions 0 to 2 are written (ResumePoint
  // 6), so old sectors 0 to 2 are gone.
  const std::vector<CopyPiece> p = {{start(1) + 10, 0, 100},
                                    {start(1) + 200, 150, 50},
                                    {start(2) + 20, 200, 80},
                                    {start(3) + 5, 300, 60}};
  pieces(p, 0);
  uint8_t* state = nullptr;
  make(3, -1, &state);
  ASSERT_NE(state, nullptr);
  PieceRecord* recs = image_test::alloc<PieceRecord>(5 * sizeof(PieceRecord));
  recs[0] = {0, 0, 0, KEEP_NONE, 0};
  recs[1] = {0, 1, 3, 512 + 16, 0};
  recs[2] = {2, 2, 3, KEEP_WHOLE_SECTOR - 0, 0};
  recs[3] = {3, 3, 3, KEEP_NONE, 0};
  recs[4] = {4, 0, 0, KEEP_NONE, 0};
  PieceRecords = recs;
  DepEntry* deps = image_test::alloc<DepEntry>(3 * sizeof(DepEntry));
  deps[0].recordStart = 1;
  deps[1].recordStart = 4;
  wdxG.sectorMap->deps = ram_addr(deps);
  wdxG.numBuffers = wdxG.ramSlots = 2;
  RamCopyArea = image_test::alloc<uint8_t>(2 * kSector);
  std::copy(g_image.begin() + 2 * kSector, g_image.begin() + 3 * kSector, RamCopyArea);
  // The buffer as written to flash (comp_make_sector reads it there).
  g_backup.assign(g_image.begin() + 2 * kSector, g_image.begin() + 3 * kSector);
  std::copy(old_.begin() + p[0].oldOffset, old_.begin() + p[0].oldOffset + 100, RamCopyArea + 512 + 16);
  std::copy(old_.begin() + p[1].oldOffset, old_.begin() + p[1].oldOffset + 50, RamCopyArea + 512 + 116);
  std::fill(g_image.begin(), g_image.begin() + 3 * kSector, 0x55);
  wdxG.resumePoint = 6;
  std::vector<uint8_t> want(400, 0xAA);
  for (const CopyPiece& c : p)
    std::copy(old_.begin() + c.oldOffset, old_.begin() + c.oldOffset + c.length, want.begin() + c.newOffset);
  std::vector<uint8_t> got(400, 0xAA);
  EXPECT_EQ(comp_gather_old(0, 400, got.data(), 0, &d_), 0u);
  // Only the pieces' places are defined (the gap between P0 and P1 may
  // hold what the one read of R1 left there).
  for (const CopyPiece& c : p)
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + c.newOffset, got.begin() + c.newOffset + c.length),
              std::vector<uint8_t>(want.begin() + c.newOffset, want.begin() + c.newOffset + c.length))
        << c.newOffset;
  EXPECT_EQ(got[380], 0xAA);
  // A part from the middle of R1 to the middle of R2, at dest - from.
  got.assign(400, 0xAA);
  EXPECT_EQ(comp_gather_old(120, 260, got.data(), 0, &d_), 0u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 140),
            std::vector<uint8_t>(want.begin() + 120, want.begin() + 260));
  EXPECT_EQ(got[140], 0xAA);
  RamCopyArea = nullptr;
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_written;  // backup writes
EngineError write_backup(uint32_t b, uint8_t* data, uint32_t size) {
  g_written.push_back({b, std::vector<uint8_t>(data, data + size)});
  return 0;
}

TEST_F(OldRanges, BackupBuffersHoldWholeSectorsRunsAndStates) {
  // Buffer 0: a whole copy of sector 0 at position 0, then one run of new
  // sector 2 (old data of sector 1) at offset 16 from position 1. Buffer 1
  // (the last): one state area over every position.
  pieces({{start(1) + 10, 0, 100}}, 1);
  PieceRecord* recs = image_test::alloc<PieceRecord>(3 * sizeof(PieceRecord));
  recs[0] = {0, 0, 0, KEEP_NONE, 0};
  recs[1] = {0, 1, 2, 16, 0};
  recs[2] = {1, 0, 0, KEEP_NONE, 0};
  PieceRecords = recs;
  DepEntry* deps = image_test::alloc<DepEntry>(7 * sizeof(DepEntry));
  for (uint32_t s = 0; s < 7; s++) deps[s].recordStart = s <= 2 ? 1 : 2;
  wdxG.sectorMap->deps = ram_addr(deps);
  SlotRecord* lists = image_test::alloc<SlotRecord>(5 * sizeof(SlotRecord));
  lists[0] = {0, 0, 0, 0, KEEP_WHOLE_SECTOR};
  lists[1] = {1, 0, 1, 0, 116};
  lists[2] = {5, 0, 0, 0, 0};
  lists[3] = {0, 0, 0xFFFF, 0, 0};
  lists[4] = {5, 0, 0, 0, 0};
  wdxG.slotCursors = image_test::alloc<uint32_t>(2 * 4);
  wdxG.slotCursors[0] = ram_addr(lists);
  wdxG.slotCursors[1] = ram_addr(lists + 3);
  wdxG.numBuffers = wdxG.ramSlots = 2;
  RamCopyArea = image_test::alloc<uint8_t>(2 * kSector);
  uint16_t* rank = image_test::alloc<uint16_t>(2 * 6);
  for (uint16_t k = 0; k < 6; k++) rank[k] = static_cast<uint16_t>(2 * k);
  wdxG.orderRank2 = rank;
  uint32_t* sigs = image_test::alloc<uint32_t>(2 * 4 * 5);
  for (uint32_t k = 0; k < 5; k++) sigs[5 + k] = 1;  // every sector changes
  wdxG.oldSigs = sigs;
  wdxG.newSigs = sigs + 5;
  comp_old_desc = d_;
  comp_new_desc = CompImageDesc{};
  g_written.clear();
  wdxG.callbacks.writeBackup = write_backup;
  wdxG.resumePoint = 0;
  // Sector 3's state is known already and small (L 1, W 3); those of
  // sectors 1 and 2 are made here and do not fit 512 bytes.
  const uint8_t small[] = {1, 0, 0, 3, 0, 7, 8, 9};
  uint8_t* at2 = ram_ptr(comp_old_desc.storeCursor);
  std::memcpy(at2, small, sizeof small);
  comp_pending(&comp_old_desc)[3] = comp_old_desc.storeCursor;
  comp_old_desc.storeCursor += sizeof small;

  // Sector 1 is read at position 2, after sector 0 goes at position 0, and
  // its state does not fit: no later record can take it, so position 0 is
  // refused before any backup write.
  EXPECT_EQ(comp_write_backup(0), ENGINE_ERR_CORRUPT_DATA);
  EXPECT_TRUE(g_written.empty());
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[1], 1u);
  // Read no later than position 0, the state is not owed.
  wdxG.error = 0;
  recs[1].reader = 0;
  comp_state_flags(&comp_old_desc)[3] = 1;
  wdxG.slotCursors[0] = ram_addr(lists);
  wdxG.slotCursors[1] = ram_addr(lists + 3);
  lists[3].used = 0;
  ASSERT_EQ(comp_write_backup(0), 0u);
  ASSERT_EQ(g_written.size(), 2u);
  EXPECT_EQ(g_written[0].first, 0u);
  EXPECT_EQ(g_written[0].second, std::vector<uint8_t>(g_image.begin(), g_image.begin() + kSector));
  // The state area: the states of sectors 1 to 3 that fit, each as u16
  // sector + PendingState, then 0xFFFF; a state that does not fit keeps its
  // flag for a later buffer.
  EXPECT_EQ(g_written[1].first, 1u);
  const std::vector<uint8_t> area = {3, 0, 1, 0, 0, 3, 0, 7, 8, 9, 0xFF, 0xFF};
  EXPECT_EQ(g_written[1].second, area);
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[1], 1u);
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[2], 1u);
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[3], 0u);
  // On a resume the states no record reads any more (sectors 2 and 3) are
  // neither made nor stored: their blocks' starts may be gone.
  wdxG.resumePoint = 2;
  comp_state_flags(&comp_old_desc)[2] = comp_state_flags(&comp_old_desc)[3] = 1;
  wdxG.slotCursors[0] = ram_addr(lists);
  wdxG.slotCursors[1] = ram_addr(lists + 3);
  lists[3].used = 0;
  g_written.clear();
  ASSERT_EQ(comp_write_backup(0), 0u);
  ASSERT_EQ(g_written.size(), 2u);
  EXPECT_EQ(g_written[1].second, std::vector<uint8_t>({0xFF, 0xFF}));
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[1], 1u);
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[2], 0u);
  EXPECT_EQ(comp_state_flags(&comp_old_desc)[3], 0u);
  wdxG.resumePoint = 0;

  // Position 1: buffer 0's run at its keep position, 0xFF around it.
  g_written.clear();
  ASSERT_EQ(comp_write_backup(1), 0u);
  ASSERT_EQ(g_written.size(), 1u);
  std::vector<uint8_t> want(16, 0xFF);
  want.insert(want.end(), old_.begin() + start(1) + 10, old_.begin() + start(1) + 110);
  EXPECT_EQ(g_written[0].second, want);

  // Two pieces with new positions between them (literal bytes there): kept
  // back to back, the gap takes no room.
  CopyPiece* two = image_test::alloc<CopyPiece>(2 * sizeof(CopyPiece));
  two[0] = {start(1) + 10, 0, 100};
  two[1] = {start(1) + 300, 130, 40};
  wdxG.sectorMap->pieces = ram_addr(two);
  wdxG.sectorMap->pieceCount = 2;
  recs[2].piece = 2;
  lists[1].used = 156;
  wdxG.slotCursors[0] = ram_addr(lists);
  g_written.clear();
  ASSERT_EQ(comp_write_backup(1), 0u);
  ASSERT_EQ(g_written.size(), 1u);
  want.insert(want.end(), old_.begin() + start(1) + 300, old_.begin() + start(1) + 340);
  EXPECT_EQ(g_written[0].second, want);

  // A run that passes its buffer is an error, and nothing is written.
  recs[1].keep = kSector - 50;
  lists[1].used = kSector;
  wdxG.slotCursors[0] = ram_addr(lists);
  g_written.clear();
  EXPECT_EQ(comp_write_backup(1), ENGINE_ERR_CORRUPT_DATA);
  EXPECT_TRUE(g_written.empty());
  RamCopyArea = nullptr;
}

TEST_F(OldRanges, AStateThatFitsNoStateAreaIsRefusedBeforeTheFirstWrite) {
  // Old sector 2 (inside the block begun in sector 0) is reused at
  // position 3; one buffer is a state area over every position.
  pieces({{start(2) + 8, 0, 100}}, 2);
  PieceRecord* recs = image_test::alloc<PieceRecord>(3 * sizeof(PieceRecord));
  recs[0] = {0, 0, 0, KEEP_NONE, 0};
  recs[1] = {0, 2, 3, KEEP_NONE, 0};
  recs[2] = {1, 0, 0, KEEP_NONE, 0};
  PieceRecords = recs;
  SlotRecord* lists = image_test::alloc<SlotRecord>(2 * sizeof(SlotRecord));
  lists[0] = {0, 0, 0xFFFF, 0, 0};
  lists[1] = {5, 0, 0, 0, 0};
  wdxG.slotLists = image_test::alloc<uint32_t>(4);
  wdxG.slotLists[0] = ram_addr(lists);
  uint16_t* rank = image_test::alloc<uint16_t>(2 * 6);
  for (uint16_t k = 0; k < 6; k++) rank[k] = static_cast<uint16_t>(2 * k);
  rank[2] = 2 * 3;
  wdxG.orderRank2 = rank;
  comp_old_desc = d_;
  wdxG.resumePoint = 0;
  const uint8_t small[] = {1, 0, 0, 3, 0, 7, 8, 9};
  auto known_state = [&](uint32_t t) {
    std::memcpy(ram_ptr(comp_old_desc.storeCursor), small, sizeof small);
    comp_pending(&comp_old_desc)[t] = comp_old_desc.storeCursor;
    comp_old_desc.storeCursor += sizeof small;
  };
  struct Case {
    const char* what;
    bool known;      // sector 2's state is small and known
    bool readyMade;  // ... and came with the delta
    EngineError want;
  };
  const Case cases[] = {
      // Sector 2's state, made from the intact image, is larger than the
      // buffer: a cut behind the write of sector 1 could not go on.
      {"too large for the state area", false, false, ENGINE_ERR_CORRUPT_DATA},
      // It fits, but only the backup of position 1 takes it, while sector
      // 0 (the block's start) is gone from position 0 on and the block is
      // regenerated whole: a resume at position 0 could not read sector 2.
      {"saved behind the block start's write", true, false, ENGINE_ERR_CORRUPT_DATA},
      {"ready-made", true, true, 0},
  };
  const uint32_t store = comp_old_desc.storeCursor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    comp_old_desc.storeCursor = store;
    comp_window_forget();
    for (uint32_t t = 1; t < 3; t++) {
      comp_state_flags(&comp_old_desc)[t] = 1;
      comp_pending(&comp_old_desc)[t] = 0;
    }
    // Sector 3 (not reused) comes with the delta.
    known_state(3);
    comp_state_flags(&comp_old_desc)[3] = 0;
    if (c.known) known_state(2);
    if (c.readyMade) comp_state_flags(&comp_old_desc)[2] = 0;
    wdxG.error = 0;
    EXPECT_EQ(comp_check_state_plan(&comp_old_desc), c.want);
    // The check leaves the flags as the backups will need them.
    EXPECT_EQ(comp_state_flags(&comp_old_desc)[2], c.readyMade ? 0u : 1u);
  }
  wdxG.error = 0;
}

}  // namespace

namespace {

// A cramfs inode: mode, size, name length (4-byte units), data offset.
void put_inode(std::vector<uint8_t>& img, uint32_t at, uint32_t mode, uint32_t size, uint32_t namelen,
               uint32_t offset) {
  put_le16(img.data() + at, static_cast<uint16_t>(mode));
  put_le32(img.data() + at + 4, size);
  put_le32(img.data() + at + 8, namelen | (offset / 4) << 6);
}

TEST_F(CompTables, CramfsOffsetMapNormalisesDataOffsets) {
  // A symlink (inode 76, pointer table at 300) before a 5000-byte file
  // (inode 92, table at 200), an empty file and the root directory; the
  // file's chunk has two blocks, the symlink's one.
  std::vector<uint8_t> img(512, 0);
  put_le32(img.data() + 44, 4);
  put_inode(img, 64, 0x41ED, 0, 0, 0);
  put_inode(img, 76, 0xA1FF, 3, 1, 300);
  put_inode(img, 92, 0x81A4, 5000, 1, 200);
  put_inode(img, 108, 0x81A4, 0, 2, 0);
  Bytes t;
  t.u16(2).u32(4096).chunk(6, 208, 5000, 90).chunk(6, 6, 3, 11).esc16(60).varint(3).u32(0);
  open(t.b);
  ASSERT_EQ(read(512), 0u);
  ASSERT_EQ(chunks()[1].uncompOffset, 5216u);
  ASSERT_EQ(cramfs_build_offset_map(img.data(), 512, &d_), 0u);
  EXPECT_EQ(d_.gzipHeaderLength, 128u);
  const uint8_t* m = ram_ptr(d_.gzipHeader);
  const uint32_t want[] = {76, (5212 + 12 * 2) / 4, 92, 200 / 4, 0, 0};
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(get_le32(m + 4 * i), want[i]) << i;

  // Inode counts and names that run past the image are refused.
  put_le32(img.data() + 44, 1000);
  EXPECT_EQ(cramfs_build_offset_map(img.data(), 512, &d_), ENGINE_ERR_CORRUPT_DATA);
  put_le32(img.data() + 44, 4);
  put_inode(img, 108, 0x81A4, 0, 63, 0);
  EXPECT_EQ(cramfs_build_offset_map(img.data(), 200, &d_), ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace

namespace {

TEST_F(CompTables, SectorBoundariesFollowTheWriteOrder) {
  // One chunk at 100 of five 1000-byte blocks, each 300 bytes compressed:
  // block k covers [100 + 300k, 400 + 300k) and [100 + 1000k, 1100 + 1000k).
  Bytes t;
  t.u16(1).u32(1000).chunk(6, 100, 5000, 1500).esc16(300).esc16(300).esc16(300).esc16(300).varint(5).u32(0);
  open(t.b, 512);
  ASSERT_EQ(comp_read_chunk_table(&comp_new_desc, 2048, &wdxG.streams[0], 1), 0u);
  comp_new_desc.isOld = 0;
  SectorRecord* rec = image_test::alloc<SectorRecord>(5 * sizeof(SectorRecord));
  const uint32_t starts[] = {0, 1500, 3400, 4300, 5100};
  for (uint32_t i = 0; i < 5; i++) rec[i].w[3] = starts[i];
  wdxG.sectorRecords = rec;
  uint16_t* ord = image_test::alloc<uint16_t>(12);
  const uint16_t pos[] = {0xFFFF, 2, 3, 0, 1};
  std::memcpy(ord, pos, sizeof pos);
  wdxG.orderOfSector = ord + 1;
  wdxG.compType = 6;
  struct Case {
    uint32_t sector, mode, want;
  };
  const Case cases[] = {
      {0, 0, 0},    {0, 1, 0},     // before the chunk
      {1, 1, 2100}, {1, 0, 2100},  // written after sector 0: its block's end
      {2, 1, 3100}, {2, 0, 3100},  // written first: its block's start
      {3, 1, 5100}, {3, 0, 4300},  // block end at the next start: not taken
  };
  for (const Case& c : cases)
    EXPECT_EQ(comp_sector_boundary(&comp_new_desc, c.sector, c.mode), c.want) << c.sector << " " << c.mode;
  EXPECT_EQ(comp_sector_start_new(1), 2100u);
  EXPECT_EQ(comp_extra_slots(), 5u + 2);
  wdxG.compType = 0;
  EXPECT_EQ(comp_sector_start_new(1), 0x7FFFFFFFu);
  EXPECT_EQ(comp_extra_slots(), 0u);
  // A position of block 2 whose compressed start lies behind p belongs to
  // block 1.
  uint32_t b = 0;
  EXPECT_EQ(comp_block_of(comp_chunks(&comp_new_desc), 2150, 512, 1000, &b), 1050u);
  EXPECT_EQ(b, 1u);
}

}  // namespace

namespace {

// Streams 2 and 3 of a compressed section, raw, behind empty streams 0, 1.
void open_map_streams(const std::vector<uint8_t>& s2, const std::vector<uint8_t>& s3, std::vector<uint8_t>& head) {
  image_test::reset_engine_ram();
  wdxG.callbacks.readDelta = image_test::read_delta;
  wdxG.sectorSz = 512;
  wdxG.oldSize = wdxG.newSize = 3 * 512;
  wdxG.numBuffers = 1;
  wdxG.compType = 6;
  comp_new_desc = {};
  g_delta = s2;
  g_delta.insert(g_delta.end(), s3.begin(), s3.end());
  head.assign(1 + 4 * 6, 0);
  put_le32(head.data() + 1 + 8, static_cast<uint32_t>(s2.size()));
  put_le32(head.data() + 1 + 12, static_cast<uint32_t>(s3.size()));
  wdxG.streamHead = head.data();
  wdxG.deltaOffset = 0;
  ASSERT_EQ(stream_section_open(), 0u);
}

TEST(CompSectorMap, UncompressedSizesAndOrderRanks) {
  Bytes s2;
  s2.u32(1).u32(1).u16(4);
  Bytes s3;
  s3.u16(2).u16(0).u16(0xFFFF);        // order 2, 0 (K = 2)
  s3.varint(2).u16(1);                 // buffer 0: one period, no whole-sector records
  s3.u32(11).u32(12).u32(13);          // old signatures
  s3.u32(21).u32(22).u32(23);          // new signatures
  s3.u32(1000).u32(2000).u32(500);     // old sizes
  s3.u32(1200).u32(1800).u32(700);     // new sizes
  std::vector<uint8_t> head;
  open_map_streams(s2.b, s3.b, head);
  SectorMapDesc* d = image_test::alloc<SectorMapDesc>(sizeof(SectorMapDesc));
  wdxG.sectorMap = d;
  read_sector_map(d, false);
  ASSERT_EQ(wdxG.error, 0u);
  EXPECT_EQ(d->orderCount, 2u);
  const uint32_t* st = ram_ptr<uint32_t>(d->oldStarts);
  EXPECT_EQ(std::vector<uint32_t>(st, st + 5), (std::vector<uint32_t>{0, 1000, 3000, 3500, 0x7FFFFFFF}));
  EXPECT_EQ(d->oldTotal, 3500u);
  EXPECT_EQ(d->newTotal, 3700u);
  EXPECT_EQ(d->largestPlus4, 2004u);
  const uint32_t w3[] = {0, 1200, 3000, 3700, 3700};
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(wdxG.sectorRecords[i].w[3], w3[i]) << i;
  EXPECT_EQ(std::vector<uint16_t>(wdxG.orderRank2, wdxG.orderRank2 + 4), (std::vector<uint16_t>{2, 4, 0, 0xFFFF}));
  EXPECT_EQ(wdxG.newSigs[2], 23u);

  // Sizes whose sum reaches 2^31 are refused.
  Bytes bad = s3;
  bad.b.resize(bad.b.size() - 12);
  bad.u32(0x40000000).u32(0x3FFFFFFF).u32(1);
  open_map_streams(s2.b, bad.b, head);
  d = image_test::alloc<SectorMapDesc>(sizeof(SectorMapDesc));
  wdxG.sectorMap = d;
  read_sector_map(d, false);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace

namespace {

TEST(CompBinding, SectionContextsGetBothDescriptorsAndTheirLinks) {
  image_test::reset_engine_ram();
  const CompDescBinding b = comp_desc_binding();
  ASSERT_EQ(b.oldDesc, &comp_old_desc);
  ASSERT_EQ(b.newDesc, &comp_new_desc);
  EXPECT_EQ(b.size, 64u);
  ASSERT_NE(b.relink, nullptr);
  // Saved copies in engine RAM point at each other and at their wdxG copy.
  CompImageDesc* o = image_test::alloc<CompImageDesc>(sizeof(CompImageDesc));
  CompImageDesc* n = image_test::alloc<CompImageDesc>(sizeof(CompImageDesc));
  ImageUpdateState* w = image_test::alloc<ImageUpdateState>(sizeof(ImageUpdateState));
  b.relink(o, n, w);
  EXPECT_EQ(ram_ptr<CompImageDesc>(n->other), o);
  EXPECT_EQ(ram_ptr<CompImageDesc>(o->other), n);
  EXPECT_EQ(ram_ptr<ImageUpdateState>(o->coreState), w);
  EXPECT_EQ(ram_ptr<ImageUpdateState>(n->coreState), w);
  // The live globals too.
  b.relink(&comp_old_desc, &comp_new_desc, &wdxG);
  EXPECT_EQ(ram_ptr<CompImageDesc>(comp_new_desc.other), &comp_old_desc);
  EXPECT_EQ(ram_ptr<ImageUpdateState>(comp_old_desc.coreState), &wdxG);
  for (uint32_t type = 0; type < 16; type++)
    EXPECT_EQ(comp_type_supported(type), ((0x485Bu >> type) & 1) != 0) << type;
}


// New-stream ranges read back from flash over the fixture's image (here
// standing for the new image: its stream, starts and states are N's).
class ReadRange : public OldRanges {
 protected:
  void SetUp() override {
    OldRanges::SetUp();
    if (HasFailure()) return;
    wdxG.compWorkSize = 0x8000;
    BlockCacheSpare = image_test::alloc<uint8_t>(kSector + 48);
  }
  // Reads [from, to) into a buffer with guard bytes behind it; true when
  // the reader answered 0 and left the guard intact.
  bool range(uint32_t P, uint32_t from, uint32_t to, bool decoded, std::vector<uint8_t>* got) {
    got->assign(to - from + 16, 0xAA);
    const CompChunk* c = &chunks()[0];
    const EngineError r = comp_read_range(&d_, P, from, to, c, decoded ? entries() : nullptr, got->data());
    const bool guard = std::all_of(got->end() - 16, got->end(), [](uint8_t v) { return v == 0xAA; });
    got->resize(to - from);
    return r == 0 && guard;
  }
  std::vector<uint8_t> text_at(uint32_t from, uint32_t to) {
    const uint32_t u0 = chunks()[0].uncompOffset;
    return std::vector<uint8_t>(text_.begin() + (from - u0), text_.begin() + (to - u0));
  }
};

TEST_F(ReadRange, PartsEndWhereTheWrittenStateChangesAndSpanAtMostTwoWrittenSectors) {
  const uint32_t S = kSector;
  struct Case {
    uint32_t rp, P, to;
    CompRangePart want;
  };
  const uint32_t s1 = start(1), s2 = start(2), s3 = start(3), RUNS = 0xFFFFFFFF;
  const Case cases[] = {
      {0x7FFFFFFF, 0, uEnd_, {uEnd_, RUNS, 1, 0}},
      {10, 0, uEnd_, {s2, 2 * S, 1, 2}},          // two written sectors, then a state for the third
      {10, 2 * S, uEnd_, {uEnd_, RUNS, 1, 0}},    // the range ends before sector 4
      {4, 0, uEnd_, {s2, 2 * S, 1, 2}},           // written 0 and 1, then unwritten
      {2, 0, uEnd_, {s1, S, 1, 0}},               // only sector 0 written
      {2, S, uEnd_, {uEnd_, RUNS, 0, 0}},         // unwritten sectors run on
      {0, 0, s2, {s2, 2 * S, 0, 0}},              // the range ends at a sector start
      {6, S, uEnd_, {s3, 3 * S, 1, 3}},           // written 1 and 2, 3 not yet
      {0, 0, s1 - 10, {s1 - 10, RUNS, 0, 0}},     // inside one sector
  };
  for (const Case& k : cases) {
    wdxG.resumePoint = k.rp;
    const CompRangePart p = comp_range_part(&d_, k.P, k.to);
    EXPECT_EQ(p.end, k.want.end) << k.rp << " " << k.P;
    EXPECT_EQ(p.compEnd, k.want.compEnd) << k.rp << " " << k.P;
    EXPECT_EQ(p.written, k.want.written) << k.rp << " " << k.P;
    EXPECT_EQ(p.record, k.want.record) << k.rp << " " << k.P;
  }
}

TEST_F(ReadRange, FlashReadableDirectlyRawOrDecoded) {
  wdxG.resumePoint = 0x7FFFFFFF;
  const CompChunk& c = chunks()[0];
  std::vector<uint8_t> got;
  // Raw bytes in front of the chunk.
  wdxG.decompressorFlag = 1;
  ASSERT_TRUE(range(10, 10, 90, false, &got));
  EXPECT_EQ(got, std::vector<uint8_t>(g_image.begin() + 10, g_image.begin() + 90));
  EXPECT_EQ(wdxG.decompressorFlag, 0u);
  // The whole block, and its first part only (nothing past the room).
  ASSERT_TRUE(range(c.compOffset, c.uncompOffset, uEnd_, true, &got));
  EXPECT_EQ(got, text_);
  ASSERT_TRUE(range(c.compOffset, c.uncompOffset, c.uncompOffset + 3001, true, &got));
  EXPECT_EQ(got, text_at(c.uncompOffset, c.uncompOffset + 3001));
  EXPECT_EQ(wdxG.error, 0u);
}

TEST_F(ReadRange, WrittenSectorsAreReadTwoAtATimeThroughTheStateTheyRecord) {
  wdxG.resumePoint = 10;  // every sector written
  const CompChunk& c = chunks()[0];
  ASSERT_EQ(pending(2), 0u);
  std::vector<uint8_t> got;
  ASSERT_TRUE(range(c.compOffset, c.uncompOffset, uEnd_, true, &got)) << std::hex << wdxG.error;
  EXPECT_EQ(first_diff(got, text_, text_.size()), text_.size());
  // The first part stopped at sector 2 and recorded its state there; the
  // second part resumed from it in the middle of the block.
  ASSERT_NE(pending(2), 0u);
  const uint8_t* st = ram_ptr(pending(2));
  const uint32_t size = pending_state_size(st, 0xFFFF);
  ASSERT_GT(size, 8u);
  EXPECT_EQ(d_.storeCursor, pending(2) + size);
  const uint32_t produced = zlib_produced(z_, 2 * kSector - chunkAt_, static_cast<uint32_t>(text_.size()));
  EXPECT_EQ(st[1 + get_le16(st)], produced & 3);

  // With that state a read that begins at sector 2 needs nothing in front.
  std::fill(g_image.begin(), g_image.begin() + 2 * kSector, 0x55);
  ASSERT_TRUE(range(2 * kSector, start(2), uEnd_, true, &got)) << std::hex << wdxG.error;
  EXPECT_EQ(got, text_at(start(2), uEnd_));
  // A window that does not hold the history in front of sector 2: refused
  // rather than decoded against the wrong bytes.
  d_.window = ram_addr(image_test::alloc<uint8_t>(0x8000));
  EXPECT_FALSE(range(2 * kSector, start(2), uEnd_, true, &got));
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

TEST_F(ReadRange, AResumeInsideABlockWithoutItsStateIsRefused) {
  wdxG.resumePoint = 10;
  std::vector<uint8_t> got;
  EXPECT_FALSE(range(3 * kSector, start(3), uEnd_, true, &got));
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
  // A block that decodes short of its length: refused, not taken as data.
  wdxG.error = 0;
  wdxG.resumePoint = 0x7FFFFFFF;
  const CompChunk& c = chunks()[0];
  g_image[c.compOffset + c.compSize - 6] ^= 0x40;
  EXPECT_FALSE(range(c.compOffset, c.uncompOffset, uEnd_, true, &got));
  EXPECT_NE(wdxG.error, 0u);
}


TEST_F(PendingStates, ARecompressedBlockMustHaveItsRecordedLength) {
  CompChunk& c = chunks()[0];  // its block count comes from the record behind it
  const uint8_t blob[] = {1, 9};  // zlib stream, level 9
  codec_select_flavour(blob, sizeof blob);
  std::vector<uint8_t> out(z_.size() + 64, 0xAA);
  const uint32_t L = static_cast<uint32_t>(text_.size());
  uint32_t produced = 0;
  // At the level the stream was made with: the image's bytes exactly.
  c.type = 6 | 9 << 5;
  ASSERT_EQ(comp_recompress_block(&c, 0, c.compOffset, text_.data(), L, out.data(), out.size(), &produced), 0u);
  ASSERT_EQ(produced, z_.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + produced), z_);
  // Another level gives other bytes: refused, not taken as the block.
  c.type = 6 | 1 << 5;
  EXPECT_EQ(comp_recompress_block(&c, 0, c.compOffset, text_.data(), L, out.data(), out.size(), &produced),
            ENGINE_ERR_CORRUPT_DATA);
  EXPECT_EQ(produced, 0u);
  wdxG.error = 0;
  // A recorded length beyond the room, or ending before p.
  c.type = 6 | 9 << 5;
  EXPECT_EQ(comp_recompress_block(&c, 0, c.compOffset, text_.data(), L, out.data(), 100, &produced),
            ENGINE_ERR_CORRUPT_DATA);
  wdxG.error = 0;
  EXPECT_EQ(comp_recompress_block(&c, 0, c.compOffset + c.compSize + 1, text_.data(), L, out.data(), out.size(),
                                  &produced),
            ENGINE_ERR_CORRUPT_DATA);
  wdxG.error = 0;
  // A raw deflate stream (no wrapper) that fills its recorded length
  // exactly is closed too.
  std::vector<uint8_t> raw(compressBound(L));
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = const_cast<uint8_t*>(text_.data());
  zs.avail_in = L;
  zs.next_out = raw.data();
  zs.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(zs.total_out);
  deflateEnd(&zs);
  const uint8_t rawBlob[] = {0, 9};
  codec_select_flavour(rawBlob, sizeof rawBlob);
  const uint32_t keptEnd = entries()[0];
  entries()[0] = c.compOffset + static_cast<uint32_t>(raw.size());
  ASSERT_EQ(comp_recompress_block(&c, 0, c.compOffset, text_.data(), L, out.data(), out.size(), &produced), 0u)
      << std::hex << wdxG.error;
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + produced), raw);
  entries()[0] = keptEnd;
  codec_select_flavour(blob, sizeof blob);

  // A stored block is its regenerated bytes, unchanged.
  entries()[0] |= BLOCK_STORED;
  ASSERT_EQ(comp_recompress_block(&c, 0, c.compOffset, text_.data(), L, out.data(), out.size(), &produced), 0u);
  EXPECT_EQ(produced, z_.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + produced),
            std::vector<uint8_t>(text_.begin(), text_.begin() + produced));
}

}  // namespace
