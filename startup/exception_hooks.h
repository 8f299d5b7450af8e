// Hooks the exception handlers call before they spin: the place where a
// build would report the exception. They return at once.
#pragma once

extern "C" {
void exc_undefined_hook();
void exc_prefetch_abort_hook();
void exc_data_abort_hook();
}
