// fotasim subcommands. Each command is one file cmd_<name>.cpp holding
//   FOTASIM_COMMAND(name, "one-line summary") { ... return exit status; }
// with `args` the words after the command name.
#pragma once
#include <cstdint>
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
// Makes path and every missing folder above it; false when one cannot be made.
bool fotasim_make_dirs(const std::string& path);
// Every value given to a repeatable "--key value".
std::vector<std::string> fotasim_option_all(const FotasimArgs& args, const std::string& key);

// The options a command parses: `valued` ones take the next word, `flags`
// none. fotasim_check_args answers false, after one line on stderr, when a
// word of args is none of them or a valued one has nothing behind it.
struct FotasimOptions {
  std::vector<std::string> valued, flags;
};
bool fotasim_check_args(const char* command, const FotasimArgs& args, const FotasimOptions& options);

// A decimal count that fits 32 bits; false on anything else.
bool fotasim_parse_count(const std::string& text, uint32_t* out);

struct SimBoardConfig;
// Adds each "--set KEY=VALUE" of args to *config and checks the settings
// the way the boot's models read them; false after one line on stderr.
bool fotasim_apply_settings(const char* command, const FotasimArgs& args, SimBoardConfig* config);
