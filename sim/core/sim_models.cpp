#include "sim/core/sim_models.h"

namespace {
std::map<std::string, SimModelInstall>& registry() {
  static std::map<std::string, SimModelInstall> r;
  return r;
}
}  // namespace

SimModelRegistration::SimModelRegistration(const char* name, SimModelInstall install) {
  registry()[name] = install;
}

void sim_install_models(SimBoardContext& ctx) {
  for (auto& [name, install] : registry()) install(ctx);
}
