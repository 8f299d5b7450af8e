// Range reads and writes over the port in flash-block pieces. Only
// backup_range_sig (in handlers.h) is used by the update; these serve the
// file-system partitions this system does not update. Scratch RAM comes
// from the installer allocator's low end and goes back before returning
// (0x8000001E when there is none).
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// CRC-32 of the source range read through the caller's block-sized buffer.
EngineError source_range_sig(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t block_size,
                             uint32_t* out_sig);
// The source range through the port dispatch, in block-bounded pieces.
EngineError image_read_range(uint8_t* buffer, uint32_t address, uint32_t length, uint32_t block_size);
// The backup blocks of BackupBlockList read as one area; 0x8008000E for a
// range beyond the NumBuff blocks.
EngineError backup_read_range(uint8_t* buffer, uint32_t offset, uint32_t length, uint32_t block_size);
// Writes a range block by block; a partial block is completed from flash
// (keep) or with zeros.
EngineError flash_write_range(const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t block_size,
                              bool keep);
// One block of a move of [source, source + length) by shift bytes: its
// bytes inside the moved range come from shift bytes lower, the others
// from the block itself.
EngineError flash_move_read_block(uint32_t source, uint32_t length, uint32_t block_size, int32_t shift,
                                  uint32_t block_address, uint8_t* buffer);
// Moves [source, source + length) to destination block by block (last
// block first when moving up); with backup and overlapping ranges, each
// block is saved to the first backup block before it is rewritten.
// 0x80010002 (logged) when the scratch block cannot be given back.
EngineError flash_move_range(uint32_t source, uint32_t length, uint32_t destination, uint32_t block_size,
                             bool backup);
// Writes an unaligned buffer: a partly covered block is read into the
// file-system update's work buffer, saved to the first backup block,
// merged and written.
EngineError wbtr(const uint8_t* buffer, uint32_t length, uint32_t address, uint32_t block_size);
// {calc_sig(data), 0xDBDBDBDB, tag b, size, tag a} and the data over the
// backup blocks; 0x80010010 (logged) when they do not fit in NumBuff - 2.
EngineError backup_write_dir_tree(uint32_t tag_a, uint32_t tag_b, uint32_t size, const uint8_t* data,
                                  uint32_t block_size);
// The two words at delta offset 88: the first section's old and new image size.
EngineError delta_read_image_sizes(uint32_t* out_old, uint32_t* out_new);
// A name record at delta offset 0: u16 kind, u16 length in units, the text
// and, for kind 0, a second length and text. The chosen text goes into
// buffer (capacity units, NUL included); *out_kind 2 for kind 0, 1 for
// kind 1; 0x8008003F (logged) for another kind, 0x8000000D for a text that
// does not fit the buffer.
EngineError delta_read_name_record(void* ignored, uint16_t* buffer, uint32_t capacity, bool second_text,
                                   uint32_t* out_kind);
