// Unit store core: lookup, read, write, delete and the cursor.
#include "board/unitstore/kv_internal.h"
#include "board/platform/mem_ops.h"
#include "board/platform/le_bytes.h"

namespace {
UnitStore& S = unit_store;

int32_t find_move(uint32_t id) {
  for (uint32_t i = 0; i < S.move_count; i++)
    if (S.moves[i].id == id) return static_cast<int32_t>(i);
  return -1;
}

void drop_move(int32_t i) {
  if (i >= 0) S.moves[i] = S.moves[--S.move_count];
}

// True when the commit must write `a` after `b`: a chain of moves leads
// from `a` (a block units left) to `b`.
bool must_follow(const UnitStoreBlockNode* a, const UnitStoreBlockNode* b) {
  const UnitStoreBlockNode* stack[KV_MOVES_MAX + 1];
  uint32_t depth = 0, steps = 0;
  stack[depth++] = a;
  while (depth != 0) {
    const UnitStoreBlockNode* n = stack[--depth];
    if (n == b) return true;
    for (uint32_t i = 0; i < S.move_count; i++) {
      if (S.moves[i].from != n || S.moves[i].to == n) continue;
      if (depth > KV_MOVES_MAX || ++steps > KV_MOVES_MAX * KV_MOVES_MAX) return true;  // be safe
      stack[depth++] = S.moves[i].to;
    }
  }
  return false;
}

uint32_t unit_span(const UnitStoreBlockNode* n, uint32_t u) {
  return KV_UNIT_HEADER_SIZE + static_cast<uint32_t>(kv_padded_size(kv_unit_data_size(n->copy, u)));
}

// Used part a type 2 copy needs for units ending at `end`.
uint32_t grown_size(uint32_t end) {
  const uint32_t size = (end / KV_PAGE_SIZE + 1) * KV_PAGE_SIZE;
  return size > KV_MAX_CODED_SIZE || size > S.block_size ? S.block_size : size;
}

// Makes the copy hold units up to `end` without touching its units; the
// only step of a write that can fail for memory, so it runs first.
UnitStoreStatus reserve(UnitStoreBlockNode* n, uint32_t end) {
  const uint32_t used = kv_node_used(n);
  if (end <= used) return KV_OK;
  const uint32_t size = grown_size(end);
  if (size <= n->capacity) return KV_OK;
  auto* copy = static_cast<uint8_t*>(S.cb.alloc(size));
  if (copy == nullptr) return KV_ERR_NO_MEMORY;
  mem_set(copy, 0xFF, size);
  mem_copy(copy, n->copy, used);
  S.cb.free(n->copy);
  n->copy = copy;
  n->capacity = size;
  return KV_OK;
}

// Appends behind the last unit; the copy was reserved for it.
void append(UnitStoreBlockNode* n, uint32_t id, const void* data, uint32_t length) {
  const uint32_t used = kv_node_used(n);
  const uint32_t at = kv_units_end(n->copy, used);
  const uint32_t end = at + KV_UNIT_HEADER_SIZE + static_cast<uint32_t>(kv_padded_size(length));
  if (end > used) kv_set_used_size(n->copy, grown_size(end), S.block_size);
  uint8_t* h = n->copy + at;
  put_le32(h, id);
  put_le32(h + 4, length);
  put_le32(h + 8, UNIT_STORE_MAGIC);
  put_le32(h + 12, 0xFFFFFFFF);
  if (length) mem_copy(h + KV_UNIT_HEADER_SIZE, data, length);
  mem_set(h + KV_UNIT_HEADER_SIZE + length, 0xFF, static_cast<uint32_t>(kv_padded_size(length)) - length);
}

}  // namespace

void kv_drop_moves_of(const UnitStoreBlockNode* node) {
  for (uint32_t i = 0; i < S.move_count;)
    if (S.moves[i].from == node || S.moves[i].to == node) S.moves[i] = S.moves[--S.move_count];
    else i++;
}

namespace {
uint32_t end_without(const UnitStoreBlockNode* n, uint32_t id) {
  const uint32_t used = kv_node_used(n);
  uint32_t end = kv_units_end(n->copy, used);
  const uint32_t u = kv_find_unit_in_block(n->copy, used, id);
  if (u != KV_NO_UNIT) end -= unit_span(n, u);
  return end;
}
}  // namespace

uint32_t kv_find_unit(uint32_t id, UnitStoreBlockNode* start, UnitStoreBlockNode** out_block) {
  for (UnitStoreBlockNode* b = start ? start : kv_list_first(S.in_use); b; b = kv_list_next(S.in_use, b)) {
    const uint32_t u = kv_find_unit_in_block(b->copy, kv_node_used(b), id);
    if (u == KV_NO_UNIT) continue;
    *out_block = b;
    return u;
  }
  *out_block = nullptr;
  return KV_NO_UNIT;
}

void kv_remove_unit(UnitStoreBlockNode* n, uint32_t offset) {
  const uint32_t used = kv_node_used(n);
  const uint32_t end = kv_units_end(n->copy, used);
  const uint32_t span = unit_span(n, offset);
  mem_move(n->copy + offset, n->copy + offset + span, end - offset - span);
  mem_set(n->copy + end - span, 0xFF, span);
  if (n->copy[KV_HDR_FORMAT_TYPE] == KV_FORMAT_TYPE_2) kv_set_used_size(n->copy, end - span, S.block_size);
  if (S.cursor_block == n) S.cursor_unit = KV_NO_UNIT, S.cursor_block = nullptr;
}

uint32_t kv_unit_size(uint32_t id) {
  uint32_t size = 0;
  return kv_unit_find_size(id, &size) == KV_OK ? size : 0;
}

UnitStoreStatus kv_unit_find_size(uint32_t id, uint32_t* size) {
  *size = 0;
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  UnitStoreBlockNode* b;
  const uint32_t u = kv_find_unit(id, nullptr, &b);
  if (u == KV_NO_UNIT) return KV_ERR_NO_UNIT;
  *size = kv_unit_data_size(b->copy, u);
  return KV_OK;
}

UnitStoreStatus kv_read(uint32_t id, void* buffer, uint32_t length) {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (!(S.open_mode & KV_MODE_READ)) return KV_ERR_MODE;
  UnitStoreBlockNode* b;
  const uint32_t u = kv_find_unit(id, nullptr, &b);
  if (u == KV_NO_UNIT) return KV_ERR_NO_UNIT;
  if (kv_unit_data_size(b->copy, u) != length) return KV_ERR_ARGUMENT;
  if (length) mem_copy(buffer, b->copy + u + KV_UNIT_HEADER_SIZE, length);
  return KV_OK;
}

UnitStoreStatus kv_write(uint32_t id, const void* data, uint32_t length) {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  const bool through = (S.open_mode & KV_MODE_WRITE_THROUGH) != 0;
  if (!(S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH))) return KV_ERR_MODE;
  const uint64_t need = KV_UNIT_HEADER_SIZE + kv_padded_size(length);
  if (KV_BLOCK_HEADER_SIZE + need > S.block_size) return KV_ERR_FLASH;

  UnitStoreBlockNode* from;
  const uint32_t old = kv_find_unit(id, nullptr, &from);
  if (old != KV_NO_UNIT && kv_unit_data_size(from->copy, old) == length) {
    if (length) mem_copy(from->copy + old + KV_UNIT_HEADER_SIZE, data, length);
    return through ? kv_write_block(from) : KV_OK;
  }

  // The unit's committed copy stays on flash in `holder` until the commit
  // has written the block that takes it; that block must not be one the
  // commit writes after `holder` (a cycle of moves).
  const int32_t move = through ? -1 : find_move(id);
  UnitStoreBlockNode* holder = move >= 0 ? S.moves[move].from : from;
  auto acceptable = [&](const UnitStoreBlockNode* b) {
    return old == KV_NO_UNIT || through || b == from || b == holder || !must_follow(b, holder);
  };
  // The first block, in list order, with room once the old version is gone
  // from it.
  UnitStoreBlockNode* to = nullptr;
  uint32_t to_end = 0;
  for (UnitStoreBlockNode* b = kv_list_first(S.in_use); b; b = kv_list_next(S.in_use, b)) {
    const uint32_t end = b == from ? end_without(b, id) : kv_units_end(b->copy, kv_node_used(b));
    if (end + need <= S.block_size && acceptable(b)) {
      to = b;
      to_end = end;
      break;
    }
  }
  UnitStoreBlockNode* fresh = nullptr;
  uint32_t fresh_capacity = 0;
  uint8_t* fresh_copy = nullptr;
  if (to == nullptr) {
    fresh = kv_list_first(S.free_list);
    if (fresh == nullptr) return KV_ERR_FLASH;
    fresh_copy = kv_new_block(S.format_type, &fresh_capacity);
    if (fresh_copy == nullptr) return KV_ERR_NO_MEMORY;
    to_end = KV_BLOCK_HEADER_SIZE;
  }
  const UnitStoreBlockNode* target = to ? to : fresh;
  const bool moves = old != KV_NO_UNIT && target != from;
  if (moves && !through && move < 0 && target != holder && S.move_count >= KV_MOVES_MAX) {
    if (fresh_copy) S.cb.free(fresh_copy);
    return KV_ERR_FLASH;  // commit first
  }
  // Nothing has changed yet; from here on nothing fails but the memory for
  // the target, taken before anything is removed.
  if (to != nullptr) {
    const UnitStoreStatus r = reserve(to, to_end + static_cast<uint32_t>(need));
    if (r != KV_OK) return r;
  } else {
    kv_list_remove(fresh);
    fresh->copy = fresh_copy;
    fresh->capacity = fresh_capacity;
    fresh->written = 0;
    kv_list_append(S.in_use, fresh);
    to = fresh;
    const UnitStoreStatus r = reserve(to, to_end + static_cast<uint32_t>(need));
    if (r != KV_OK) return r;  // the new empty block stays until released
  }
  // Write-through keeps the old version until the new one is on flash.
  if (old != KV_NO_UNIT && !(through && moves))
    kv_remove_unit(from, kv_find_unit_in_block(from->copy, kv_node_used(from), id));
  append(to, id, data, length);
  if (!moves) return through ? kv_write_block(to) : KV_OK;

  if (!through) {
    if (move >= 0 && to == holder) drop_move(move);  // back where it is committed
    else if (move >= 0) S.moves[move].to = to;
    else S.moves[S.move_count++] = KvMove{from, to, id};
    return KV_OK;
  }
  // Write-through: the block that took the unit first, then the one it left.
  UnitStoreStatus s = kv_write_block(to);
  if (s != KV_OK) {
    kv_remove_unit(to, kv_find_unit_in_block(to->copy, kv_node_used(to), id));
    return s;
  }
  kv_remove_unit(from, kv_find_unit_in_block(from->copy, kv_node_used(from), id));
  s = kv_write_block(from);
  if (s != KV_OK) return s;
  kv_release_empty_blocks();
  return KV_OK;
}

UnitStoreStatus kv_delete(uint32_t id) {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (!(S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH))) return KV_ERR_MODE;
  UnitStoreBlockNode* b;
  const uint32_t u = kv_find_unit(id, nullptr, &b);
  if (u == KV_NO_UNIT) return KV_ERR_NO_UNIT;
  kv_remove_unit(b, u);
  drop_move(find_move(id));  // a deleted unit needs no order
  if (!(S.open_mode & KV_MODE_WRITE_THROUGH)) return KV_OK;
  const UnitStoreStatus s = kv_write_block(b);
  if (s != KV_OK) return s;
  kv_release_empty_blocks();
  return KV_OK;
}

UnitStoreStatus kv_next_unit() {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH)) return KV_ERR_MODE;
  UnitStoreBlockNode* b = S.cursor_block;
  uint32_t u = KV_NO_UNIT;
  if (b == nullptr) {
    b = kv_list_first(S.in_use);
    if (b) u = kv_first_unit(b->copy, kv_node_used(b));
  } else {
    u = kv_next_unit_in_block(b->copy, kv_node_used(b), S.cursor_unit);
  }
  while (b != nullptr && u == KV_NO_UNIT) {
    b = kv_list_next(S.in_use, b);
    if (b) u = kv_first_unit(b->copy, kv_node_used(b));
  }
  S.cursor_block = b;
  S.cursor_unit = u;
  return b == nullptr ? KV_ERR_NO_UNIT : KV_OK;
}

UnitStoreStatus kv_read_current(uint32_t* out_id, void* buffer, uint32_t length) {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH)) return KV_ERR_MODE;
  if (S.cursor_block == nullptr || S.cursor_unit == KV_NO_UNIT) return KV_ERR_NO_UNIT;
  const uint8_t* copy = S.cursor_block->copy;
  const uint32_t size = kv_unit_data_size(copy, S.cursor_unit);
  if (size > length) return KV_ERR_ARGUMENT;
  *out_id = kv_unit_id(copy, S.cursor_unit);
  if (size) mem_copy(buffer, copy + S.cursor_unit + KV_UNIT_HEADER_SIZE, size);
  return KV_OK;
}

UnitStoreStatus kv_current_size(uint32_t* out_size) {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH)) return KV_ERR_MODE;
  if (S.cursor_block == nullptr || S.cursor_unit == KV_NO_UNIT) return KV_ERR_NO_UNIT;
  *out_size = kv_unit_data_size(S.cursor_block->copy, S.cursor_unit);
  return KV_OK;
}
