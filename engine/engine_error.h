// EngineError: the 32-bit result of every engine routine. 0 is success; the
// top bit marks a failure; the class is in bits 16-30.
#pragma once
#include <stdint.h>

using EngineError = uint32_t;

constexpr EngineError ENGINE_OK = 0;
constexpr EngineError ENGINE_ERR_GENERAL = 0x80000000;
constexpr EngineError ENGINE_ERR_INSTALLER = 0x80010000;
constexpr EngineError ENGINE_ERR_INTERNAL = 0x80080000;

constexpr EngineError ENGINE_ERR_NO_MEMORY = 0x8000001E;
constexpr EngineError ENGINE_ERR_END_OF_ITEMS = 0x8001006B;
constexpr EngineError ENGINE_ERR_NO_COMPONENT = 0x80010098;
constexpr EngineError ENGINE_ERR_UNEXPECTED_CALL = 0x800100C9;
constexpr EngineError ENGINE_ERR_PORT_OFF = 0x8008000C;
