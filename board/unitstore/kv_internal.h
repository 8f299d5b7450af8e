// Routines shared by the unit store core's files.
#pragma once
#include <stdint.h>

#include "board/unitstore/unit_store_core.h"

bool kv_is_open();
uint32_t kv_node_used(const UnitStoreBlockNode* node);
bool kv_erase_and_check(uint32_t address);
uint8_t kv_next_sequence();
// A fresh RAM block of the type (2048 bytes for type 2, the block for type 1).
uint8_t* kv_new_block(uint8_t format_type, uint32_t* capacity);
// Commits one block through the spare; on failure the RAM copy and the old
// flash copy stay as they were.
UnitStoreStatus kv_write_block(UnitStoreBlockNode* node);
UnitStoreStatus kv_release_block(UnitStoreBlockNode* node);
void kv_release_empty_blocks();
UnitStoreStatus kv_resolve_duplicates();
// The first unit with `id` from `start` (nullptr: the first block) on, in
// list order; KV_NO_UNIT when none.
uint32_t kv_find_unit(uint32_t id, UnitStoreBlockNode* start, UnitStoreBlockNode** out_block);
void kv_remove_unit(UnitStoreBlockNode* node, uint32_t offset);
// Forgets the moves that involve `node` (it is leaving the in-use list).
void kv_drop_moves_of(const UnitStoreBlockNode* node);
