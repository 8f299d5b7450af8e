// Package signature check through the boot loader's security services.
#pragma once
#include <stdint.h>

#include "agent/package_info.h"

// 0xFFFFFFFF at every start; cleared after the first good signature, after
// which the check passes without work.
extern uint32_t package_signature_pending;

// 0 good; -1 after ending the run through do_fota_error_end with
// OUTCOME_BAD_SIGNATURE. `layout` is the header's layout word.
int32_t verify_package_signature(uint32_t status, const PackageInfo* info, uint32_t layout);
