// The engine's dry run of a compressed delta, for fota-delta: fota-apply
// (found next to fota-delta in the build tree or the install directory) run
// as a child process with Op 2 over the old image.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/comp_delta.h"

// The fota-apply program next to this one, or "" when there is none.
std::string comp_find_fota_apply();

// A check that writes each candidate delta to a temporary file and runs
// `fota-apply OLD DELTA OUT --op 2 --block-size S --buffers B` (no shell),
// then the same with --op 0; REPRODUCED when both exit 0 and OUT is
// new_image, REFUSED with fota-apply's failure line (or the mismatch),
// NOT_TAKEN when the engine refuses the compression type as such
// (0x8000012E) or fota-apply cannot be run.
CompEngineCheck comp_engine_dry_run(const std::string& fota_apply, const std::string& old_path,
                                    const std::vector<uint8_t>& new_image, uint32_t sector_size, uint32_t num_buffers);
