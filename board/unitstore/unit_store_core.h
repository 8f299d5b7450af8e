// The unit store core: numbered units kept in the erase blocks of one raw
// partition, with RAM copies of the blocks in use. It reaches flash and
// memory only through UnitStoreCallbacks (the NAND port supplies them).
//
// On flash a block is a 12-byte header {u32 magic, u32 Adler-32 of bytes 8
// up to the end of the used part, u8 format type, u8 sequence, u8 area id,
// u8 used size code} followed by units {u32 id, u32 size, u32 magic, u32
// 0xFFFFFFFF, data padded with 0xFF to 4 bytes}, all little-endian.
//
// Power cuts: a block is committed by writing its new content to an erased
// spare block before its old place is erased, so a cut leaves the old or the
// new copy valid. A commit writes a block that a unit moved into before the
// block the unit left, so the unit is on flash throughout; after a cut the
// next open keeps one copy of each unit (the last acknowledged value or the
// value of the commit that was in flight).
//
// Results: every core routine answers a UnitStoreStatus, KV_OK (0) or the
// failure; the callbacks (the port) answer 1 done, 0 failed.
#pragma once
#include <stdint.h>

enum UnitStoreStatus : int32_t {
  KV_OK = 0,
  KV_ERR_BUSY = 1,          // already open, or a list operation failed
  KV_ERR_FORMAT_TYPE = 2,
  KV_ERR_NO_MEMORY = 3,
  KV_ERR_NO_UNIT = 4,       // no such unit, or the cursor is at the end
  KV_ERR_MODE = 5,          // the open mode does not allow it
  KV_ERR_NOT_OPEN = 6,      // not open, or no block of the area in use
  KV_ERR_ARGUMENT = 7,
  KV_ERR_FLASH = 8,         // a flash callback failed, no free block, unit too big
  KV_ERR_CONFIG = 10,
};

constexpr uint32_t UNIT_STORE_MAGIC = 0x3BF8E9C1;
constexpr uint32_t UNIT_STORE_NO_ADDRESS = 0xB00BB00B;
constexpr uint32_t KV_BLOCK_HEADER_SIZE = 12;
// Byte offsets of the block header's fields.
constexpr uint32_t KV_HDR_MAGIC = 0;
constexpr uint32_t KV_HDR_CHECKSUM = 4;
constexpr uint32_t KV_HDR_FORMAT_TYPE = 8;
constexpr uint32_t KV_HDR_SEQUENCE = 9;
constexpr uint32_t KV_HDR_AREA = 10;
constexpr uint32_t KV_HDR_USED_CODE = 11;
// Format types: in type 2 the used size code follows every removal.
constexpr uint8_t KV_FORMAT_TYPE_1 = 1;
constexpr uint8_t KV_FORMAT_TYPE_2 = 2;
constexpr uint32_t KV_UNIT_HEADER_SIZE = 16;
constexpr uint32_t KV_PAGE_SIZE = 2048;
constexpr uint32_t KV_MAX_CODED_SIZE = 522240;  // used sizes above this code as 255
constexpr uint32_t KV_NO_UNIT = 0xFFFFFFFF;     // offset of no unit

enum UnitStoreOpenMode : uint8_t {
  KV_MODE_READ = 1,
  KV_MODE_BUFFERED = 2,       // changes reach flash at kv_commit
  KV_MODE_WRITE_THROUGH = 4,  // every change is written at once
};

struct UnitStoreCallbacks {
  int32_t (*read)(uint32_t address, void* buffer, uint32_t length);        // non-zero: all read
  int32_t (*write)(uint32_t address, const void* data, uint32_t length);   // non-zero: written
  int32_t (*erase)(uint32_t block_address);                                // non-zero: erased or retired
  int32_t (*is_bad)(uint32_t block_address);                               // non-zero: bad
  void* (*alloc)(uint32_t size);
  void (*free)(void* memory);
};

struct UnitStoreBlockNode {
  UnitStoreBlockNode* prev;
  UnitStoreBlockNode* next;
  uint32_t address;  // UNIT_STORE_NO_ADDRESS when not placed
  uint8_t* copy;     // RAM copy of the used part (none for free blocks)
  uint32_t capacity; // bytes allocated for the copy
  uint32_t written;  // set by kv_commit once this commit has written it
};

// A unit moved since the last commit: `from` holds its committed copy on
// flash, `to` its new one; the commit writes `to` before `from`.
struct KvMove {
  UnitStoreBlockNode* from;
  UnitStoreBlockNode* to;
  uint32_t id;
};
constexpr uint32_t KV_MOVES_MAX = 32;

struct UnitStore {
  uint8_t open_mode;
  uint8_t area_id;
  uint8_t opened;
  uint8_t format_type;
  uint32_t base;
  uint32_t block_size;
  uint8_t block_count;
  uint32_t spare;
  uint32_t cursor_unit;             // offset in cursor_block's copy, KV_NO_UNIT for none
  UnitStoreBlockNode* cursor_block;
  UnitStoreCallbacks cb;
  UnitStoreBlockNode* in_use;
  UnitStoreBlockNode* free_list;
  // Blocks kept out of use: unreadable at open (they may hold units that a
  // later boot can read, so they become spares only when no free block is
  // left), and old copies that could not be erased (their sequence stays
  // reserved). A held node's copy is its 12-byte header, when it was read.
  UnitStoreBlockNode* held;
  KvMove moves[KV_MOVES_MAX];
  uint32_t move_count;
};

// The one store. Zero is its power-on state.
extern UnitStore unit_store;

// Configuration and life.
UnitStoreStatus kv_configure(const UnitStoreCallbacks* callbacks, uint32_t base, uint32_t block_size,
                             uint32_t block_count);
UnitStoreStatus kv_open(uint8_t area_id, uint8_t mode);
UnitStoreStatus kv_close();
UnitStoreStatus kv_configure_and_open(const UnitStoreCallbacks* callbacks, uint8_t mode, uint8_t area_id,
                                      uint32_t base, uint32_t block_size, uint32_t block_count);
// Erases the area's blocks and starts it empty with one block of `format_type`.
// KV_ERR_FLASH, with the store shut, when a block that holds data of the area
// (in use, free or held) cannot be erased: its units would return at the next
// open. A free block without such data that cannot be erased is only kept out
// of use; held blocks of unknown or other areas are left as they are.
UnitStoreStatus kv_format(uint8_t format_type);
UnitStoreStatus kv_area_format_type(uint8_t* out_type, uint8_t area_id);

// Units.
uint32_t kv_unit_size(uint32_t id);
// 0 and *size when present; 4 absent; 6 not open.
UnitStoreStatus kv_unit_find_size(uint32_t id, uint32_t* size);
UnitStoreStatus kv_read(uint32_t id, void* buffer, uint32_t length);
// Writes the unit. A failure leaves the store as it was (the old unit stays).
UnitStoreStatus kv_write(uint32_t id, const void* data, uint32_t length);
UnitStoreStatus kv_delete(uint32_t id);
UnitStoreStatus kv_commit();

// Cursor (read-only mode).
UnitStoreStatus kv_next_unit();
UnitStoreStatus kv_read_current(uint32_t* out_id, void* buffer, uint32_t length);
UnitStoreStatus kv_current_size(uint32_t* out_size);

// Block format (a copy is the used part of a block, from its header).
bool kv_format_type_valid(uint32_t type);
uint64_t kv_padded_size(uint64_t size);
uint32_t kv_block_used_size(const uint8_t* copy, uint32_t block_size);
void kv_set_used_size(uint8_t* copy, uint32_t used, uint32_t block_size);
uint32_t kv_block_checksum(const uint8_t* copy, uint32_t used);
// Offsets of units inside a copy; KV_NO_UNIT at the end of the chain. A unit
// exists only when its header and its data lie inside the used part.
uint32_t kv_first_unit(const uint8_t* copy, uint32_t used);
uint32_t kv_next_unit_in_block(const uint8_t* copy, uint32_t used, uint32_t offset);
uint32_t kv_find_unit_in_block(const uint8_t* copy, uint32_t used, uint32_t id);
// End of the last unit (KV_BLOCK_HEADER_SIZE when there is none).
uint32_t kv_units_end(const uint8_t* copy, uint32_t used);
uint32_t kv_unit_id(const uint8_t* copy, uint32_t offset);
uint32_t kv_unit_data_size(const uint8_t* copy, uint32_t offset);

// List primitives.
UnitStoreBlockNode* kv_new_node(uint32_t address);
UnitStoreBlockNode* kv_new_list_head();
void kv_list_append(UnitStoreBlockNode* head, UnitStoreBlockNode* node);
bool kv_list_contains(const UnitStoreBlockNode* head, const UnitStoreBlockNode* node);
void kv_list_remove(UnitStoreBlockNode* node);
UnitStoreBlockNode* kv_list_first(const UnitStoreBlockNode* head);
UnitStoreBlockNode* kv_list_next(const UnitStoreBlockNode* head, const UnitStoreBlockNode* node);
void kv_free_list(UnitStoreBlockNode* head);
