// The orderly error end: records an outcome, erases the package and sets the
// boot flags; main then reboots normally.
#pragma once
#include <stdint.h>

// Stores `kind` in the outcome nibble, erases "cache", boot flags to normal.
// Fatal 0x800039 for kind OUTCOME_FATAL, a step of the update family or a
// failed erase; 0x800011 when the status write fails. Answers the result of
// boot_flags_update (0).
int32_t do_fota_error_end(uint32_t status, uint32_t kind);

// Screens the kind: 0x20, 0x30, 0x40, 0x50 and 0x70 go to do_fota_error_end;
// 0x00, 0x10 or a step of the update family are fatal 0x80002B; any other
// kind fatal 0x80002C.
int32_t end_with_error(uint32_t status, uint32_t kind);
