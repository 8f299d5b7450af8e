// A PMIC register model on a fresh bus with the driver kit up.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "board/pmic/dal.h"
#include "sim/pmic/pmic_model.h"
#include "tests/pmic/fresh_process.h"

inline PmicModel* pmic_board(std::vector<std::pair<std::string, std::string>> settings = {}) {
  static SimBoardConfig config;  // outlives the child's test body
  config.values.clear();
  for (auto& [k, v] : settings) config.values[k] = v;
  PmicModel* m = pmic_model_install(config);
  dal_env_init(0);
  return m;
}
