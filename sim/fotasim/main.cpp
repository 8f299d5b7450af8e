// fotasim: the simulated handset's command-line tool. Subcommands register
// themselves (fotasim_command.h); this file only dispatches.
#include <cstdio>
#include <map>
#include <string>

#include "sim/fotasim/fotasim_command.h"

namespace {

struct Command {
  const char* summary;
  FotasimCommandFn fn;
};

std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> c;
  return c;
}

int usage(FILE* to) {
  std::fprintf(to, "usage: fotasim <command> [options]\n\ncommands:\n");
  for (const auto& [name, cmd] : commands()) std::fprintf(to, "  %-10s %s\n", name.c_str(), cmd.summary);
  return to == stdout ? 0 : 2;
}

}  // namespace

FotasimCommandRegistration::FotasimCommandRegistration(const char* name, const char* summary,
                                                       FotasimCommandFn fn) {
  commands()[name] = {summary, fn};
}

bool fotasim_option(const FotasimArgs& args, const std::string& key, std::string* value) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != key) continue;
    *value = i + 1 < args.size() ? args[i + 1] : std::string();
    return true;
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  const std::string name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") return usage(stdout);
  auto it = commands().find(name);
  if (it == commands().end()) {
    std::fprintf(stderr, "fotasim: unknown command '%s'\n", name.c_str());
    return usage(stderr);
  }
  return it->second.fn(FotasimArgs(argv + 2, argv + argc));
}
