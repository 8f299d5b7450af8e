/*
 * Collects model installers by name and runs them in the map's sorted order; also parses numeric
 * settings.
 */
#include "sim/core/sim_models.h"

#include <cerrno>
#include <cstdlib>

#include "sim/core/sim_bus.h"

namespace {
// Built on first use, because registrations run during static initialisation, in no fixed order
// across source files.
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

long long SimBoardConfig::get_int(const std::string& key, long long fallback) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  const std::string& text = it->second;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // Trailing characters such as the x in "12x" leave `end` short of the terminator; empty text
  // does not, so it is tested separately.
  if (text.empty() || *end != 0 || errno == ERANGE) sim_fail("setting %s: '%s' is not a number", key.c_str(), text.c_str());
  return v;
}
