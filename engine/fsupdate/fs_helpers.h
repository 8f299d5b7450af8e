// Helpers of the file-system update that nothing in this system calls.
#pragma once
#include <stdint.h>

#include "engine/fsupdate/fs_update.h"
#include "engine/installer/update_params.h"

struct DpReader;

// Every backslash of a byte string becomes a slash, in place.
void path_bytes_to_slashes(char* s);
// An array (from the installer's high end) of n pointers to the
// NUL-separated UTF-16 strings of `block`.
EngineError wstr_split_block(const uint16_t* block, uint32_t n, const uint16_t*** out_array);
// A block for one file-system partition "par0" (mount path "/", block size
// 0x10000, size 0x8000000, file-system type 8) whose sector size is the
// largest word 8 of the relevant component headers.
EngineError fsu_fill_single_fs_params(DpReader* reader, UpdateParams* params, UpdatePartitionEntry* entry);
// 0x8001007B when one of the item's attribute objects refuses its full path.
EngineError fsu_item_accept_path(const FileItem* item, const uint16_t* path);
uint32_t fsu_count_delta_partitions(const FsUpdateContext* c);
