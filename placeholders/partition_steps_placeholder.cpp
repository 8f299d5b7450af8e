// PLACEHOLDER for the partition steps until their module lands: every step
// stops the run at once. Delete this file when agent/ provides them.
#include "agent/partition_steps.h"

int32_t step_verify_partition(uint32_t, const PackageInfo*) { return -1; }
int32_t step_update_partition(uint32_t, const PackageInfo*) { return -1; }
uint32_t engine_run(PortContext*) { return 0x80000000; }
uint32_t engine_run_verify(PortContext*) { return 0x80000000; }
uint32_t blocks_needed(uint32_t, uint32_t) { return 0; }
uint32_t ascii_to_utf16(uint16_t*, const char*) { return 0x80000000; }
