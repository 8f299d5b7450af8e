// Fatal error codes: the 24-bit code with which the agent stops, stored in
// bits 8-31 of the status word with outcome OUTCOME_FATAL.
#pragma once
#include <stdint.h>

constexpr uint32_t FATAL_VERSION_UNITS = 0x800010;        // version units unreadable
constexpr uint32_t FATAL_ERROR_END_WRITE = 0x800011;      // error end: status write
constexpr uint32_t FATAL_BOOT_FLAGS_READ = 0x800012;
constexpr uint32_t FATAL_BOOT_FLAGS_WRITE = 0x800013;
constexpr uint32_t FATAL_START_WRITE = 0x800014;          // step_start: next step
constexpr uint32_t FATAL_CHECK_VERSION_WRITE = 0x800015;
constexpr uint32_t FATAL_VERIFY_WRITE = 0x800016;
constexpr uint32_t FATAL_UPDATE_BAD_STEP = 0x800019;
constexpr uint32_t FATAL_UPDATE_LBM_OPEN = 0x80001C;
constexpr uint32_t FATAL_UPDATE_READ = 0x80001D;
constexpr uint32_t FATAL_UPDATE_NO_ELF_SIZE = 0x80001E;
constexpr uint32_t FATAL_UPDATE_ENGINE = 0x80001F;
constexpr uint32_t FATAL_UPDATE_NO_RAM = 0x800020;
constexpr uint32_t FATAL_FINISH_WRITE = 0x800029;
constexpr uint32_t FATAL_FINISH = 0x80002A;               // fatal outcome or erase failed
constexpr uint32_t FATAL_END_KIND = 0x80002B;             // done/fatal kind or update family
constexpr uint32_t FATAL_END_BAD_KIND = 0x80002C;
constexpr uint32_t FATAL_CLOSE = 0x80002D;
constexpr uint32_t FATAL_OPEN = 0x80002E;
constexpr uint32_t FATAL_PARTITIONS = 0x80002F;           // list, migration, migration state
constexpr uint32_t FATAL_STATUS_READ_START = 0x800030;    // cancel unit or status word
constexpr uint32_t FATAL_STATUS_READ_LOOP = 0x800031;
constexpr uint32_t FATAL_STEP_IDLE = 0x800032;
constexpr uint32_t FATAL_UPDATE_WRITE = 0x800035;
constexpr uint32_t FATAL_STEP_RESERVED = 0x800036;
constexpr uint32_t FATAL_VERIFIED_WRITE = 0x800037;
constexpr uint32_t FATAL_ERROR_END = 0x800039;            // refused kind/step, erase, no handler
constexpr uint32_t FATAL_RESET_WRITE = 0x80003B;
constexpr uint32_t FATAL_BAD_START_STEP = 0x80003C;
constexpr uint32_t FATAL_ADOPT_WRITE = 0x800040;
constexpr uint32_t FATAL_IDLE_WRITE = 0x800041;
constexpr uint32_t FATAL_UNIMPLEMENTED = 0x800050;
constexpr uint32_t FATAL_ABORT = 0x800051;
