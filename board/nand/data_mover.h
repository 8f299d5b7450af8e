// The chipset's data mover: runs lists of 16-byte command records on a channel.
#pragma once
#include <stdint.h>

struct DataMoverCommand {
  uint32_t flags;
  uint32_t src;  // bus address
  uint32_t dst;  // bus address
  uint32_t len;  // bytes
};
static_assert(sizeof(DataMoverCommand) == 16);

constexpr uint32_t DM_FLAG_FIRST = 0x100000;
constexpr uint32_t DM_FLAG_LAST = 0x80200000;  // bit 31 ends the list
constexpr uint32_t DM_FLAG_CMD = 0x280;        // write of the controller's command register
constexpr uint32_t DM_FLAG_STATUS = 0x20;      // copy of the controller's status registers
constexpr uint32_t DM_LIST_RECORDS = 64;

struct DmChannelRegs {
  uint32_t cmd_ptr;
  uint32_t result;
  uint32_t status;
  uint32_t config;
};

// The pointer word that names a list (the list must be 8-byte aligned).
inline uint32_t dm_list_pointer_word(uint32_t list_bus_addr) { return (list_bus_addr >> 3) | 0x80000000u; }

void dm_channel_regs(DmChannelRegs* regs, uint32_t channel);

// Polls of the channel status, for the list and for draining its results.
// At one register read per poll the bound is far above the longest block
// erase; a channel that never finishes is a failure the caller sees.
constexpr uint32_t DM_POLL_LIMIT = 2000000;

// Runs the list named by the pointer word at `pointer_word_bus_addr` (8-byte
// aligned) on `channel` and waits until it is done. `regs` receives the
// channel's register addresses. 0 done; 1 when the channel did not finish
// within DM_POLL_LIMIT polls (the list's status words are then not valid).
uint32_t dm_exec(DmChannelRegs* regs, uint32_t channel, uint32_t pointer_word_bus_addr);
