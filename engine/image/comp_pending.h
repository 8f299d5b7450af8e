// Saved decompressor states of a compressed image: the PendingState of a
// flash sector whose start lies inside a compressed block, made by
// decoding the block from its start or from the nearest sector whose state
// is known, and the serialised states a backup buffer carries.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "engine/engine_error.h"

struct SlotRecord;

// Start of sector i in the uncompressed stream: the old image's sector
// starts of the sector map, or the new image's SectorRecord i w3.
uint32_t comp_sector_offset(const CompImageDesc* d, uint32_t i);
// 1 when the old and new signatures of sector i differ.
int sector_changed(uint32_t i);
// Whether rebuilt sector i (its new bytes at `rebuilt`) must be written:
// *needed is 1 when the signatures differ, the old and new images cover the
// sector to different lengths, or the flash's bytes differ from the rebuilt
// ones (equal signatures do not prove equal bytes); 0 or the read's error.
EngineError comp_sector_needs_write(uint32_t i, const uint8_t* rebuilt, bool* needed);

// Sector t's PendingState of `d`, made now when not known yet (and kept in
// the table); nullptr when t needs none or it cannot be made (wdxG.error
// then says why). comp_state_saved_size: its size in a state area, the
// u16 sector number included.
const uint8_t* comp_pending_state(uint32_t t, CompImageDesc* d);
uint32_t comp_state_saved_size(const uint8_t* state);

// Decodes the old block that holds sector n's compressed start, from the
// nearest known state up to the end of sector n's share, recording the
// PendingState of every sector it crosses (in the store behind
// storeCursor). input / output: the caller's buffers (the input at least
// sectorSz bytes, the output the block's uncompressed length) or null
// (taken from the arena's high end and released). source -1: the image;
// b: sector n's bytes from backup buffer b, which holds a copy of the whole
// old sector. Returns sector n's PendingState, or null when the sector needs
// none or the decoding started fresh in sector n; failures (a read, the
// codec, a state that does not fit the store) land in wdxG.error.
uint8_t* comp_make_sector(uint32_t n, CompImageDesc* d, uint8_t* input, uint8_t* output, int32_t source);
// Keeps a window of size bytes in order with n more bytes at its end (the
// last size bytes when n is larger).
void comp_window_append(uint8_t* window, uint32_t size, const uint8_t* bytes, uint32_t n);
// Forgets where the descriptors' windows stand (a new section), the new
// one's read-back position too.
void comp_window_forget();
// Serialises sector t's state (made when needed) as u16 t + PendingState
// when it fits below room: the bytes written, else 0 (the sector's flag then
// stays 1 for a later buffer).
uint32_t comp_save_pending(uint32_t t, CompImageDesc* d, uint8_t* dest, uint32_t room);
// True when a PieceRecord reuses old data of sector t at order position j
// or later (a record counts as read at every position up to its reader):
// only then does a resume from j on need t's state.
bool comp_state_read_from(uint32_t t, uint32_t j);
// Appends to a state-area buffer the states of the sectors its period
// overwrites the predecessors of (on a resume only those still read: the
// others' flags are cleared), then the closing 0xFFFF when it fits;
// the record's `used` becomes the end and is returned (sectorSz for a
// record without a state area).
uint32_t comp_store_states(uint8_t* data, SlotRecord* record, CompImageDesc* d, uint32_t size);

// Where sector i's rebuild starts in the uncompressed stream when its
// compressed start lies inside a block: mode 1 the block's start (sector written no later than the
// one before) or end (bounded by the chunk's end); mode 0 the same only
// when it stays between the neighbours' starts, else the sector's start.
uint32_t comp_sector_boundary(const CompImageDesc* d, uint32_t i, uint32_t mode);
// For the sector map: 0x7FFFFFFF for a plain section, else the new
// image's mode-0 boundary of sector i.
uint32_t comp_sector_start_new(uint32_t i);
// Extra SectorRecord table entries: 0 plain, else new blockCount + 2.
uint32_t comp_extra_slots();
