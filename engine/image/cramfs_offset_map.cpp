#include "engine/image/cramfs_offset_map.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "engine/image/comp_tables.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

constexpr uint32_t SUPER_FILES = 44;  // superblock word 11: fsid file count
constexpr uint32_t FIRST_INODE = 64;

struct Pair {
  uint32_t inode;
  uint32_t value;
};

// Heap sort on word `key` (0 inode, 1 value): no recursion, no extra room.
uint32_t key_of(const Pair& p, int key) { return key ? p.value : p.inode; }
void sift(Pair* a, uint32_t i, uint32_t n, int key) {
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= n) return;
    if (c + 1 < n && key_of(a[c + 1], key) > key_of(a[c], key)) c++;
    if (key_of(a[c], key) <= key_of(a[i], key)) return;
    const Pair t = a[i];
    a[i] = a[c];
    a[c] = t;
    i = c;
  }
}
void sort_pairs(Pair* a, uint32_t n, int key) {
  for (uint32_t i = n / 2; i-- > 0;) sift(a, i, n, key);
  for (uint32_t end = n; end-- > 1;) {
    const Pair t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift(a, 0, end, key);
  }
}

}  // namespace

EngineError cramfs_build_offset_map(const uint8_t* image, uint32_t image_len, CompImageDesc* d) {
  const uint64_t base = d->imageBase;
  if (base + FIRST_INODE > image_len) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const uint32_t files = get_le32(image + base + SUPER_FILES);
  // Every inode takes at least 12 bytes: a count beyond that is damage.
  if (files > (image_len - base - FIRST_INODE) / 12) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  // Two walks over the inodes: the first bounds them and sizes the map,
  // which is at least as long as the length it is given with.
  auto walk = [&](Pair* pairs) -> int64_t {
    uint32_t n = 0;
    uint64_t at = base + FIRST_INODE;
    for (uint32_t i = 0; i < files; i++) {
      if (at + 12 > image_len) return -1;
      const uint8_t* ino = image + at;
      const uint32_t mode = get_le16(ino) & 0xF000;
      const uint32_t size = get_le32(ino + 4) & 0xFFFFFF;
      const uint32_t w2 = get_le32(ino + 8);
      if ((mode == 0x8000 && size) || mode == 0xA000) {
        if (pairs) pairs[n] = {static_cast<uint32_t>(at), (w2 >> 6) + static_cast<uint32_t>(base / 4)};
        n++;
      }
      at += 12 + 4 * (w2 & 0x3F);
    }
    if (at > image_len) return -1;
    if (!pairs) return static_cast<int64_t>(at - base);
    return n;
  };
  const int64_t length = walk(nullptr);
  if (length < 0) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const uint64_t room = 8ull * (files + 1) > static_cast<uint64_t>(length) ? 8ull * (files + 1) : length;
  const uint32_t mapAddr = mal_allocate(static_cast<uint32_t>(room));
  if (!mapAddr) return wdxG.error;
  mem_set(ram_ptr(mapAddr), 0, static_cast<uint32_t>(room));
  Pair* pairs = ram_ptr<Pair>(mapAddr);
  const uint32_t n = static_cast<uint32_t>(walk(pairs));
  // A file's data start with its block pointer table, in the raw stretch
  // right in front of its chunk: its normalised position counts from that
  // chunk's uncompressed start, plus 12 for every block before the chunk.
  sort_pairs(pairs, n, 1);
  const CompChunk* c = comp_chunks(d);
  const CompChunk* end = c ? c + d->chunkCount : nullptr;
  for (uint32_t i = 0; i < n && c; i++) {
    const uint32_t p = 4 * pairs[i].value;
    while (c < end && c->compOffset <= p) c++;
    const uint32_t g = (c->blocks - d->blockTable) / 4;
    // Behind the last chunk the sentinel's offsets carry the same shift.
    const uint32_t u = p + (c->uncompOffset - c->compOffset);
    pairs[i].value = (u - static_cast<uint32_t>(base) + 12 * g) / 4;
  }
  sort_pairs(pairs, n, 0);
  pairs[n] = {0, 0};
  uint8_t* bytes = ram_ptr(mapAddr);
  for (uint32_t i = 0; i <= n; i++) {
    const Pair p = pairs[i];
    put_le32(bytes + 8 * i, p.inode);
    put_le32(bytes + 8 * i + 4, p.value);
  }
  d->gzipHeader = mapAddr;
  d->gzipHeaderLength = static_cast<uint32_t>(length);
  return 0;
}
