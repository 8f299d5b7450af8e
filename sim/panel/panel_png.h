// Writes the panel's GRAM as an RGB PNG (8 bits per channel).
#pragma once
#include <string>

#include "sim/panel/panel_model.h"

bool panel_save_png(const PanelModel& panel, const std::string& path);
