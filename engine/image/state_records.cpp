/*
 * Keeps byte data for later in a flat list that is walked from record to record by the length
 * fields, with no index and no count. Finding a record only marks it consumed; storing fills such
 * gaps first and lengthens the list just for the pieces that fit nowhere. The list must hold its
 * closing id before the first call, since the walks rely on it to stop.
 */
#include "engine/image/state_records.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "engine/image/wdxg.h"

namespace {

int32_t rec_id(const uint8_t* r) { return static_cast<int16_t>(get_le16(r)); }
uint32_t rec_len(const uint8_t* r) { return get_le32(r + 2); }
void put_head(uint8_t* r, int32_t id, uint32_t len) {
  put_le16(r, static_cast<uint16_t>(id));
  put_le32(r + 2, len);
}

struct Piece {
  int32_t id;
  uint32_t offset;  // in the data
  uint32_t length;
};

}  // namespace

uint8_t* state_rec_find(uint8_t* list, int32_t id, uint32_t* length) {
  for (uint8_t* r = list; rec_id(r) != STATE_REC_END; r += STATE_REC_HEAD + rec_len(r)) {
    if (rec_id(r) != id) continue;
    // Only the id changes: the length must stay so that later walks can step over the record, and
    // the data stays readable until a store reuses the room.
    put_le16(r, static_cast<uint16_t>(STATE_REC_CONSUMED));
    if (length) *length = rec_len(r);
    return r + STATE_REC_HEAD;
  }
  return nullptr;
}

uint32_t state_rec_length(const uint8_t* list) {
  const uint8_t* r = list;
  while (rec_id(r) != STATE_REC_END) r += STATE_REC_HEAD + rec_len(r);
  return static_cast<uint32_t>(r - list) + 2;
}

uint32_t state_rec_store(uint8_t* list, int32_t k, const uint8_t* data, uint32_t n, int split) {
  const uint32_t S = wdxG.sectorSz;
  if (n == 0 || S == 0) return 0;
  // The pieces: at most 2 + n / S of them; handled one at a time.
  uint32_t first_len = 0;
  int32_t first_id = k;
  // With S = 4096, k = 5 and n = 10000, the split pieces are id -8 with 1808 bytes, then 5 and 6
  // with 4096 each; n = 8192 gives ids 4 and 5.
  if (split) {
    const uint32_t r = n % S;
    if (r == 0) {
      first_id = k - 1;
      first_len = S;
    } else {
      first_id = -3 - k;
      first_len = r;
    }
  } else {
    first_len = n < S ? n : S;
  }
  auto piece_at = [&](uint32_t i, Piece* p) {
    if (i == 0) {
      *p = {first_id, 0, first_len};
      return first_len <= n;
    }
    const uint64_t off = first_len + static_cast<uint64_t>(i - 1) * S;
    if (off >= n) return false;
    const int32_t base = (split && first_id != k - 1) ? k : first_id + 1;
    const uint32_t len = n - off < S ? static_cast<uint32_t>(n - off) : S;
    *p = {base + static_cast<int32_t>(i - 1), static_cast<uint32_t>(off), len};
    return true;
  };

  uint32_t i = 0;
  Piece p{};
  bool have = piece_at(i, &p);
  uint8_t* r = list;
  while (have && rec_id(r) != STATE_REC_END) {
    if (rec_id(r) != STATE_REC_CONSUMED) {
      r += STATE_REC_HEAD + rec_len(r);
      continue;
    }
    uint8_t* run = r;
    uint64_t R = 0;
    while (rec_id(r) == STATE_REC_CONSUMED) {
      R += STATE_REC_HEAD + rec_len(r);
      r += STATE_REC_HEAD + rec_len(r);
    }
    // R counts heads too. The 12 bytes are the new record's head and the head of the consumed
    // remainder, so a run of 112 takes a piece of 100 and leaves a remainder of length 0.
    if (R < static_cast<uint64_t>(p.length) + 12) continue;
    mem_move(run + STATE_REC_HEAD, data + p.offset, p.length);
    put_head(run, p.id, p.length);
    uint8_t* rest = run + STATE_REC_HEAD + p.length;
    put_head(rest, STATE_REC_CONSUMED, static_cast<uint32_t>(R - p.length - 12));
    r = rest;
    have = piece_at(++i, &p);
  }
  if (!have) return 0;
  // Append the remaining pieces at the closing id, data before headers:
  // the data may lie right behind the list, so pieces that move down go
  // first to last and pieces that move up last to first.
  uint8_t* const close = r;
  uint32_t count = 0;
  for (Piece q{}; piece_at(i + count, &q); count++) {
  }
  auto place = [&](uint32_t j, bool up) {
    Piece q{};
    piece_at(i + j, &q);
    uint8_t* dest = close + STATE_REC_HEAD * (j + 1) + (q.offset - p.offset);
    if ((dest >= data + q.offset) == up) mem_move(dest, data + q.offset, q.length);
  };
  // The distance from source to destination grows by 6 with each piece, so the pieces that move
  // down all come before those that move up.
  for (uint32_t j = 0; j < count; j++) place(j, false);
  for (uint32_t j = count; j-- > 0;) place(j, true);
  uint64_t at = 0;
  for (uint32_t j = 0; j < count; j++) {
    Piece q{};
    piece_at(i + j, &q);
    put_head(close + at, q.id, q.length);
    at += STATE_REC_HEAD + q.length;
  }
  put_le16(close + at, static_cast<uint16_t>(STATE_REC_END));
  // The closing id was there before and only moved, so its 2 bytes are not counted.
  return static_cast<uint32_t>(at);
}
