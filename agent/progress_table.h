// The progress display's table: per step code the picture, the highlighted
// step square, the bar mode and the bar's range in percent.
#pragma once
#include <stdint.h>

struct ProgressStepEntry {
  uint32_t step;     // UpdateStep code
  uint32_t picture;  // 0 verification, 1 update and finish, 2 error
  uint32_t number;   // step square shown
  uint32_t mode;     // 2 bar, 0 none
  uint32_t start;    // percent
  uint32_t end;
};

constexpr uint32_t PROGRESS_TABLE_MAX = 24;

// The entry of a step code, nullptr when absent.
const ProgressStepEntry* progress_find_step(uint32_t step);
// Appends a copy; -1 for nullptr or a full table.
int32_t progress_add_step(const ProgressStepEntry* entry);
// The number of step squares the table asks for (0 before it is built).
uint32_t progress_square_count();
