// The image core's I/O callbacks (installed in wdxG.callbacks by
// update_image). Offsets are relative to wdxG.sectionBase; each answers 0
// or the port's EngineError.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

EngineError io_read_source(uint32_t offset, uint8_t* buffer, uint32_t size);
EngineError io_read_source_new(uint32_t offset, uint8_t* buffer, uint32_t size);
// VN_Progress, then VN_ResetTimerA, whose answer becomes wdxG.error unless
// a failure is recorded there already (a report never clears one).
EngineError io_progress(uint32_t percent);
// Writes one rebuilt sector (the tail behind the new image's end filled
// first); a dry run and the first write of a run check its signature
// instead of / before writing (0x8000013F).
EngineError io_write_target(uint32_t offset, uint8_t* buffer, uint32_t size);
// Writes one sector-sized backup buffer (padded with 0xFF; the last buffer
// of a section carries the "VNLT" tag when ImageUpdateFlags 0x80 is set).
EngineError io_write_backup(uint32_t buffer_index, uint8_t* buffer, uint32_t size);
// Reads bytes of the buffers' address space (buffer n at n x sectorSz).
EngineError io_read_backup(uint32_t buffer_index, uint32_t offset, uint8_t* dest, uint32_t size);
EngineError image_read_delta(uint8_t* dest, uint32_t offset, uint32_t size);
void image_install_callbacks();
