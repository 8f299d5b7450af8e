/*
 * Ends engine and run-time dead ends with distinct fatal codes.
 */
#include "agent/fatal_hooks.h"

void fatal_unimplemented_method() { fatal_error(FATAL_UNIMPLEMENTED_METHOD); }

void fatal_abort() { fatal_error(FATAL_RUNTIME_ABORT); }
