// Logical block manager: places the engine's block writes of one partition
// on its good NAND blocks and keeps the two backup slots, with its state in
// `image_backup`.
//
// Logical block i is always the i-th good block of the map, so a plain
// bad-block-skipping read of the partition sees the logical image. Every
// block program is bracketed by two metadata saves; after a power cut the
// next lbm_open finishes what the newest valid metadata copy recorded: a cut
// block program comes back erased, a cut relocation is completed.
#pragma once
#include <stdint.h>

#include "agent/port_context.h"

constexpr uint32_t LBM_METADATA_SIZE = 32852;
constexpr uint32_t LBM_MAP_ENTRIES = 8192;
constexpr uint32_t LBM_NONE = 0xFFFFFFFF;

// 1 when the manager is open for the context's partition (loading or
// creating its metadata and finishing a pending operation), 0 on failure.
int32_t lbm_open(const PortContext* ctx);
// Write one block (B bytes) to logical block k (< 8192); 1 or 0.
int32_t lbm_write_block(const PortContext* ctx, uint32_t k, const uint8_t* data);
// Read `size` (<= B) bytes of backup slot 0 or 1; a slot never written
// reads as 0xFF; 1 or 0.
int32_t lbm_read_backup(const PortContext* ctx, uint8_t* buffer, uint32_t slot, uint32_t size);
// Like lbm_read_backup, from byte `offset` inside the slot (offset + size <= B).
int32_t lbm_read_backup_at(const PortContext* ctx, uint8_t* buffer, uint32_t slot, uint32_t offset,
                           uint32_t size);
// Write B bytes to backup slot 0 or 1; 1 or 0. The data goes to another
// block than the slot's current one whenever image_backup has room, so a
// power cut during the write leaves the slot reading as it was.
int32_t lbm_write_backup(const PortContext* ctx, uint32_t slot, const uint8_t* data);

// Drop the RAM state, as a power-up does (buffers already taken are kept).
void lbm_state_reset();
