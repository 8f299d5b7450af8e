// Chip model and revision from register 2 (and 232 for the h = 15 family).
#include "board/pmic/pmic.h"

namespace {

constexpr uint32_t kIdRegister = 2;
constexpr uint32_t kFamilyRegister = 232;

struct DetectRow {
  uint8_t h;       // register 2 bits 4-7
  uint8_t model;
  uint8_t cap;     // revision for r at or above the table's length
  uint8_t pairs[6][2];  // (byte, revision) by r; the bytes are not used
};

const DetectRow kRows[] = {
    {10, 10, 6, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}},
    {11, 11, 5, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 0}}},
    {14, 13, 4, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 0}, {0, 0}}},
    {15, 14, 2, {{0, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
};

uint8_t g_model = PMIC_MODEL_NONE;
uint8_t g_revision = PMIC_REVISION_NONE;

}  // namespace

int32_t pmic_detect() {
  uint8_t id = 0;
  if (pmic_register_read(kIdRegister, &id) != PMIC_OK) return PMIC_BUS_ERROR;
  const uint8_t h = id >> 4;
  const uint8_t r = id & 0x0F;
  for (const DetectRow& row : kRows) {
    if (row.h != h) continue;
    if (h == 15) {
      uint8_t family = 0;
      if (pmic_register_read(kFamilyRegister, &family) != PMIC_OK) return PMIC_BUS_ERROR;
      if (family != 1) return PMIC_UNKNOWN_CHIP;
    }
    g_model = row.model;
    g_revision = r < row.cap ? row.pairs[r][1] : row.cap;
    return PMIC_OK;
  }
  return PMIC_UNKNOWN_CHIP;
}

uint8_t pmic_get_model() { return g_model; }
uint8_t pmic_get_revision() { return g_revision; }
