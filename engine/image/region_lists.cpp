/*
 * Reads the code region lists at the head of a stream into RAM and hands them out as windows of
 * address and count. A list comes either grouped, with bounds coded as distances, or flat, with
 * absolute bounds; whether the first list turned out grouped decides how the second is read, and
 * the third does the same for those after it. The lists have no directory, so they must be read in
 * stream order. Counts are checked against the bytes left and the free RAM before a list is
 * allocated.
 */
#include "engine/image/region_lists.h"

#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

constexpr CodeRegion kHeader{0xFFFFFFFF, 0, 0, 0xFFFFFFFF};
constexpr CodeRegion kClosing{0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF};

// Gives 0 instead of wrapping round when the position has reached or passed the total.
uint64_t bytes_left(const DeltaStream* s) { return s->total > stream_pos(s) ? s->total - stream_pos(s) : 0; }
uint64_t free_ram() { return static_cast<uint64_t>(mal_state.curr_finish - mal_state.curr_start); }

// Room for the header, count records, the closing record and one more.
CodeRegion* allocate_list(uint64_t count) {
  // Computed in 64 bits and compared before the cast, so a huge count cannot shrink into a small
  // allocation.
  const uint64_t size = (count + 3) * sizeof(CodeRegion);
  if (size > free_ram()) {
    image_fail(ENGINE_ERR_NO_MEMORY);
    return nullptr;
  }
  const uint32_t a = mal_allocate(static_cast<uint32_t>(size));
  return a ? ram_ptr<CodeRegion>(a) : nullptr;
}

}  // namespace

EngineError read_region_list(DeltaStream* s, RegionWindow* out) {
  *out = {0, 0};
  const uint32_t G = stream_read_le16(s);
  if (wdxG.error) return wdxG.error;
  // One byte at least per group count, then the mode byte.
  if (static_cast<uint64_t>(G) + 1 > bytes_left(s)) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  // The counts are temporary and come from the far end of the free area, so they can be released
  // while the list taken from the front stays. The extra 4 bytes keep the request above zero when
  // G is 0.
  const uint32_t tmp = mal_allocate_from_end(G * 4 + 4);
  if (!tmp) return wdxG.error;
  uint32_t* counts = ram_ptr<uint32_t>(tmp);
  // G and each count are at most 0xFFFF, so the sum stays below 2^32 and the later cast to 32 bits
  // loses nothing.
  uint64_t total = 0;
  for (uint32_t g = 0; g < G && !wdxG.error; g++) {
    counts[g] = stream_read_varint(s) & 0xFFFF;
    total += counts[g];
  }
  const uint32_t mode = stream_read_u8(s);
  // A record takes two escaped integers at least.
  if (!wdxG.error && 2 * total > bytes_left(s)) image_fail(ENGINE_ERR_CORRUPT_DATA);
  CodeRegion* list = wdxG.error ? nullptr : allocate_list(total);
  if (!list) {
    mal_set_free_finish(tmp + G * 4 + 4);
    return wdxG.error;
  }
  list[0] = kHeader;
  CodeRegion* r = list + 1;
  uint32_t base = 0, value = 0, runLeft = 0;
  for (uint32_t g = 0; g < G && !wdxG.error; g++) {
    // An empty group has no base word in the stream, so reading one here would shift everything
    // after it.
    if (!counts[g]) continue;
    base += stream_read_le32(s);
    uint32_t prevEnd = 0;
    for (uint32_t i = 0; i < counts[g] && !wdxG.error; i++) {
      if (mode == 0) {
        // In mode 0 the values come as runs of value and length, and a run may go on into the next
        // group. Runs (7, 2) and (9, 1) give three records the values 7, 7 and 9. Runs of length 0
        // are passed over, and the base is not added as it is in the other modes.
        while (runLeft == 0 && !wdxG.error) {
          value = stream_read_le32(s);
          runLeft = stream_read_le32(s);
        }
        runLeft--;
      }
      // Each start is a distance from the previous end, beginning at 0 in each group: the integers
      // 5, 3, 2, 4 give the bounds 5 to 8 and 10 to 14.
      const uint32_t start = prevEnd + stream_read_varint(s);
      const uint32_t end = start + stream_read_varint(s);
      if (mode != 0) value = stream_read_le32(s) + base;
      *r++ = {start, end, value, base};
      prevEnd = end;
    }
  }
  *r = kClosing;
  mal_set_free_finish(tmp + G * 4 + 4);
  if (wdxG.error) return wdxG.error;
  *out = {ram_addr(list + 1), static_cast<uint32_t>(total)};
  return 0;
}

EngineError read_region_list_flat(DeltaStream* s, RegionWindow* out) {
  *out = {0, 0};
  const uint32_t n = stream_read_u8(s);
  if (wdxG.error) return wdxG.error;
  // A flat record is three 32-bit words, 12 bytes. Its group base is stored as 0, so
  // region_list_grouped is false for such a list.
  if (12ull * n > bytes_left(s)) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  CodeRegion* list = allocate_list(n);
  if (!list) return wdxG.error;
  list[0] = kHeader;
  for (uint32_t i = 0; i < n && !wdxG.error; i++) {
    const uint32_t start = stream_read_le32(s);
    const uint32_t end = stream_read_le32(s);
    list[i + 1] = {start, end, stream_read_le32(s), 0};
  }
  if (wdxG.error) return wdxG.error;
  *out = {ram_addr(list + 1), n};
  return 0;
}

bool region_list_grouped(const RegionWindow& l) {
  // The count is tested first, so an empty list is not grouped and count - 1 cannot wrap.
  return l.count && ram_ptr<const CodeRegion>(l.list)[l.count - 1].groupBase != 0;
}

EngineError read_region_lists(DeltaStream* s1, CodeRegionLists* out) {
  *out = {};
  if (const EngineError e = read_region_list(s1, &out->list1)) return e;
  const bool grouped = region_list_grouped(out->list1);
  if (const EngineError e = grouped ? read_region_list(s1, &out->list2) : read_region_list_flat(s1, &out->list2))
    return e;
  // Without the flag the last three windows stay empty, as set at the top.
  if (!(wdxG.flags2 & F2_TWO_LISTS)) return 0;
  if (const EngineError e = read_region_list(s1, &out->list3)) return e;
  if (region_list_grouped(out->list3)) {
    if (const EngineError e = read_region_list(s1, &out->list4)) return e;
    // Both windows share the same records; the stream holds no fifth list in this case.
    out->list5 = out->list3;
    return 0;
  }
  if (const EngineError e = read_region_list_flat(s1, &out->list4)) return e;
  return read_region_list_flat(s1, &out->list5);
}
