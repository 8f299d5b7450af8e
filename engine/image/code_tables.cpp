// The CodeRegion lists and fix-up tables at the head of stream 1. Only
// their extent and the FixupKinds matter to a rebuild without fix-ups; the
// bytes are consumed so that stream 1 stands at the first diff byte.
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

constexpr EngineError ENGINE_ERR_NO_FUNCTION = 0x8000002B;

struct ListInfo {
  uint32_t count;
  uint32_t lastBase;
};

// Two-level form: groups of records with a running group base.
ListInfo read_region_list(DeltaStream* s) {
  ListInfo info{0, 0};
  const uint32_t G = stream_read_le16(s);
  // The group counts are needed after the mode byte; keep them in free RAM.
  const uint32_t tmp = mal_allocate_from_end(G * 4);
  if (!tmp) return info;
  uint32_t* counts = ram_ptr<uint32_t>(tmp);
  for (uint32_t g = 0; g < G; g++) counts[g] = stream_read_varint(s) & 0xFFFF;
  const uint32_t mode = stream_read_u8(s);
  uint32_t base = 0, runLeft = 0;
  for (uint32_t g = 0; g < G && !wdxG.error; g++) {
    if (!counts[g]) continue;
    base += stream_read_le32(s);
    for (uint32_t r = 0; r < counts[g] && !wdxG.error; r++) {
      if (mode == 0) {
        while (runLeft == 0 && !wdxG.error) {
          stream_read_le32(s);  // value
          runLeft = stream_read_le32(s);
        }
        runLeft--;
      }
      stream_read_varint(s);  // start
      stream_read_varint(s);  // length
      if (mode != 0) stream_read_le32(s);
      info.count++;
      info.lastBase = base;
    }
  }
  mal_set_free_finish(tmp + G * 4);
  return info;
}

ListInfo read_region_list_flat(DeltaStream* s) {
  const uint32_t n = stream_read_u8(s);
  for (uint32_t i = 0; i < 3 * n && !wdxG.error; i++) stream_read_le32(s);
  return {n, 0};
}

bool two_level(const ListInfo& l) { return l.count && l.lastBase; }

}  // namespace

EngineError read_code_tables(SectorMapDesc* d, DeltaStream* s1) {
  const ListInfo l1 = read_region_list(s1);
  if (two_level(l1)) read_region_list(s1);
  else read_region_list_flat(s1);
  if (wdxG.flags2 & F2_TWO_LISTS) {
    const ListInfo l3 = read_region_list(s1);
    if (two_level(l3)) read_region_list(s1);
    else {
      read_region_list_flat(s1);
      read_region_list_flat(s1);
    }
  }
  const uint32_t L1 = stream_read_le32(s1);
  const uint32_t L2 = stream_read_le32(s1);
  const uint32_t L3 = stream_read_le32(s1);
  if (wdxG.error) return wdxG.error;
  if (L1 + L2 < L1 || L1 + L2 + L3 < L1 + L2) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const uint32_t tmp = mal_allocate_from_end(L1 + L2);
  if (!tmp) return wdxG.error;
  stream_read(s1, ram_ptr(tmp), L1 + L2);
  stream_seek(s1, stream_pos(s1) + L3);
  MemoryStream m{tmp, L1, 0};
  const uint32_t n = L1 ? mem_read_esc16(&m) : 0;
  if (!wdxG.error && n > L2) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const uint8_t* kinds = ram_ptr(tmp) + L1;
  for (uint32_t i = 0; i < n && !wdxG.error; i++) {
    // Kinds 0-3 retarget code references, which this core does not do.
    if (kinds[i] <= 3) wdxG.error = ENGINE_ERR_NO_FUNCTION;
  }
  wdxG.apply->fixupCount = n;
  mal_set_free_finish(tmp + L1 + L2);
  return wdxG.error;
}
