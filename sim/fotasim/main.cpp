// fotasim: the simulated handset's command-line tool. Subcommands register
// themselves (fotasim_command.h); this file only dispatches.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "sim/core/sim_boot.h"
#include "sim/fotasim/fotasim_command.h"
#include "sim/nand/sim_nand.h"

namespace {

struct Command {
  const char* summary;
  FotasimCommandFn fn;
};

// The map is created on first use. FotasimCommandRegistration objects can therefore be built
// during static start-up in other source files, whatever order those run in.
std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> c;
  return c;
}

// Returns the process exit status along with printing, so main can return it directly: 0 when help
// was asked for, 2 when the call was wrong.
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

// Gives the word after the first match. When the key is the last word the value becomes empty and
// the result is still true; without a match *value keeps what it held.
bool fotasim_option(const FotasimArgs& args, const std::string& key, std::string* value) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != key) continue;
    *value = i + 1 < args.size() ? args[i + 1] : std::string();
    return true;
  }
  return false;
}

bool fotasim_make_dirs(const std::string& path) {
  // Each prefix that ends before a slash is made in turn: "a/b" makes "a", then "a/b". Starting at
  // 1 keeps the leading slash of an absolute path from giving an empty name.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::vector<std::string> fotasim_option_all(const FotasimArgs& args, const std::string& key) {
  std::vector<std::string> all;
  // A key in last place has no value and is left out. The extra step in push_back skips the value,
  // so a value that looks like the key is not taken as another option.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == key) all.push_back(args[++i]);
  return all;
}

bool fotasim_check_args(const char* command, const FotasimArgs& args, const FotasimOptions& options) {
  auto has = [](const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  for (size_t i = 0; i < args.size(); i++) {
    if (has(options.flags, args[i])) continue;
    if (!has(options.valued, args[i])) {
      std::fprintf(stderr, "fotasim %s: unknown option '%s' (fotasim help lists them)\n", command, args[i].c_str());
      return false;
    }
    if (i + 1 == args.size()) {
      std::fprintf(stderr, "fotasim %s: %s needs a value\n", command, args[i].c_str());
      return false;
    }
    // Steps over the value, which may be any text and must not be looked up as an option.
    i++;
  }
  return true;
}

bool fotasim_parse_count(const std::string& text, uint32_t* out) {
  // Digits only, because strtoull would accept blanks and signs. Ten digits are enough for
  // 4294967295 and cannot overflow v; 4294967296 passes here and is refused by the range test.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool fotasim_apply_settings(const char* command, const FotasimArgs& args, SimBoardConfig* config) {
  for (const std::string& s : fotasim_option_all(args, "--set")) {
    const size_t eq = s.find('=');
    // The dot has to come before the equals sign: "nand.seed=5" passes, "seed=1.5" does not. With
    // no dot, find gives npos, which is greater than eq.
    if (eq == 0 || eq == std::string::npos || s.find('.') > eq) {
      std::fprintf(stderr, "fotasim %s: --set '%s' is not MODEL.KEY=VALUE\n", command, s.c_str());
      return false;
    }
    config->values[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // The models read the settings in a boot of their own without a board,
  // and the NAND model's plan (read only when a chip is there) apart: a
  // bad value stops that child with one line naming it, passed on here.
  int err[2];
  if (pipe(err) != 0) return false;
  // Empties the stdio buffers so that the child does not inherit pending output and print it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    sim_nand_plan_from_config(config->values);
    SimBootOptions dry;
    dry.config = *config;
    // _exit leaves the parent's exit handlers and stdio buffers alone in the child.
    _exit(sim_boot_once(dry).end == SimBootEnd::ENTRY_RETURNED ? 0 : 1);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  close(err[1]);
  std::string told;
  char buf[256];
  // Drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  told = told.substr(0, told.find('\n'));
  if (told.rfind("sim: ", 0) == 0) told = told.substr(5);
  std::fprintf(stderr, "fotasim %s: bad setting: %s\n", command, told.empty() ? "a model refused it" : told.c_str());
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
