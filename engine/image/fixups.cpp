/*
 * Rewrites addresses in image bytes that a delta has moved: absolute pointers, offsets relative to
 * their own position, and PC-relative ARM and Thumb instructions. fixup_init picks the region
 * lists and must run before the tables are read, as they depend on twoLists. apply_fixups then
 * cuts an output stretch at the entries and hands each part to the scanner of its kind. A scanner
 * takes one step of runA per candidate to learn whether to change it, so candidate tests and scan
 * order must match the stored runs exactly. A skip window marks literal words among code, and the
 * save and seek functions carry this state across sectors.
 */
#include "engine/image/fixups.h"

#include "engine/image/image_byte_order.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

// Little-endian whatever the image's byte order; pointers go through get_img32 instead.
uint32_t ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t ld16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
void st16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Takes the low bits of v as a signed number and ignores those above, so a whole instruction may
// be passed. sext(0x7FE, 11) is -2.
uint32_t sext(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  return ((v & ((m << 1) - 1)) ^ m) - m;
}

// Wraps to 0 for positions above 0xFFFFFFFC, which is why the scanners also test that the result
// is not below where they began.
uint32_t up4(uint32_t p) { return (p + 3) & ~3u; }
uint32_t down4(uint32_t p) { return p & ~3u; }

uint8_t* at(const FixupState* f, uint32_t p) { return ram_ptr(f->base + p); }
const CopyPiece* piece_of(const FixupState* f) { return f->piece ? ram_ptr<const CopyPiece>(f->piece) : nullptr; }
uint32_t piece_shift(const FixupState* f) {
  const CopyPiece* c = piece_of(f);
  // How far the copied bytes moved, modulo 2^32, so moves to lower positions work too. Without a
  // piece it is 0.
  return c ? c->newOffset - c->oldOffset : 0;
}
bool window(const FixupState* f) { return f->skipStart != SKIP_NONE; }
void clear_window(FixupState* f) { f->skipStart = f->skipEnd = SKIP_NONE; }

uint32_t T(FixupState* f, uint32_t pos, uint32_t target) {
  return translate(ram_ptr<TranslationState>(f->translation), pos, target);
}

// New distance of the PC-relative reference at pos whose decoded distance
// (target minus pos) is dist.
uint32_t retarget(FixupState* f, uint32_t pos, uint32_t dist) {
  const uint32_t d = piece_shift(f);
  if (f->reverse) return T(f, pos, pos + dist) - (pos - d);
  // pos - d is where the reference stood before the move. With pos 0x1100, d 0x100 and dist 0x20
  // the old target is 0x1020; if that translates to 0x1220, the new distance is 0x120. The reverse
  // case above starts from pos and measures from pos - d.
  return T(f, pos, pos - d + dist) - pos;
}

uint32_t region_value(const RegionWindow& w, uint32_t v) {
  const CodeRegion* r = region_floor_start(ram_ptr<const CodeRegion>(w.list), v, w.list ? w.count : 0);
  return r ? r->value : 0;
}

// Matches a word-sized LDR with the PC as base, for any condition and either offset sign.
bool is_ldr_literal(uint32_t w) { return (w & 0x0F5F0000) == 0x051F0000; }
// Matches B and BL of any condition, and BLX with an immediate, whose condition field is 0xF.
bool is_branch(uint32_t w) { return (w & 0x0E000000) == 0x0A000000; }
int32_t ldr_offset(uint32_t w) {
  const int32_t m = static_cast<int32_t>(w & 0xFFC);
  return (w & 0x800000) ? m : -m;
}
// Offsets count from the instruction plus 8, so the accepted word offsets are literals 4 to 1020
// bytes behind the instruction.
bool pool_offset(int32_t off) { return off >= -7 && off <= 1015; }

// A retargeted ARM word; the literal of an LDR enters the skip window.
uint32_t arm_word(FixupState* f, uint32_t pos, uint32_t w) {
  if (is_branch(w)) {
    if ((w >> 28) != 0xF) {
      // The PC reads 8 ahead in ARM code. 0xEB000010 has distance 0x48; a new distance of 0x148
      // gives 0xEB000050.
      const uint32_t n = retarget(f, pos, 8 + (sext(w, 24) << 2));
      return (w & 0xFF000000) | (((n - 8) >> 2) & 0xFFFFFF);
    }
    // BLX to Thumb code can reach a halfword: bit 24 adds 2 to the distance and is rebuilt below
    // from bit 1 of the new one.
    const uint32_t n = retarget(f, pos, 8 + (sext(w, 24) << 2) + 2 * ((w >> 24) & 1));
    return (w & 0xFE000000) | ((n >> 1) & 1) << 24 | (((n - 8) >> 2) & 0xFFFFFF);
  }
  const int32_t off = ldr_offset(w);
  // The window is kept in positions counted like pos. The reverse pass therefore adds the literal
  // from the offset as read, the forward pass from the rewritten one.
  if (f->reverse && pool_offset(off)) fixup_skip_add(f, pos + 8 + static_cast<uint32_t>(off));
  const int32_t v = static_cast<int32_t>(retarget(f, pos, 8 + static_cast<uint32_t>(off)) - 8);
  if (!f->reverse && pool_offset(v)) fixup_skip_add(f, pos + 8 + static_cast<uint32_t>(v));
  const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // The offset is stored as a magnitude with bit 23 set for zero or above. 0xE59F1010, offset 16,
  // becomes 0xE51F1004 for offset -4.
  return (w & 0xFF7FF003) | mag | (v >= 0 ? 0x800000u : 0u);
}

// Thumb LDR literal / ADR: counted from the word-aligned position.
uint32_t thumb_literal(FixupState* f, uint32_t pos, uint32_t h) {
  const uint32_t d = piece_shift(f);
  const uint32_t imm = (h & 0xFF) * 4;
  uint32_t n;
  if (f->reverse) {
    if ((h & 0xF800) == 0x4800) fixup_skip_add(f, down4(pos) + 4 + imm);
    n = T(f, pos, down4(pos) + 4 + imm) - down4(pos - d);
  } else {
    // Old and new positions are aligned down separately, as a piece may move by 2. With pos 0x104
    // and d 2 the old base is 0x100 and the new one 0x104.
    n = T(f, pos, down4(pos - d) + 4 + imm) - down4(pos);
  }
  const uint32_t out = (h & 0xFF00) | (((n - 4) >> 2) & 0xFF);
  // Only loads enter the window. ADR merely forms an address, which says nothing about what lies
  // there.
  if (!f->reverse && (h & 0xF800) == 0x4800) fixup_skip_add(f, down4(pos) + 4 + (out & 0xFF) * 4);
  return out;
}

bool inside_piece(const FixupState* f, uint32_t target) {
  const CopyPiece* c = piece_of(f);
  // The unsigned difference tests both ends at once. Such a target moved together with the branch,
  // so the distance still holds and the callers take no run step for it.
  return c && target - c->newOffset < c->length;
}

uint32_t bl_target(uint32_t pos, uint32_t h1, uint32_t h2) {
  // The first halfword holds the signed upper 11 bits, the second the lower 11 bits in halfwords.
  // F7FF FFFE gives -0x1000 + 0xFFC + 4, a branch to itself.
  return pos + 4 + (sext(h1, 11) << 12) + (h2 & 0x7FF) * 2;
}

// Handles the window that the scan at p has reached, in [p, e). Answers
// the position to go on from, or e when the stretch is done.
uint32_t pass_window(FixupState* f, uint32_t p, uint32_t e) {
  const uint32_t wend = f->skipEnd;
  // In copied bytes the words of the window are literals and may be pointers; elsewhere the window
  // is just stepped over.
  if (f->piece) {
    const uint32_t from = up4(p > f->skipStart ? p : f->skipStart);
    fixup_pointers(f, from, wend < e ? wend : e);
  }
  // A window that runs past the stretch is kept, so the next stretch can go on with the rest of
  // it.
  if (wend > e) return e;
  clear_window(f);
  return wend > p ? wend : p;
}

uint32_t limit_of(const FixupState* f, uint32_t e) { return window(f) && f->skipStart < e ? f->skipStart : e; }

}  // namespace

const CodeRegion* region_floor_start(const CodeRegion* list, uint32_t v, uint32_t count) {
  if (!list || !count) return nullptr;
  int32_t lo = 0, hi = static_cast<int32_t>(count) - 1, found = -1;
  while (lo <= hi) {
    // Finds the last record whose start is not above v, in a list sorted by start. Starts 10, 20,
    // 30 with v 25 give the record at 20, and v 5 gives null. The record's end is not tested; that
    // is left to the caller.
    const int32_t mid = lo + (hi - lo) / 2;
    if (list[mid].start <= v) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found < 0 ? nullptr : &list[found];
}

void fixup_skip_add(FixupState* f, uint32_t p) {
  // The window is one range that grows to cover new literals and what lies between them: 0x40 and
  // then 0x48 give [0x40, 0x4C).
  if (!window(f)) {
    f->skipStart = p;
    f->skipEnd = p + 4;
  } else if (p < f->skipStart) {
    f->skipStart = p;
  } else if (p >= f->skipEnd) {
    f->skipEnd = p + 4;
  }
}

uint32_t run_step(RunCursor* c) {
  if (wdxG.error) return 0;
  if (c->count) {
    c->count--;
  } else {
    // Runs of "no" and "yes" alternate, and a stored length is one less than the run, since this
    // step already belongs to it. A length of 2 read for kind 1 answers 1 three times before the
    // next flip. "Yes" lengths are read as esc16 and "no" lengths as varints.
    c->kind ^= 1;
    c->count = c->kind ? mem_read_esc16(&c->block) : mem_read_varint(&c->block);
    if (wdxG.error) return 0;
  }
  return c->kind;
}

void fixup_pointers(FixupState* f, uint32_t first, uint32_t end) {
  if (!f->aligned) return;
  const CodeRegion* src = ram_ptr<const CodeRegion>(f->source.list);
  for (uint32_t p = up4(first); p + 4 <= end && p >= first; p += 4) {
    uint8_t* w = at(f, p);
    const uint32_t v = get_img32(w);
    const CodeRegion* r = region_floor_start(src, v, f->source.list ? f->source.count : 0);
    const bool in_region = r && v < r->end;
    bool use5 = false, candidate = in_region;
    if (f->twoLists) {
      // run_step must stay first in the expression: with two lists runB advances for each word, in
      // the forward direction too, where its answer is not used.
      use5 = run_step(&f->runB) && f->reverse;
      // In reverse a set bit turns the test round: a word outside the source regions becomes a
      // candidate and takes its base from list5.
      candidate = in_region != use5;
    }
    if (!candidate) continue;
    const uint32_t base = use5 ? region_value(f->list5, v) : r->value;
    if (!run_step(&f->runA)) continue;
    // The region value turns an address into an image position. v 0x8010 with value 0xFFFFA000 is
    // position 0x2010; if that moves to 0x2110 and the target region has the same value, 0x8110 is
    // written.
    const uint32_t t = T(f, p, v + base);
    put_img32(w, t - region_value(f->target, t));
  }
}

void fixup_offsets(FixupState* f, uint32_t from, uint32_t to) {
  const uint32_t d = piece_shift(f);
  for (uint32_t p = up4(from); p + 4 <= to && p >= from; p += 4) {
    uint8_t* w = at(f, p);
    const uint32_t v = ld32(w);
    // Zero is left as it is. No run step decides here: the other words are all translated.
    if (!v) continue;
    if (f->reverse) st32(w, T(f, p, p + v) - (p - d));
    else st32(w, T(f, p, p - d + v) - p);
  }
}

void fixup_arm(FixupState* f, uint32_t from, uint32_t to) {
  uint32_t p = up4(from);
  const uint32_t e = down4(to);
  if (e <= p || p < from) return;
  if (!f->aligned) {
    clear_window(f);
    return;
  }
  // A window left from an earlier stretch that ends before this one no longer matters.
  if (window(f) && f->skipEnd <= p) clear_window(f);
  while (p < e && !wdxG.error) {
    // The limit is worked out anew for each word, because the word before may have opened or
    // widened the window.
    if (p >= limit_of(f, e)) {
      p = pass_window(f, p, e);
      continue;
    }
    uint8_t* q = at(f, p);
    const uint32_t w = ld32(q);
    if (!f->piece) {
      // Bytes outside a copy are not changed, but their loads are still scanned to find literals
      // that may lie in copied bytes further on. The run step comes before the range test so that
      // it is taken for each load.
      if (is_ldr_literal(w) && run_step(&f->runA) && pool_offset(ldr_offset(w)))
        fixup_skip_add(f, p + 8 + static_cast<uint32_t>(ldr_offset(w)));
    } else if ((is_branch(w) || is_ldr_literal(w)) && run_step(&f->runA)) {
      st32(q, arm_word(f, p, w));
    }
    p += 4;
  }
}

void fixup_thumb(FixupState* f, uint32_t from, uint32_t to) {
  uint32_t p = (from + 1) & ~1u;
  const uint32_t e = to & ~1u;
  if (e <= p || p < from) return;
  if (window(f) && f->skipEnd <= p) clear_window(f);
  if (f->piece && window(f) && f->skipStart < p) {
    // The scan begins inside or behind a window, whose contents are words, so it goes on at a word
    // boundary.
    p = up4(p);
    if (f->skipEnd <= p) clear_window(f);
  }
  while (p < e && !wdxG.error) {
    const uint32_t limit = limit_of(f, e);
    if (p >= limit) {
      p = pass_window(f, p, e);
      continue;
    }
    uint8_t* q = at(f, p);
    const uint32_t h = ld16(q);
    if (!f->piece) {
      if ((h & 0xF800) == 0x4800) {
        if (run_step(&f->runA)) fixup_skip_add(f, down4(p) + 4 + (h & 0xFF) * 4);
      } else if ((h & 0xF800) == 0xA000) {
        // The answer is not needed, but the step keeps runA in line with the scan.
        run_step(&f->runA);
      }
      p += 2;
      continue;
    }
    if ((h & 0xF800) == 0x4800 || (h & 0xF800) == 0xA000) {
      if (run_step(&f->runA)) st16(q, thumb_literal(f, p, h));
    } else if ((h & 0xF000) == 0xD000) {
      const uint32_t t = p + 4 + (sext(h, 8) << 1);
      // imm8 counts halfwords from pos + 4, so 4 is taken off before the distance is halved.
      if (!inside_piece(f, t) && run_step(&f->runA))
        st16(q, (h & 0xFF00) | (((retarget(f, p, t - p) - 4) >> 1) & 0xFF));
    } else if ((h & 0xF800) == 0xE000) {
      const uint32_t t = p + 4 + (sext(h, 11) << 1);
      if (!inside_piece(f, t) && run_step(&f->runA))
        st16(q, (h & 0xF800) | (((retarget(f, p, t - p) - 4) >> 1) & 0x7FF));
    } else if ((h & 0xF800) == 0xF000 && p + 4 <= limit) {
      const uint32_t h2 = ld16(q + 2);
      // Accepts the second halfword of BL and of BLX, which differ in bit 12.
      if ((h2 & 0xE800) == 0xE800) {
        const uint32_t t = bl_target(p, h, h2);
        if (!inside_piece(f, t) && run_step(&f->runA)) {
          // Splits the distance as bl_target joins it: 0x2346 puts 2 in the first halfword and
          // 0x1A3 in the second.
          const uint32_t n = retarget(f, p, t - p) - 4;
          st16(q, (h & 0xF800) | ((n >> 12) & 0x7FF));
          st16(q + 2, (h2 & 0xF800) | ((n & 0xFFF) >> 1));
        }
        // The second half is stepped over, changed or not, so it is not taken for an instruction
        // of its own.
        p += 2;
      }
    }
    p += 2;
  }
}

// Handles the second half, at pos, of a pair whose first half ended the output before and was kept
// in pending. Answers 1 when the pair took its run step, even if that step said to leave it alone.
// Answers 0 if the entry is not Thumb, a window touches the pair, the first half lies before the
// entry, the halfword is no second half, or the target is inside the piece.
uint32_t fixup_thumb_split(FixupState* f, uint32_t pos) {
  if (!f->entryCount || f->entry >= f->entryCount) return 0;
  const FixupEntry& cur = ram_ptr<const FixupEntry>(f->entries)[f->entry];
  if (cur.kind != FIXUP_THUMB) return 0;
  if (window(f) && f->skipStart <= pos && pos - 2 < f->skipEnd) return 0;
  if (pos < 2 || pos - 2 < cur.start) return 0;
  uint8_t* q = at(f, pos);
  const uint32_t h2 = ld16(q);
  if ((h2 & 0xE800) != 0xE800) return 0;
  const uint32_t p = pos - 2;
  const uint32_t t = bl_target(p, f->pending, h2);
  if (inside_piece(f, t)) return 0;
  if (run_step(&f->runA)) st16(q, (h2 & 0xF800) | (((retarget(f, p, t - p) - 4) & 0xFFF) >> 1));
  return 1;
}

void fixup_entry_advance(FixupState* f, uint32_t pos) {
  const FixupEntry* x = ram_ptr<const FixupEntry>(f->entries);
  while (f->entry + 1 < f->entryCount && x[f->entry + 1].start <= pos) {
    f->entry++;
    // A window belongs to the entry whose code opened it and is not carried into the next.
    clear_window(f);
  }
}

void apply_fixups(FixupState* f, const CopyPiece* piece, uint32_t from, uint32_t to, bool copy_run, bool aligned) {
  // The scanners tell copied bytes from others by this field alone.
  f->piece = copy_run ? ram_addr(piece) : 0;
  f->aligned = aligned ? 1 : 0;
  const FixupEntry* x = ram_ptr<const FixupEntry>(f->entries);
  while (from < to && !wdxG.error) {
    // The last entry reaches to the end of the image. With entries at 0, 0x100 and 0x180, a
    // stretch from 0x80 to 0x140 is done as 0x80 to 0x100 and 0x100 to 0x140.
    const uint32_t next = f->entry + 1 < f->entryCount ? x[f->entry + 1].start : 0xFFFFFFFF;
    const uint32_t e = next < to ? next : to;
    const uint32_t kind = f->entry < f->entryCount ? static_cast<uint32_t>(x[f->entry].kind) : uint32_t{FIXUP_NONE};
    if (e > from) {
      switch (kind) {
        case FIXUP_POINTERS:
          // Pointers and offsets have work in copied bytes only. The two code kinds below scan the
          // others too, for their literals.
          if (copy_run) fixup_pointers(f, up4(from), down4(e));
          break;
        case FIXUP_THUMB: fixup_thumb(f, from, e); break;
        case FIXUP_ARM: fixup_arm(f, from, e); break;
        case FIXUP_OFFSETS:
          if (copy_run) fixup_offsets(f, from, e);
          break;
        default: break;
      }
    }
    // Also steps over entries that begin at or before from, without scanning anything for them.
    if (next <= e) {
      f->entry++;
      clear_window(f);
    }
    if (e > from) from = e;
  }
}

namespace {

void run_state_save(const RunCursor& c, uint32_t* w) {
  w[0] = c.block.offset;
  // Packs kind and count into one word: a "no" run is stored inverted and so reads as negative.
  // Kind 0 with count 5 is 0xFFFFFFFA. Counts must stay below 2^31 for this to be read back.
  w[1] = c.kind ? c.count : ~c.count;
}
void run_state_load(RunCursor* c, const uint32_t* w) {
  c->block.offset = w[0];
  // An offset at the very end of the block is allowed; an error already set is kept.
  if (w[0] > c->block.size && !wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const int32_t v = static_cast<int32_t>(w[1]);
  c->kind = v >= 0 ? 1 : 0;
  c->count = v >= 0 ? w[1] : ~w[1];
}

}  // namespace

void fixup_state_save(FixupState* f, uint32_t words[16], uint32_t out_pos) {
  const uint32_t h = out_pos >= 2 ? static_cast<uint32_t>(get_img16(at(f, out_pos - 2))) & 0xFFFF : 0;
  run_state_save(f->runA, &words[8]);
  if (f->twoLists) run_state_save(f->runB, &words[10]);
  words[12] = f->skipStart;
  // Word 13 holds the window length in its low half, leaving the high half for a pending first
  // halfword.
  words[13] = (f->skipEnd - f->skipStart) & 0xFFFF;
  const bool thumb = f->entry < f->entryCount && ram_ptr<const FixupEntry>(f->entries)[f->entry].kind == FIXUP_THUMB;
  // A copied Thumb stretch that ends on the first half of a pair keeps that halfword, as its
  // target can be worked out only when the second half is there.
  if ((h & 0xF800) == 0xF000 && f->piece && thumb) {
    words[13] |= h << 16;
    f->pending = h;
  } else {
    f->pending = 0;
  }
}

void fixup_state_seek(FixupState* f, uint32_t base, uint32_t position, uint32_t delta, const uint32_t words[16]) {
  f->skipStart = words[12];
  // Without a window the stored length must not be added, so the end is SKIP_NONE as well.
  f->skipEnd = words[12] == SKIP_NONE ? SKIP_NONE : words[12] + (words[13] & 0xFFFF);
  f->pending = words[13] >> 16;
  f->base = base;
  f->piece = 0;
  region_window_update(f, position, delta);
  uint32_t unused;
  if (f->reverse) {
    f->source = region_window_find(f->lists.list3, position + 1, &unused);
    f->list5 = region_window_find(f->lists.list5, position + 1, &unused);
  } else {
    f->target = region_window_find(f->lists.list2, position + 1, &unused);
  }
  // The run blocks must have been read by now, since the offset is checked against their size.
  run_state_load(&f->runA, &words[8]);
  if (f->twoLists) run_state_load(&f->runB, &words[10]);
}

void fixup_seek(FixupState* f, const uint32_t words[16], uint32_t base, uint32_t position, uint32_t delta) {
  fixup_state_seek(f, base, position, delta, words);
  const FixupEntry* x = ram_ptr<const FixupEntry>(f->entries);
  // The entry before the first whose start is above position.
  uint32_t lo = 0, hi = f->entryCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (x[mid].start <= position) lo = mid + 1;
    else hi = mid;
  }
  // A position before the first entry selects entry 0. Starts 0, 0x100 and 0x180 with position
  // 0x100 leave lo at 2, so entry 1 is chosen.
  f->entry = lo ? lo - 1 : 0;
}

void fixup_init(FixupState* f, bool reverse, bool two_lists) {
  f->reverse = reverse ? 1 : 0;
  f->twoLists = two_lists ? 1 : 0;
  if (two_lists) {
    RegionWindow* all[] = {&f->lists.list1, &f->lists.list3, &f->lists.list4, &f->lists.list2, &f->lists.list5};
    // Writes one record behind the count, so each list that is present needs room for it.
    for (RegionWindow* l : all)
      if (l->list) ram_ptr<CodeRegion>(l->list)[l->count].start = 0xFFFFFFFF;
  }
  // Forward reads with list1 and writes with list2; reverse reads with list3 and writes with
  // list4.
  f->source = reverse ? f->lists.list3 : f->lists.list1;
  f->list5 = f->lists.list5;
  f->target = reverse ? f->lists.list4 : f->lists.list2;
  const bool grouped =
      f->lists.list1.count && ram_ptr<const CodeRegion>(f->lists.list1.list)[f->lists.list1.count - 1].groupBase != 0;
  f->narrowing = grouped ? 0 : NARROW_OFF;
  f->groupBoundary = 0;
  clear_window(f);
}

// Answers the run of records that share the highest group base not above key, and in boundary the
// base of the next group. Bases 0, 0, 0x1000, 0x1000, 0x3000 with key 0x1800 give records 2 and 3
// and boundary 0x3000. The list must be sorted by group base.
RegionWindow region_window_find(const RegionWindow& list, uint32_t key, uint32_t* boundary) {
  if (!list.list || !list.count) {
    *boundary = 0xFFFFFFFF;
    return {0, 0};
  }
  const CodeRegion* r = ram_ptr<const CodeRegion>(list.list);
  uint32_t lo = 0, hi = list.count;  // first record whose group base is above key
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (r[mid].groupBase <= key) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) {
    *boundary = r[0].groupBase;
    // The key lies below all groups: no records, but the list address is kept.
    return {list.list, 0};
  }
  const uint32_t last = lo - 1;
  uint32_t first = last;
  while (first > 0 && r[first - 1].groupBase == r[last].groupBase) first--;
  *boundary = lo < list.count ? r[lo].groupBase : 0xFFFFFFFF;
  return {ram_addr(&r[first]), last - first + 1};
}

void region_window_update(FixupState* f, uint32_t pos, uint32_t delta) {
  if (f->narrowing == NARROW_OFF) return;
  const uint32_t key = pos - delta;
  RegionWindow& w = f->reverse ? f->target : f->source;
  // With one list the present window serves as long as the key stays inside its group. With two
  // lists it is looked up each time.
  if (!f->twoLists && w.list && key >= ram_ptr<const CodeRegion>(w.list)->groupBase && key < f->groupBoundary)
    return;
  w = region_window_find(f->reverse ? f->lists.list4 : f->lists.list1, key + 1, &f->groupBoundary);
}

EngineError read_fixup_tables(FixupState* f, DeltaStream* s1) {
  const uint32_t L1 = stream_read_le32(s1);
  const uint32_t L2 = stream_read_le32(s1);
  const uint32_t L3 = stream_read_le32(s1);
  if (wdxG.error) return wdxG.error;
  // Added in 64 bits, since three 32-bit lengths can wrap.
  const uint64_t size = static_cast<uint64_t>(L1) + L2 + L3;
  const uint64_t left = s1->total > stream_pos(s1) ? s1->total - stream_pos(s1) : 0;
  if (size > left) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (size + 3 > static_cast<uint64_t>(mal_state.curr_finish - mal_state.curr_start))
    return wdxG.error = ENGINE_ERR_NO_MEMORY;
  // This block has to stay allocated while fixups run: the run cursors read straight from it.
  const uint32_t block = mal_allocate_from_end(static_cast<uint32_t>(size));
  if (!block && size) return wdxG.error;
  stream_read(s1, ram_ptr(block), static_cast<uint32_t>(size));
  if (wdxG.error) return wdxG.error;
  return read_fixup_block(f, block, L1, L2, L3);
}

MemoryStream read_run_starts(MemoryStream* m, uint32_t w) {
  const uint32_t* table = wdxG.sectorRecordTable;
  uint32_t sum = 0;
  for (uint32_t i = 0; table && table[i] && !wdxG.error; i++) {
    // Sector offsets are stored as differences: 0, 5, 3 become 0, 5, 8. The counts follow for all
    // sectors in a second pass, in the signed form that run_state_load expects.
    sum += mem_read_esc16(m);
    ram_ptr<SectorRecord>(table[i])->w[w] = sum;
  }
  for (uint32_t i = 0; table && table[i] && !wdxG.error; i++)
    ram_ptr<SectorRecord>(table[i])->w[w + 1] = static_cast<uint32_t>(mem_read_svarint(m));
  const uint32_t n = mem_read_varint(m);
  if (wdxG.error) return {0, 0, 0};
  if (n > m->size - m->offset) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return {0, 0, 0};
  }
  const MemoryStream block{m->data + m->offset, n, 0};
  // Leaves m behind the run block, where the second cursor's data begin.
  m->offset += n;
  return block;
}

EngineError read_fixup_block(FixupState* f, uint32_t block, uint32_t L1, uint32_t L2, uint32_t L3) {
  if (static_cast<uint64_t>(L1) + L2 + L3 > 0xFFFFFFFFull) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  MemoryStream m{block, L1, 0};
  const uint32_t N = L1 ? mem_read_esc16(&m) : 0;
  if (wdxG.error) return wdxG.error;
  // Each start takes at least one byte of [0, L1), each kind one of [L1, L1 + L2).
  if (N > L1 || N > L2) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (8ull * N > static_cast<uint64_t>(mal_state.curr_finish - mal_state.curr_start))
    return wdxG.error = ENGINE_ERR_NO_MEMORY;
  const uint32_t entries = N ? mal_allocate(8 * N) : 0;
  if (N && !entries) return wdxG.error;
  FixupEntry* x = ram_ptr<FixupEntry>(entries);
  const uint8_t* kinds = ram_ptr(block + L1);
  uint32_t start = 0;
  for (uint32_t i = 0; i < N && !wdxG.error; i++) {
    // Starts are stored as differences from the entry before: 0, 0x40, 0x20 become 0, 0x40, 0x60.
    start += mem_read_varint(&m);
    x[i] = {start, kinds[i], {0, 0, 0}};
  }
  if (wdxG.error) return wdxG.error;
  f->entries = entries;
  f->entryCount = N;
  f->entry = 0;
  for (uint32_t i = 0; wdxG.sectorRecordTable && wdxG.sectorRecordTable[i]; i++) {
    SectorRecord* r = ram_ptr<SectorRecord>(wdxG.sectorRecordTable[i]);
    // Sectors begin without a window, and the zero high half of word 13 means no pending halfword.
    r->w[12] = SKIP_NONE;
    r->w[13] = 0xFFFF;
  }
  MemoryStream runs{block + L1 + L2, L3, 0};
  // Words 8 and 9 of the sector records are for runA, 10 and 11 for runB, as in fixup_state_save.
  f->runA.block = read_run_starts(&runs, 8);
  if (f->twoLists && !wdxG.error) f->runB.block = read_run_starts(&runs, 10);
  return wdxG.error;
}
