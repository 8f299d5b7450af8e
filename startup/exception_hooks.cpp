/*
 * Gives the three exception hooks empty bodies under C names.
 */
#include "startup/exception_hooks.h"

extern "C" {
void exc_undefined_hook() {}
void exc_prefetch_abort_hook() {}
void exc_data_abort_hook() {}
}
