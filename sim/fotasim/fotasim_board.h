// What the fotasim commands share: a fresh handset's board file, the check
// of a board before a boot, one boot of the firmware, and the boot's report.
#pragma once
#include <string>

#include "sim/core/sim_boot.h"

// Creates a fresh board file at path (overwriting it). False on failure.
bool fotasim_create_board(const std::string& path);
// "" when the file at `path` is a board a boot can run on (its regions
// inside the file, a NAND array of a known chip); else what is wrong.
std::string fotasim_board_problem(const std::string& path);
// The settings every boot of a made handset needs: the boot loader checks
// the package with the build's test key.
SimBoardConfig fotasim_handset_config();
// Powers the handset on once from reset with the firmware's reset entry.
SimBootResult fotasim_boot(const std::string& board_path, const SimBoardConfig& config = {});
// The console log, the restart words, how the boot ended and its simulated
// time, as fotasim prints them.
std::string fotasim_boot_report(const SimBootResult& result);
