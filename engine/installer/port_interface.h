// The port: the functions through which the engine reaches flash, the
// delta, the progress display and its trace output. The engine's caller
// provides them (bound by name at link time). `handle` is the caller's user
// data (PortUserData), given back unchanged.
//
// Each returns 0 or an EngineError; the engine passes a port failure up
// unchanged. VN_GetBlockSize answers the flash block size, and the engine
// reads nothing from VN_Progress.
#pragma once
#include <stdint.h>

#include "board/platform/printf_format.h"
#include "engine/engine_error.h"

EngineError VN_GetDelta(void* handle, uint8_t* buffer, uint32_t offset, uint32_t size);
EngineError VN_ReadImage(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
// One flash block of VN_GetBlockSize() bytes at a block-aligned address.
EngineError VN_WriteBlock(void* handle, uint32_t address, const uint8_t* buffer);
EngineError VN_ReadBackupBlock(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
// One block into the backup buffer at `address` (one of the bckbuffer addresses).
EngineError VN_WriteBackupBlock(void* handle, uint32_t address, const uint8_t* buffer);
EngineError VN_Progress(void* handle, uint32_t percent);
// Offset in the delta of relevant component `index` of the selection
// {id_list, id_count, kind}; the caller answers it with dp_locate_component.
EngineError VN_LocateComponent(void* handle, uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                               uint32_t id_count, uint8_t kind);
// Every argument after the format is one 32-bit word, except %s (a pointer).
EngineError VN_Trace(void* handle, const char* format, ...) FOTA_PRINTF_FORMAT(2, 3);
uint32_t VN_GetBlockSize();
EngineError VN_ResetTimerA();

// The engine's own: forwards its arguments unchanged to VN_ReadImage.
EngineError VN_ReadImageNewKey(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
