// Writers of the boot flags (unit 2301) that tell the software after the
// reboot what to do. Every write is committed at once.
#pragma once
#include <stdint.h>

constexpr uint32_t BOOT_FLAG_MODE_MASK = 0x130000;
constexpr uint32_t BOOT_FLAG_NORMAL = 0x100000;
constexpr uint32_t BOOT_FLAG_VERIFIED = 0x20000;

// Clears the three mode bits and sets `mode`; every other bit is kept.
constexpr uint32_t boot_flags_set_mode(uint32_t flags, uint32_t mode) {
  return (flags & ~BOOT_FLAG_MODE_MASK) | (mode & BOOT_FLAG_MODE_MASK);
}

// Mode normal on the stored record, then the idle status word.
// Fatal 0x800012 (record missing or unreadable), 0x800013, 0x80003B.
void update_state_reset();
// Writes {BOOT_FLAG_NORMAL, 5, 3, 8} without reading; fatal 0x800013.
void boot_flags_write_normal();
// Mode verified when `status` is running at STEP_VERIFIED, else normal.
// Fatal 0x800012, 0x800013. Answers 0.
int32_t boot_flags_update(uint32_t status);
