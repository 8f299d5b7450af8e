// The agent's side of the engine port (engine/installer/port_interface.h
// declares the functions): reads come from the RAM copies of the source
// image and of the package, block and backup writes go to the logical block
// manager, progress to the bar; traces go nowhere.
//
// Block addresses are multiples of the NAND block size B and name logical
// block address / B; backup addresses name slot address / B, and a backup
// read may start inside its slot (address % B).
#pragma once
#include <stdint.h>

#include "engine/installer/port_interface.h"

constexpr EngineError PORT_ERR_ARGUMENT = 0x80000002;      // NULL argument, misaligned or out-of-range address
constexpr EngineError PORT_ERR_WRITE = 0x80000021;         // block or backup write failed
constexpr EngineError PORT_ERR_BACKUP_READ = 0x80000023;   // backup read failed
