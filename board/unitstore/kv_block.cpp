// Unit store block format and the block lists.
#include "board/unitstore/unit_store_core.h"
#include "board/platform/le_bytes.h"

bool kv_format_type_valid(uint32_t type) { return type == KV_FORMAT_TYPE_1 || type == KV_FORMAT_TYPE_2; }

// Rounds up to a multiple of four, so 5 becomes 8 and 8 stays 8. The 64-bit type keeps a size near
// 4 GiB, as a damaged header could hold, from wrapping to a small one.
uint64_t kv_padded_size(uint64_t size) { return (size + 3) & ~uint64_t(3); }

// Code 0 means one page, code 1 two pages, and 255 the whole block. The result is capped at
// block_size because the code may come straight from flash.
uint32_t kv_block_used_size(const uint8_t* copy, uint32_t block_size) {
  const uint32_t code = copy[KV_HDR_USED_CODE];
  if (code == 255) return block_size;
  const uint32_t used = (code + 1) * KV_PAGE_SIZE;
  return used < block_size ? used : block_size;
}

void kv_set_used_size(uint8_t* copy, uint32_t used, uint32_t block_size) {
  // Sizes round up to whole pages, so one byte over a page is stored as code 1 and reads back as
  // two pages. Zero is handled apart because used - 1 would wrap.
  if (used >= block_size || used > KV_MAX_CODED_SIZE) copy[KV_HDR_USED_CODE] = 255;
  else copy[KV_HDR_USED_CODE] = static_cast<uint8_t>(used == 0 ? 0 : (used - 1) / KV_PAGE_SIZE);
}

// This is Adler-32 over the used part without its first 8 bytes. Runs of 5552 bytes are the
// longest for which b cannot overflow 32 bits before the modulo.
uint32_t kv_block_checksum(const uint8_t* copy, uint32_t used) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  uint32_t i = 8;
  while (i < used) {
    uint32_t run = used - i < 5552 ? used - i : 5552;
    while (run--) {
      a += copy[i++];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

uint32_t kv_unit_id(const uint8_t* copy, uint32_t offset) { return get_le32(copy + offset); }
uint32_t kv_unit_data_size(const uint8_t* copy, uint32_t offset) { return get_le32(copy + offset + 4); }

// The unit at `offset` exists when its header carries the magic and the
// header and data both lie inside the used part (sizes come from flash).
static bool unit_at(const uint8_t* copy, uint32_t used, uint32_t offset) {
  // The header must fit before its magic and size are read, and the 64-bit sums keep a large
  // offset or size from wrapping past the check.
  if (uint64_t(offset) + KV_UNIT_HEADER_SIZE > used) return false;
  if (get_le32(copy + offset + 8) != UNIT_STORE_MAGIC) return false;
  return uint64_t(offset) + KV_UNIT_HEADER_SIZE + kv_unit_data_size(copy, offset) <= used;
}

uint32_t kv_first_unit(const uint8_t* copy, uint32_t used) {
  return unit_at(copy, used, KV_BLOCK_HEADER_SIZE) ? KV_BLOCK_HEADER_SIZE : KV_NO_UNIT;
}

uint32_t kv_next_unit_in_block(const uint8_t* copy, uint32_t used, uint32_t offset) {
  // The offset must be that of an existing unit, since its size field is read here. Every step
  // covers at least a unit header, so a walk always moves forward and ends.
  const uint64_t next = uint64_t(offset) + KV_UNIT_HEADER_SIZE + kv_padded_size(kv_unit_data_size(copy, offset));
  if (next >= used) return KV_NO_UNIT;
  return unit_at(copy, used, static_cast<uint32_t>(next)) ? static_cast<uint32_t>(next) : KV_NO_UNIT;
}

uint32_t kv_find_unit_in_block(const uint8_t* copy, uint32_t used, uint32_t id) {
  for (uint32_t u = kv_first_unit(copy, used); u != KV_NO_UNIT; u = kv_next_unit_in_block(copy, used, u))
    if (kv_unit_id(copy, u) == id) return u;
  return KV_NO_UNIT;
}

uint32_t kv_units_end(const uint8_t* copy, uint32_t used) {
  uint32_t end = KV_BLOCK_HEADER_SIZE;
  for (uint32_t u = kv_first_unit(copy, used); u != KV_NO_UNIT; u = kv_next_unit_in_block(copy, used, u)) {
    const uint64_t e = uint64_t(u) + KV_UNIT_HEADER_SIZE + kv_padded_size(kv_unit_data_size(copy, u));
    // unit_at checks the size without padding, so the last unit's padding can reach past the used
    // part; the end is cut back to it.
    end = e > used ? used : static_cast<uint32_t>(e);
  }
  return end;
}

// ---- lists ----

UnitStoreBlockNode* kv_new_node(uint32_t address) {
  auto* n = static_cast<UnitStoreBlockNode*>(unit_store.cb.alloc(sizeof(UnitStoreBlockNode)));
  if (n == nullptr) return nullptr;
  // A node linked to itself is both an empty list head and a node in no list; hold() relies on
  // this to see whether it must unlink first.
  n->prev = n;
  n->next = n;
  n->address = address;
  n->copy = nullptr;
  n->capacity = 0;
  return n;
}

UnitStoreBlockNode* kv_new_list_head() { return kv_new_node(UNIT_STORE_NO_ADDRESS); }

// The node must be in no list, or its old neighbours would go on pointing at it. Adding at the
// tail keeps the blocks found by kv_open in flash order, which duplicate resolution depends on.
void kv_list_append(UnitStoreBlockNode* head, UnitStoreBlockNode* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

bool kv_list_contains(const UnitStoreBlockNode* head, const UnitStoreBlockNode* node) {
  for (const UnitStoreBlockNode* n = head->next; n != head; n = n->next)
    if (n == node) return true;
  return false;
}

// Fetch the next node before removing one: afterwards the node points to itself, and kv_list_next
// would return it again and again.
void kv_list_remove(UnitStoreBlockNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node;
  node->next = node;
}

UnitStoreBlockNode* kv_list_first(const UnitStoreBlockNode* head) {
  return head->next == head ? nullptr : head->next;
}

UnitStoreBlockNode* kv_list_next(const UnitStoreBlockNode* head, const UnitStoreBlockNode* node) {
  return node->next == head ? nullptr : node->next;
}

// Frees each node with its copy, then the head, through the store's callbacks, which must still be
// set. A null head is accepted, so kv_close also works when no lists exist.
void kv_free_list(UnitStoreBlockNode* head) {
  if (head == nullptr) return;
  UnitStoreBlockNode* n = head->next;
  while (n != head) {
    UnitStoreBlockNode* next = n->next;
    if (n->copy) unit_store.cb.free(n->copy);
    unit_store.cb.free(n);
    n = next;
  }
  unit_store.cb.free(head);
}
