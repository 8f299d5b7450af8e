// The port functions the delta engine calls. Every function with a context
// takes the agent's PortContext as its first argument; results are 0 or an
// EngineError.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

constexpr EngineError PORT_ERR_ARGUMENT = 0x80000002;      // NULL argument or misaligned address
constexpr EngineError PORT_ERR_WRITE = 0x80000021;         // block or backup write failed
constexpr EngineError PORT_ERR_BACKUP_READ = 0x80000023;   // backup read failed

// size bytes of the delta from offset; refused when the range leaves the delta.
EngineError VN_GetDelta(void* context, uint8_t* buffer, uint32_t offset, uint32_t size);
// size bytes of the source image from address; refused outside the image RAM.
EngineError VN_ReadImage(void* context, uint8_t* buffer, uint32_t address, uint32_t size);
// One block of B bytes to logical block address / B (address a multiple of B).
EngineError VN_WriteBlock(void* context, uint32_t address, const uint8_t* buffer);
// size bytes of backup slot address / B, from byte address % B of the slot.
EngineError VN_ReadBackupBlock(void* context, uint8_t* buffer, uint32_t address, uint32_t size);
// One block of B bytes to backup slot address / B (address a multiple of B).
EngineError VN_WriteBackupBlock(void* context, uint32_t address, const uint8_t* buffer);
// The NAND block size B.
uint32_t VN_GetBlockSize();
// Does nothing; 0.
EngineError VN_ResetTimerA();
// Maps the run's percent into the step's bar by pass; progress_draw's answer.
EngineError VN_Progress(void* context, uint32_t percent);
// Checks the format (each % followed by d, l, u, x, X or s) and prints
// nothing: 0, -1 for another conversion, PORT_ERR_ARGUMENT for NULL.
EngineError VN_Trace(void* handle, const char* format, ...);
// Hands the lookup back to the engine's package reader.
EngineError VN_LocateComponent(void* context, uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                               uint32_t id_count, uint8_t kind);
