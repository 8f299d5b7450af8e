// The ARM check programs' small self-checking runner: each program defines
// arm_check_run(); a failed check prints its message and is counted; the
// program ends with "N passed, M failed" and exit status 1 on any failure.
#pragma once
#include <stdint.h>

// The checks of one program.
void arm_check_run();

// Counts the check; prints "FAIL: " and the printf-style message (the
// firmware formatter's conversions) when it failed. Answers ok.
bool check(bool ok, const char* format, ...);
// Prints a printf-style line.
void note(const char* format, ...);
// Whether bytes a and b (n each) agree; on a difference the message names
// the first differing offset.
bool check_bytes(const uint8_t* a, const uint8_t* b, uint32_t n, const char* what);

// Reads a fixture file; a missing one fails a check and answers -1.
int32_t load_fixture(const char* path, uint8_t* buffer, uint32_t room);
