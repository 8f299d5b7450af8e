// What the fotasim commands share: a fresh handset's board file, one boot
// of the firmware, and the boot's report.
#pragma once
#include <string>

#include "sim/core/sim_boot.h"

// Creates a fresh board file at path (overwriting it). False on failure.
bool fotasim_create_board(const std::string& path);
// Powers the handset on once from reset with the firmware's reset entry.
SimBootResult fotasim_boot(const std::string& board_path);
// The console log, the restart words, how the boot ended and its simulated
// time, as fotasim prints them.
std::string fotasim_boot_report(const SimBootResult& result);
