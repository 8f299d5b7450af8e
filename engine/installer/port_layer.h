// The engine's side of the port: run state that every port call carries,
// the dispatch used by the image-update core (served only under
// PortVariant 6), the adapters with their trace lines and the dry-run
// switch, the one reader of delta bytes, and the installer's direct calls.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// How the image-update core's port calls are served.
constexpr uint8_t PORT_VARIANT_NONE = 0;    // after the run reset: refused
constexpr uint8_t PORT_VARIANT_SERVED = 6;  // a FOTA image update
constexpr uint8_t PORT_VARIANT_COMPAT = 7;  // a single compatibility-mode delta: refused

// EngineModeFlags.
constexpr uint32_t MODE_NO_FLASH_WRITES = 0x80000000;  // Op 2: block and backup writes answer 0
constexpr uint32_t MODE_DELTA_FROM_FILE = 0x20000000;  // delta reads fail with 0x800100C9
constexpr uint32_t MODE_NO_PROGRESS = 0x10000000;      // core progress dropped (never set)

// Trace switches in wdxG.flags: the IUF_TRACE_* bits of engine/image/wdxg.h.

// Run state. PortVariant, EngineModeFlags, DeltaBaseOffset and
// BackupTraceSize are zeroed by engine_reset_globals at the start of every
// installer run; PortUserData, BackupBlockList and NumBuff are set by
// installer_update.
extern void* PortUserData;
extern uint8_t PortVariant;
extern uint32_t EngineModeFlags;
extern uint32_t DeltaBaseOffset;  // added to every delta offset of the image-update core
extern const uint32_t* BackupBlockList;
extern uint32_t NumBuff;
extern uint32_t BackupTraceSize;

// Dispatch for the image-update core. `handle` is the core's and is not
// used. Under a variant other than 6 each logs its "(Internal)" line and
// answers ENGINE_ERR_PORT_UNAVAILABLE (port_progress only logs).
EngineError port_get_delta(void* handle, uint8_t* buffer, uint32_t offset, uint32_t size);
EngineError port_read_image(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
EngineError port_read_image_new_key(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
EngineError port_write_block(void* handle, uint32_t address, const uint8_t* buffer);
EngineError port_write_backup_block(void* handle, uint32_t address, const uint8_t* buffer);
EngineError port_read_backup_block(void* handle, uint8_t* buffer, uint32_t address, uint32_t size);
void port_progress(void* handle, uint32_t percent);
EngineError port_reset_timer_a(void* handle);
// The block size, or ENGINE_ERR_PORT_UNAVAILABLE under a refusing variant.
uint32_t port_get_block_size(void* handle);

// Adapters: the port function with PortUserData first. Reads trace after
// success when their switch is on; writes answer 0 at once, calling
// nothing, under MODE_NO_FLASH_WRITES.
EngineError port_io_read_image(uint8_t* buffer, uint32_t address, uint32_t size);
EngineError port_io_read_image_new_key(uint8_t* buffer, uint32_t address, uint32_t size);
EngineError port_io_write_block(uint32_t address, const uint8_t* buffer);
EngineError port_io_write_backup_block(uint32_t address, const uint8_t* buffer);
EngineError port_io_read_backup_block(uint8_t* buffer, uint32_t address, uint32_t size);
uint32_t port_io_get_block_size();

// Installer calls (no variant check).
void port_call_progress(void* ignored, uint32_t percent);
EngineError port_call_reset_timer_a();
EngineError port_call_locate_component(uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                                       uint32_t id_count, uint8_t kind);

// The engine's one reader of delta bytes: VN_GetDelta at `offset` (no base
// added), traced under IUF_TRACE_DELTA_READS; 0x800100C9 under
// MODE_DELTA_FROM_FILE; a port failure unchanged.
EngineError delta_fetch(void* ignored, uint8_t* buffer, uint32_t offset, uint32_t size);

// The installer's error line: "VN Error - %x - " + text, the code first.
#define VN_ERROR(code, text, ...) VN_Trace(PortUserData, "VN Error - %x - " text, (code) __VA_OPT__(, ) __VA_ARGS__)
// The installer's step line.
#define VN_STEP(text, ...) VN_Trace(PortUserData, "VN_Trace message ==> " text __VA_OPT__(, ) __VA_ARGS__)
