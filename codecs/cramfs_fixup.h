// Fix-ups of cramfs metadata whose values depend on where the compressed
// blocks lie: the per-file block pointer tables, the inode data offsets and
// the superblock size. Positions are partition offsets; base + x is the byte
// at position x.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"

constexpr uint32_t CRAMFS_PAGE = 4096;

// Modes 3 and 4: returns off, touches nothing. Modes 0-2 rewrite the part
// of [off, off + len) inside the chunk's block pointer table and return 0:
// mode 0 the pointers as cramfs stores them (block end relative to the
// image start), mode 1 zeros, mode 2 the normalised pointers (every block
// 12 bytes longer than its data); mode 2 also patches the inodes listed in
// the new descriptor's CramfsOffsetMap and the superblock size. A chunk
// whose first block is stored is left alone. Only bytes inside the range
// are written.
uint32_t cramfs_fixup(uint32_t off, uint32_t len, uint8_t* base, const CompChunk* chunk, uint32_t mode,
                      const CompImageDesc* descriptor);
// The inode and superblock part of mode 2; range_start is base + off.
void cramfs_patch_inode_offsets(uint8_t* range_start, uint32_t off, uint32_t len, uint32_t mode,
                                const CompImageDesc* descriptor, const CompChunk* chunk);
