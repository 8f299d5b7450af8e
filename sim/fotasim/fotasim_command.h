// fotasim subcommands. Each command is one file cmd_<name>.cpp holding
//   FOTASIM_COMMAND(name, "one-line summary") { ... return exit status; }
// with `args` the words after the command name.
#pragma once
#include <string>
#include <vector>

using FotasimArgs = std::vector<std::string>;
using FotasimCommandFn = int (*)(const FotasimArgs& args);

struct FotasimCommandRegistration {
  FotasimCommandRegistration(const char* name, const char* summary, FotasimCommandFn fn);
};

#define FOTASIM_COMMAND(name, summary)                                                       \
  static int fotasim_cmd_##name(const FotasimArgs& args);                                    \
  static const FotasimCommandRegistration fotasim_registration_##name(#name, summary,        \
                                                                      fotasim_cmd_##name);   \
  static int fotasim_cmd_##name([[maybe_unused]] const FotasimArgs& args)

// "--key value" lookup in args: true with *value set when key is present
// (an empty value when nothing follows it), false when absent.
bool fotasim_option(const FotasimArgs& args, const std::string& key, std::string* value);
