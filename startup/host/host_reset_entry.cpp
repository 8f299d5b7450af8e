#include "startup/host_reset_entry.h"

#include "agent/agent_main.h"

// The simulated core has no MMU, caches or modes to set up; the RAM windows
// and zeroed globals come from the simulator's fresh boot process.
extern "C" void fw_host_reset_entry() { agent_main(); }
