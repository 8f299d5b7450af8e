/*
 * Binds run_update to the forked-child runner and returns its report.
 */
#include "agent/update_procedure.h"
#include "tests/agent/agent_world.h"

BootReport run_boot(const World& w) { return run_boot_in_child(w, [] { run_update(); }); }
