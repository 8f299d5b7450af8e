// Unit store core: opening, duplicate resolution after a power cut, the
// spare-block commit, release of empty blocks and formatting.
#include "board/unitstore/kv_internal.h"
#include "board/platform/mem_ops.h"
#include "board/platform/le_bytes.h"

UnitStore unit_store;

namespace {
UnitStore& S = unit_store;

// Moves a node (with its copy, if any) to the held list.
void hold(UnitStoreBlockNode* n) {
  kv_drop_moves_of(n);
  if (n->next != n) kv_list_remove(n);
  kv_list_append(S.held, n);
}

uint8_t held_sequence_known(const UnitStoreBlockNode* n) { return n->copy != nullptr; }
}  // namespace

bool kv_is_open() { return S.open_mode != 0 && S.opened != 0; }
uint32_t kv_node_used(const UnitStoreBlockNode* n) { return kv_block_used_size(n->copy, S.block_size); }

// True once the block no longer holds a valid-looking header: the erase (or
// the retirement) reached the flash. An erase that reports success but left
// the header would leave a second copy that a later open may prefer.
bool kv_erase_and_check(uint32_t address) {
  if (S.cb.erase(address) == 0) return false;
  if (S.cb.is_bad(address) != 0) return true;
  uint8_t hdr[KV_BLOCK_HEADER_SIZE];
  if (S.cb.read(address, hdr, sizeof hdr) == 0) return false;
  return get_le32(hdr) != UNIT_STORE_MAGIC;
}

UnitStoreStatus kv_configure(const UnitStoreCallbacks* callbacks, uint32_t base, uint32_t block_size,
                             uint32_t block_count) {
  if (S.open_mode != 0) return KV_ERR_CONFIG;
  if (callbacks == nullptr || block_size < KV_PAGE_SIZE) return KV_ERR_ARGUMENT;
  S.cb = *callbacks;
  S.base = base;
  S.block_size = block_size;
  S.block_count = static_cast<uint8_t>(block_count);
  return KV_OK;
}

UnitStoreStatus kv_close() {
  if (S.cb.free != nullptr) {
    kv_free_list(S.in_use);
    kv_free_list(S.free_list);
    kv_free_list(S.held);
  }
  S.in_use = S.free_list = S.held = nullptr;
  S.open_mode = 0;
  S.opened = 0;
  S.cursor_block = nullptr;
  S.cursor_unit = KV_NO_UNIT;
  S.move_count = 0;
  return KV_OK;
}

uint8_t kv_next_sequence() {
  for (uint32_t s = 0; s < 255; s++) {
    bool taken = false;
    for (UnitStoreBlockNode* n = kv_list_first(S.in_use); n && !taken; n = kv_list_next(S.in_use, n))
      taken = n->copy[KV_HDR_SEQUENCE] == s;
    // A block that could not be erased still carries its sequence on flash.
    for (UnitStoreBlockNode* n = kv_list_first(S.held); n && !taken; n = kv_list_next(S.held, n))
      taken = held_sequence_known(n) && n->copy[KV_HDR_SEQUENCE] == s;
    if (!taken) return static_cast<uint8_t>(s);
  }
  return 255;
}

uint8_t* kv_new_block(uint8_t format_type, uint32_t* capacity) {
  const uint32_t size = format_type == 2 ? KV_PAGE_SIZE : S.block_size;
  auto* copy = static_cast<uint8_t*>(S.cb.alloc(size));
  if (copy == nullptr) return nullptr;
  mem_set(copy, 0xFF, size);
  put_le32(copy, UNIT_STORE_MAGIC);
  copy[KV_HDR_FORMAT_TYPE] = format_type;
  copy[KV_HDR_SEQUENCE] = kv_next_sequence();
  copy[KV_HDR_AREA] = S.area_id;
  kv_set_used_size(copy, size, S.block_size);
  *capacity = size;
  return copy;
}

// The old place of `node` kept its copy: neither erase nor retirement took.
// Its place stays out of use with the sequence reserved, and since the next
// open keeps the first of two same-sequence copies in flash order, the live
// copy is moved in front of the stuck one when a free block there allows.
static void hold_stuck_copy(UnitStoreBlockNode* node, uint32_t old, uint32_t used) {
  UnitStoreBlockNode* h = kv_new_node(old);
  if (h != nullptr) {
    h->copy = static_cast<uint8_t*>(S.cb.alloc(KV_BLOCK_HEADER_SIZE));
    if (h->copy != nullptr) mem_copy(h->copy, node->copy, KV_BLOCK_HEADER_SIZE);
    kv_list_append(S.held, h);
  }
  if (node->address < old) return;
  for (UnitStoreBlockNode* f = kv_list_first(S.free_list); f; f = kv_list_next(S.free_list, f)) {
    if (f->address > old) continue;
    const uint32_t addr = f->address;
    kv_list_remove(f);
    S.cb.free(f);
    if (S.cb.erase(addr) == 0 || S.cb.is_bad(addr) != 0) return;
    if (S.cb.write(addr, node->copy, used) == 0) {
      S.cb.erase(addr);
      return;
    }
    const uint32_t behind = node->address;
    node->address = addr;
    if (kv_erase_and_check(behind)) S.spare = behind;
    return;
  }
}

UnitStoreStatus kv_write_block(UnitStoreBlockNode* node) {
  const uint32_t used = kv_node_used(node);
  put_le32(node->copy + KV_HDR_CHECKSUM, kv_block_checksum(node->copy, used));
  for (;;) {
    while (S.spare == UNIT_STORE_NO_ADDRESS) {
      // Blocks held since open (unreadable there) serve only when no free
      // block is left: a later boot may still read them.
      UnitStoreBlockNode* f = kv_list_first(S.free_list);
      if (f == nullptr) f = kv_list_first(S.held);
      if (f == nullptr) return KV_ERR_FLASH;
      if (f->copy != nullptr) S.cb.free(f->copy);
      const uint32_t addr = f->address;
      kv_list_remove(f);
      S.cb.free(f);
      // A block whose erase fails, or that the erase retired, is no spare.
      if (S.cb.erase(addr) != 0 && S.cb.is_bad(addr) == 0) S.spare = addr;
    }
    if (S.cb.write(S.spare, node->copy, used) != 0) break;
    S.cb.erase(S.spare);  // the write retired it or left it partly written
    S.spare = UNIT_STORE_NO_ADDRESS;
  }
  // Both places now hold a valid copy with the same sequence; the old one
  // goes only after the new one is complete.
  const uint32_t old = node->address;
  node->address = S.spare;
  S.spare = UNIT_STORE_NO_ADDRESS;
  if (old != UNIT_STORE_NO_ADDRESS) {
    if (kv_erase_and_check(old)) {
      S.spare = old;
    } else {
      hold_stuck_copy(node, old, used);
    }
  }
  return KV_OK;
}

UnitStoreStatus kv_release_block(UnitStoreBlockNode* node) {
  if (!kv_list_contains(S.in_use, node)) return KV_ERR_BUSY;
  if (!kv_erase_and_check(node->address)) return KV_ERR_FLASH;
  kv_drop_moves_of(node);
  kv_list_remove(node);
  if (node->copy) S.cb.free(node->copy);
  node->copy = nullptr;
  node->capacity = 0;
  kv_list_append(S.free_list, node);
  return KV_OK;
}

static uint32_t in_use_count() {
  uint32_t n = 0;
  for (UnitStoreBlockNode* b = kv_list_first(S.in_use); b; b = kv_list_next(S.in_use, b)) n++;
  return n;
}

void kv_release_empty_blocks() {
  UnitStoreBlockNode* b = kv_list_first(S.in_use);
  while (b != nullptr && in_use_count() > 1) {
    UnitStoreBlockNode* next = kv_list_next(S.in_use, b);
    if (kv_first_unit(b->copy, kv_node_used(b)) == KV_NO_UNIT) {
      if (S.cursor_block == b) {
        S.cursor_block = nullptr;
        S.cursor_unit = KV_NO_UNIT;
      }
      // An empty block that cannot be erased holds nothing: keep it out of
      // use with its sequence reserved.
      if (kv_release_block(b) != KV_OK) hold(b);
    }
    b = next;
  }
}

// A block that carries one id twice (the store never writes one) keeps the
// first, the copy reads find; the RAM copy drops the rest, and the next
// write of the block takes that to flash. Otherwise a write or delete
// would change the first and leave a later one to reappear.
static void drop_repeats_in_block(UnitStoreBlockNode* n) {
  for (uint32_t u = kv_first_unit(n->copy, kv_node_used(n)); u != KV_NO_UNIT;
       u = kv_next_unit_in_block(n->copy, kv_node_used(n), u)) {
    const uint32_t id = kv_unit_id(n->copy, u);
    uint32_t v = kv_next_unit_in_block(n->copy, kv_node_used(n), u);
    while (v != KV_NO_UNIT) {
      const uint32_t after = kv_next_unit_in_block(n->copy, kv_node_used(n), v);
      if (kv_unit_id(n->copy, v) != id) {
        v = after;
        continue;
      }
      kv_remove_unit(n, v);  // the unit after v, if any, moves down to v
      if (after == KV_NO_UNIT) v = KV_NO_UNIT;
    }
  }
}

UnitStoreStatus kv_resolve_duplicates() {
  for (UnitStoreBlockNode* a = kv_list_first(S.in_use); a; a = kv_list_next(S.in_use, a)) drop_repeats_in_block(a);
  // Two copies of one block: a cut fell between writing the spare and
  // erasing the old place. The first in flash order stays.
  for (UnitStoreBlockNode* a = kv_list_first(S.in_use); a; a = kv_list_next(S.in_use, a)) {
    for (UnitStoreBlockNode* b = kv_list_next(S.in_use, a); b; b = kv_list_next(S.in_use, b)) {
      if (b->copy[KV_HDR_SEQUENCE] != a->copy[KV_HDR_SEQUENCE]) continue;
      if (kv_release_block(b) != KV_OK) hold(b);
      break;
    }
  }
  // A unit in several blocks: a cut fell between writing its new block and
  // removing it from the old one. It stays only in the last block.
  for (UnitStoreBlockNode* a = kv_list_first(S.in_use); a; a = kv_list_next(S.in_use, a)) {
    UnitStoreBlockNode* later = kv_list_next(S.in_use, a);
    if (later == nullptr) break;
    bool again = true;
    while (again) {
      again = false;
      const uint32_t used = kv_node_used(a);
      for (uint32_t u = kv_first_unit(a->copy, used); u != KV_NO_UNIT; u = kv_next_unit_in_block(a->copy, used, u)) {
        UnitStoreBlockNode* where = nullptr;
        if (kv_find_unit(kv_unit_id(a->copy, u), later, &where) == KV_NO_UNIT) continue;
        kv_remove_unit(a, u);
        const UnitStoreStatus s = kv_write_block(a);
        if (s != KV_OK) return s;
        again = true;
        break;
      }
    }
  }
  kv_release_empty_blocks();
  return KV_OK;
}

UnitStoreStatus kv_open(uint8_t area_id, uint8_t mode) {
  if (S.open_mode != 0) return KV_ERR_BUSY;
  if (mode == 0 || ((mode & KV_MODE_BUFFERED) && (mode & KV_MODE_WRITE_THROUGH))) return KV_ERR_ARGUMENT;
  const UnitStoreCallbacks& cb = S.cb;
  if (!cb.read || !cb.is_bad || !cb.alloc || !cb.free) return KV_ERR_CONFIG;
  if ((mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH)) && (!cb.write || !cb.erase)) return KV_ERR_CONFIG;
  S.in_use = kv_new_list_head();
  S.free_list = kv_new_list_head();
  S.held = kv_new_list_head();
  if (!S.in_use || !S.free_list || !S.held) {
    UnitStoreBlockNode* heads[] = {S.in_use, S.free_list, S.held};
    for (UnitStoreBlockNode* h : heads)
      if (h) cb.free(h);
    S.in_use = S.free_list = S.held = nullptr;
    return KV_ERR_NO_MEMORY;
  }
  S.open_mode = mode;
  S.area_id = area_id;
  S.spare = UNIT_STORE_NO_ADDRESS;
  S.format_type = 0;
  S.cursor_unit = KV_NO_UNIT;
  S.cursor_block = nullptr;
  S.move_count = 0;

  for (uint32_t i = 0; i < S.block_count; i++) {
    const uint32_t addr = S.base + i * S.block_size;
    if (cb.is_bad(addr) != 0) continue;
    uint8_t hdr[KV_BLOCK_HEADER_SIZE];
    UnitStoreBlockNode* n = kv_new_node(addr);
    if (n == nullptr) {
      kv_close();
      return KV_ERR_NO_MEMORY;
    }
    if (cb.read(addr, hdr, sizeof hdr) == 0) {
      // Unreadable is not free: the block may hold units (the status word);
      // it is left as it is.
      kv_list_append(S.held, n);
      continue;
    }
    if (get_le32(hdr) != UNIT_STORE_MAGIC) {
      kv_list_append(S.free_list, n);
      continue;
    }
    const uint32_t used = kv_block_used_size(hdr, S.block_size);
    auto* copy = static_cast<uint8_t*>(cb.alloc(used));
    if (copy == nullptr) {
      cb.free(n);
      kv_close();
      return KV_ERR_NO_MEMORY;
    }
    if (cb.read(addr, copy, used) == 0) {
      cb.free(copy);
      if (hdr[KV_HDR_AREA] != area_id) {  // another area's block: not ours to judge
        cb.free(n);
        continue;
      }
      n->copy = static_cast<uint8_t*>(cb.alloc(KV_BLOCK_HEADER_SIZE));
      if (n->copy != nullptr) mem_copy(n->copy, hdr, KV_BLOCK_HEADER_SIZE);
      kv_list_append(S.held, n);
      continue;
    }
    if (kv_block_used_size(copy, S.block_size) != used || kv_block_checksum(copy, used) != get_le32(copy + KV_HDR_CHECKSUM) ||
        !kv_format_type_valid(copy[KV_HDR_FORMAT_TYPE])) {
      cb.free(copy);
      kv_list_append(S.free_list, n);
      continue;
    }
    if (copy[KV_HDR_AREA] != area_id) {
      cb.free(copy);
      cb.free(n);
      continue;
    }
    n->copy = copy;
    n->capacity = used;
    kv_list_append(S.in_use, n);
  }

  // A held block of ours whose sequence is in use by a valid block is a
  // torn copy of that block: it is free after all.
  UnitStoreBlockNode* h = kv_list_first(S.held);
  while (h != nullptr) {
    UnitStoreBlockNode* next = kv_list_next(S.held, h);
    if (h->copy != nullptr) {
      for (UnitStoreBlockNode* b = kv_list_first(S.in_use); b; b = kv_list_next(S.in_use, b)) {
        if (b->copy[KV_HDR_SEQUENCE] != h->copy[KV_HDR_SEQUENCE]) continue;
        kv_list_remove(h);
        cb.free(h->copy);
        h->copy = nullptr;
        kv_list_append(S.free_list, h);
        break;
      }
    }
    h = next;
  }

  const UnitStoreStatus r = kv_resolve_duplicates();
  if (r != KV_OK && r != KV_ERR_NOT_OPEN) {
    kv_close();
    return r;
  }
  UnitStoreBlockNode* first = kv_list_first(S.in_use);
  if (first == nullptr) {
    S.opened = 0;
    return KV_ERR_NOT_OPEN;
  }
  S.opened = 1;
  S.format_type = first->copy[KV_HDR_FORMAT_TYPE];
  kv_next_unit();
  return KV_OK;
}

UnitStoreStatus kv_configure_and_open(const UnitStoreCallbacks* callbacks, uint8_t mode, uint8_t area_id,
                                      uint32_t base, uint32_t block_size, uint32_t block_count) {
  const UnitStoreStatus s = kv_configure(callbacks, base, block_size, block_count);
  return s == KV_OK ? kv_open(area_id, mode) : s;
}

UnitStoreStatus kv_commit() {
  if (!kv_is_open()) return KV_ERR_NOT_OPEN;
  if (!(S.open_mode & KV_MODE_BUFFERED)) return KV_ERR_MODE;
  // Every block in use, each after the blocks its moved-out units went to:
  // a unit that changes block is on flash in one of them at any cut.
  for (UnitStoreBlockNode* b = kv_list_first(S.in_use); b; b = kv_list_next(S.in_use, b)) b->written = 0;
  for (;;) {
    UnitStoreBlockNode* next = nullptr;
    bool pending = false;
    for (UnitStoreBlockNode* b = kv_list_first(S.in_use); b && !next; b = kv_list_next(S.in_use, b)) {
      if (b->written) continue;
      pending = true;
      bool ready = true;
      for (uint32_t i = 0; i < S.move_count && ready; i++)
        if (S.moves[i].from == b && S.moves[i].to != b && !S.moves[i].to->written) ready = false;
      if (ready) next = b;
    }
    if (!pending) break;
    if (next == nullptr) return KV_ERR_BUSY;  // a cycle; kv_write never makes one
    const UnitStoreStatus s = kv_write_block(next);
    if (s != KV_OK) return s;
    next->written = 1;
  }
  S.move_count = 0;
  kv_release_empty_blocks();
  return KV_OK;
}

UnitStoreStatus kv_format(uint8_t format_type) {
  if (!(S.open_mode & (KV_MODE_BUFFERED | KV_MODE_WRITE_THROUGH))) return KV_ERR_MODE;
  if (!kv_format_type_valid(format_type)) return KV_ERR_FORMAT_TYPE;
  UnitStoreBlockNode* b;
  while ((b = kv_list_first(S.in_use)) != nullptr) {
    kv_list_remove(b);
    S.cb.free(b->copy);
    b->copy = nullptr;
    b->capacity = 0;
    kv_list_append(S.free_list, b);
  }
  S.move_count = 0;
  S.cursor_block = nullptr;
  S.cursor_unit = KV_NO_UNIT;
  if (S.spare != UNIT_STORE_NO_ADDRESS) {
    UnitStoreBlockNode* n = kv_new_node(S.spare);
    if (n == nullptr) return KV_ERR_NO_MEMORY;
    kv_list_append(S.free_list, n);
    S.spare = UNIT_STORE_NO_ADDRESS;
  }
  // Every free block is erased; one that will not erase is kept out.
  UnitStoreBlockNode* f = kv_list_first(S.free_list);
  while (f != nullptr) {
    UnitStoreBlockNode* next = kv_list_next(S.free_list, f);
    if (!kv_erase_and_check(f->address)) hold(f);
    f = next;
  }
  UnitStoreBlockNode* n = kv_list_first(S.free_list);
  if (n == nullptr) return KV_ERR_FLASH;
  uint32_t capacity = 0;
  uint8_t* copy = kv_new_block(format_type, &capacity);
  if (copy == nullptr) return KV_ERR_NO_MEMORY;
  kv_list_remove(n);
  n->copy = copy;
  n->capacity = capacity;
  kv_list_append(S.in_use, n);
  const UnitStoreStatus s = kv_write_block(n);
  if (s != KV_OK) return s;
  S.format_type = format_type;
  S.opened = 1;
  return KV_OK;
}

UnitStoreStatus kv_area_format_type(uint8_t* out_type, uint8_t area_id) {
  if (S.block_count == 0) return KV_ERR_CONFIG;
  if (kv_is_open() && S.area_id == area_id) {
    *out_type = S.format_type;
    return KV_OK;
  }
  *out_type = 0;
  for (uint32_t i = 0; i < S.block_count; i++) {
    uint8_t hdr[KV_BLOCK_HEADER_SIZE];
    if (S.cb.read == nullptr || S.cb.read(S.base + i * S.block_size, hdr, sizeof hdr) == 0) continue;
    if (get_le32(hdr) == UNIT_STORE_MAGIC && hdr[KV_HDR_AREA] == area_id) {
      *out_type = hdr[KV_HDR_FORMAT_TYPE];
      break;
    }
  }
  return KV_OK;
}
