// CramfsOffsetMap of a cramfs image: for every regular file with data and
// every symbolic link, the inode's position and the value its data-offset
// field (word 2 bits 6-31) takes in the normalised stream, where every
// block of the image counts 12 bytes more than its uncompressed size.
// Pairs {u32 inode position, u32 value} LE in ascending inode position,
// closed by a zero pair. Nothing in the update calls it: the delta carries
// the map it needs.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

// image + x is partition position x; the cramfs image starts at
// d->imageBase and image_len bounds every read. The map (from the arena)
// becomes d's StoredGzipHeader, its length the end of the inode area
// relative to the image start. 0, 0x8000000D for an inode area that runs
// past image_len, or the arena's failure.
EngineError cramfs_build_offset_map(const uint8_t* image, uint32_t image_len, CompImageDesc* d);
