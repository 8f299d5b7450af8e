/*
 * Makes the board file that stands for a handset, checks it, boots it and turns the outcome into
 * text. Nothing is kept here between calls: what lasts from one boot to the next is in the board
 * file. A caller creates or names a board, runs the check, and boots only when the check returns
 * an empty string. The boot's SimBootResult then goes to the report function, which only formats
 * it.
 */
#include "sim/fotasim/fotasim_board.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/core/sim_board_file.h"
#include "sim/nand/sim_nand.h"
#include "startup/host_reset_entry.h"

bool fotasim_create_board(const std::string& path) {
  // Regions of the models that keep state across power cycles; the NAND
  // array is the whole of a chip of the supported table (a sparse file).
  const std::vector<std::pair<std::string, uint64_t>> regions;
  return sim_nand_create_board(path, 1, 0, {}, regions);
}

std::string fotasim_board_problem(const std::string& path) {
  SimBoardFile board;
  if (!board.open(path)) return path + " is not a board file";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot read " + path;
  const SimBoardHeader& h = *board.header();
  for (uint32_t i = 0; i < h.region_count; i++) {
    const SimBoardRegionEntry& r = h.regions[i];
    // Offset is tested first so that the subtraction cannot wrap, and offset plus size is never
    // formed, as that sum could overflow. In a 1000-byte file, offset 900 with size 200 fails
    // because 200 exceeds the 100 left. The name is read with a bound since it may fill its field
    // without a terminator.
    if (r.offset > static_cast<uint64_t>(st.st_size) || r.size > static_cast<uint64_t>(st.st_size) - r.offset)
      return path + ": region " + std::string(r.name, strnlen(r.name, sizeof r.name)) + " lies past the end of the file";
  }
  uint64_t size = 0;
  const uint8_t* nand = board.region("nand", &size);
  if (nand == nullptr) return path + " has no NAND region";
  const std::string problem = sim_nand_check_region(nand, size);
  return problem.empty() ? "" : path + ": " + problem;
}

SimBoardConfig fotasim_handset_config() {
  SimBoardConfig c;
  c.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  return c;
}

SimBootResult fotasim_boot(const std::string& board_path, const SimBoardConfig& config) {
  SimBootOptions options;
  options.board_path = board_path;
  options.config = config;
  options.entry = fw_host_reset_entry;
  return sim_boot_once(options);
}

std::string fotasim_boot_report(const SimBootResult& r) {
  std::string out = "--- console log ---\n";
  out += r.console;
  // Keeps the end marker on a line of its own when the log stops mid-line.
  if (!r.console.empty() && r.console.back() != '\n') out += '\n';
  out += "--- end of console log ---\n";
  char line[160];
  if (r.restart_written)
    std::snprintf(line, sizeof line, "restart magic: 0x%08x\nrestart reason: 0x%08x\n", r.restart_magic,
                  r.restart_reason);
  else
    std::snprintf(line, sizeof line, "restart words: not written\n");
  out += line;
  std::snprintf(line, sizeof line, "boot end: %s", sim_boot_end_name(r.end));
  out += line;
  if (r.end == SimBootEnd::CRASH && r.signal != 0) {
    std::snprintf(line, sizeof line, " (signal %d)", r.signal);
    out += line;
  }
  // Whole seconds, then the rest cut down to microseconds: 1234567890 ns prints as 1.234567 s. Six
  // padded digits keep the leading zeros of the fraction.
  std::snprintf(line, sizeof line, "\nsimulated time: %llu.%06llu s\n",
                static_cast<unsigned long long>(r.sim_ns / 1000000000ull),
                static_cast<unsigned long long>(r.sim_ns % 1000000000ull / 1000));
  out += line;
  return out;
}
