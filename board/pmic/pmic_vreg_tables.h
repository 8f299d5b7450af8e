// Regulator map, row layouts and the three table sets (internal to the
// regulator layer).
#pragma once
#include <stdint.h>

// direction 1: *mv to *code; otherwise *code to *mv. 0, or 12.
using VregLevelConverter = int32_t (*)(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range,
                                       uint32_t flag);

enum VregKind : uint8_t { VREG_KIND0 = 0, VREG_KIND1 = 1, VREG_KIND2 = 2, VREG_KIND3 = 3, VREG_UNSUPPORTED = 4 };

struct VregMapEntry {
  uint8_t id;
  uint8_t row;
  uint8_t kind;
};

struct VregK0Row {
  uint16_t row, control, bank;
  int16_t enable_reg;
  uint8_t enable_mask;
  int16_t enable2_reg;
  uint8_t enable2_mask;
  int16_t min_mv, max_mv;
  uint16_t reserved;
  VregLevelConverter convert;
};

struct VregK1Row {
  uint16_t row, control, second_bank, bank, unused, field_reg, timing_reg, ctrl_bit_reg;
  uint8_t unused2, field_mask;
  int16_t enable_reg;
  uint8_t enable_mask;
  int16_t enable2_reg;
  uint8_t enable2_mask;
  int16_t min_mv, max_mv;
  uint16_t reserved;
  VregLevelConverter convert;
};

struct VregK2Row {
  uint16_t row, control;
  int16_t min_mv, max_mv, enable_reg;
  uint8_t enable_mask;
  VregLevelConverter convert;
};

struct VregK3Row {
  uint16_t row, control, unused;
  int16_t enable_reg;
  uint8_t enable_mask;
};

struct VregTableSet {
  const VregK0Row* k0;
  const VregK1Row* k1;
  const VregK2Row* k2;
  const VregK3Row* k3;
};

extern const VregMapEntry kVregMap[37];
extern const VregTableSet kVregSet1, kVregSet2, kVregSet3;

int32_t pmic_vreg_conv_dual_range(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range, uint32_t flag);
int32_t pmic_vreg_conv_25mv(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range, uint32_t flag);
int32_t pmic_vreg_conv_negative(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range, uint32_t flag);
int32_t pmic_vreg_conv_mixed(int16_t* mv, uint8_t* code, uint32_t direction, uint32_t range, uint32_t flag);

// RegulatorFlags bytes 0..3 (set by pmic_regulator_tables_select).
extern uint8_t g_regulator_flags[4];

// The kind-1 level set, for a row given by the caller (the layer passes its
// table row; tests pass their own).
int32_t pmic_vreg_k1_set_mv(uint32_t id, const VregK1Row* row, int16_t mv);
