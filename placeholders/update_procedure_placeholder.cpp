// PLACEHOLDER for the update procedure until its module lands: does nothing.
// Delete this file when agent/ provides run_update.
#include "agent/update_procedure.h"

void run_update() {}
