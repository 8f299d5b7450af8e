// Shared state of the regulator layer: the chosen tables, the mask and the
// kind-1 mode states (internal).
#pragma once
#include <stdint.h>

#include "board/pmic/pmic_vreg_tables.h"

struct RegulatorState {
  uint8_t present;     // row 2 only, with RegulatorFlags byte 3
  uint8_t pulldown;
  uint8_t mode;        // 0 or 1
  uint8_t unused;
  int16_t level;       // mV
  uint8_t code_mode1;
  uint8_t code_mode0;
};

// One regulator's kind and row in the chosen set.
struct VregRef {
  uint8_t kind;
  uint16_t control;
  const VregK0Row* k0;
  const VregK1Row* k1;
  const VregK2Row* k2;
  const VregK3Row* k3;
};

// 43 before the tables are chosen, 11 for id > 36, else 0 with *ref filled
// (kind VREG_UNSUPPORTED has no row).
int32_t pmic_vreg_lookup(uint32_t id, VregRef* ref);
// The mode state of kind-1 row k1_row, nullptr for a row that has none.
RegulatorState* pmic_vreg_state(uint32_t k1_row);
// True for the kind-1 regulator whose mode state is in use.
bool pmic_vreg_has_mode_state(const VregRef& ref);

extern uint64_t g_vreg_mask;
