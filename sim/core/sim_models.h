// Registry of peripheral models. A model is one source file that defines
// SIM_MODEL(name) { ... map devices with sim_bus_map ... }; every boot
// installs each registered model, in name order, on a fresh bus.
#pragma once
#include <map>
#include <string>

class SimBoardFile;

// Settings of one simulated handset, given by the harness before the boot
// (the child process inherits them). Keys are "model.setting".
struct SimBoardConfig {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  // The value as a number (decimal, 0x hex or 0 octal); a value that is not
  // one stops the run (sim_fail, naming the key).
  long long get_int(const std::string& key, long long fallback) const;
};

struct SimBoardContext {
  SimBoardFile* board;  // may be nullptr for tests that run without one
  const SimBoardConfig* config;
};

using SimModelInstall = void (*)(SimBoardContext&);

struct SimModelRegistration {
  SimModelRegistration(const char* name, SimModelInstall install);
};

// Install every registered model (a fresh bus is the caller's business).
void sim_install_models(SimBoardContext& ctx);

#define SIM_MODEL(name)                                                          \
  static void sim_install_##name(SimBoardContext& ctx);                          \
  static const SimModelRegistration sim_registration_##name(#name, sim_install_##name); \
  static void sim_install_##name([[maybe_unused]] SimBoardContext& ctx)
