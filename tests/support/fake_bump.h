// Stand-in for the bump allocator in unit tests: a window that a test can
// start again (as a new boot would).
#pragma once
#include <cstdint>

void fake_bump_reset();
uint64_t fake_bump_used();
// While `refuse` answers true every block is refused (null: never).
void fake_bump_set_refusal(bool (*refuse)());
