// Chunk and block tables of a compressed section's old and new image, the
// per-sector maps (chunk in effect, saved decompressor state, flags) and
// the initial states the delta supplies. Read from the literal-bytes
// stream; every count, offset and length is checked against the image,
// the stream and the arena before use (0x8000000D, or 0x8000001E when the
// arena is exhausted; also in wdxG.error).
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

struct DeltaStream;

// Block-table entry bits: the block is stored / taken as raw bytes.
constexpr uint32_t BLOCK_STORED = 0x80000000;
constexpr uint32_t BLOCK_RAW = 0x40000000;
constexpr uint32_t BLOCK_OFFSET_MASK = 0x3FFFFFFF;
constexpr uint32_t SINGLE_BLOCK = 0x7FFFFFFF;
constexpr uint32_t NO_SECTOR = 0xFFFF;  // closes a list of states

// Reads one chunk table into d: the chunk records between two sentinels,
// the block table, pending / stateFlags, the sector map and the codec blob.
// Chunks must lie inside [0, image_size) of compressed space, uncompressed
// ends below 2^31, compressed ends below 2^30 (the entry bits), blocks in
// order inside their chunk; the blob inside the stream.
EngineError comp_read_chunk_table(CompImageDesc* d, uint32_t image_size, DeltaStream* s, uint32_t align);
// Builds sectorChunk from the chunk records and sets the empty state of
// every sector that starts outside a chunk or at its start. Entry
// sectorCount holds the back sentinel.
EngineError comp_map_sectors(CompChunk* first, CompImageDesc* d);
// Reads the initial states into a store of the size the delta gives: each
// for a sector below sectorCount, framed as a PendingState, inside the store.
EngineError comp_read_extra_blobs(CompImageDesc* d, DeltaStream* s);

// The chunk records of d: front sentinel at index -1, back sentinel at
// chunkCount.
CompChunk* comp_chunks(const CompImageDesc* d);
CompChunk* comp_sector_chunk(const CompImageDesc* d, uint32_t sector);
uint32_t* comp_block_entries(const CompChunk* c);
// Number of block-table entries of chunk c (0 for a sentinel).
uint32_t comp_chunk_blocks(const CompChunk* c);
// The shared empty PendingState of d.
uint8_t* comp_empty_state(const CompImageDesc* d);
uint8_t* comp_state_flags(const CompImageDesc* d);
uint32_t* comp_pending(const CompImageDesc* d);

// Offset of uncompressed position u inside its block of chunk c, the block
// index in *block: a block whose compressed start lies after compressed
// position p is taken as the one before. The index stays inside the chunk.
uint32_t comp_block_of(const CompChunk* c, uint32_t u, uint32_t p, uint32_t block_size, uint32_t* block);
// The last of count records whose uncompOffset is at most position; the
// record in front of the first when none.
const CompChunk* chunk_floor(const CompChunk* records, uint32_t position, uint32_t count);

// PendingState framing: u16 L, L bytes, u16 W, W bytes. The record's bytes
// in total, or 0 when they would pass limit bytes.
uint32_t pending_state_size(const uint8_t* state, uint32_t limit);
