// A simulated handset with every linked model, the PMIC brought up.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"
#include "sim/core/sim_models.h"
#include "sim/i2c/i2c_model.h"
#include "sim/mddi/mddi_model.h"
#include "sim/panel/panel_model.h"
#include "sim/pmic/pmic_model.h"
#include "tests/pmic/fresh_process.h"

// The config is static because the context passed to the models points at it. It is cleared on
// each call, so earlier settings don't carry over. A failed pmic_init returns from this helper
// only; the calling test goes on.
inline void display_board(std::vector<std::pair<std::string, std::string>> settings = {}) {
  static SimBoardConfig config;
  config.values.clear();
  for (auto& [k, v] : settings) config.values[k] = v;
  SimBoardContext ctx{nullptr, &config};
  sim_install_models(ctx);
  dal_env_init(0);
  ASSERT_EQ(pmic_init(), PMIC_OK);
}
