/*
 * Models the panel's memory and state, with power sampled on demand: read_register, write_register
 * and video go through powered(), so a loss of power takes effect at the next such call. Accepted
 * video rectangles fill the GRAM, and the one that reaches the bottom-right corner completes a
 * frame and runs on_frame. The model set up at the end hangs PNG capture and the progress line on
 * that callback.
 */
#include "sim/panel/panel_model.h"

#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>

#include "sim/core/sim_models.h"
#include "board/platform/host/host_bus.h"
#include "sim/core/sim_bus.h"
#include "sim/panel/panel_png.h"
#include "sim/pmic/pmic_model.h"

namespace {

std::unique_ptr<PanelModel> g_panel;

struct PanelIds {
  uint16_t da, dc;
};
// Indexed by panel.id; row 0 serves as the default for a panel that does not answer.
constexpr PanelIds kIds[6] = {{0, 0}, {0x0F, 0x0A}, {0x0F, 0x0B}, {0x70, 0x0A}, {0x70, 0x00}, {0x70, 0x0B}};

// GPIO 157, the panel's reset line: bit 4 of the output register at 0xABC00214.
bool reset_line_high() {
  constexpr uint32_t kOutput = 0xABC00214;
  // With no device mapped at the address the line counts as low, and the bus is not read.
  return sim_bus_device_at(kOutput) != nullptr && (sim_bus_read(kOutput, 4) & (1u << 4)) != 0;
}

bool rail_at(const PmicModel& m, uint32_t id, int mv) {
  const RailReading r = pmic_rail_view(m, id);
  // The level must match exactly: a rail that is on at another voltage counts as missing.
  return r.known && r.on && r.mv == mv;
}

}  // namespace

PanelModel::PanelModel(const SimBoardConfig& config) : gram_(kWidth * kHeight, 0) {
  const long long id = config.get_int("panel.id", 5);
  // An id outside 1..5 means no answer, and the table index then falls back to 0, which keeps it
  // in range.
  answers_ = id >= 1 && id <= 5;
  const PanelIds ids = answers_ ? kIds[id] : kIds[0];
  id_da_ = static_cast<uint16_t>(config.get_int("panel.da", ids.da));
  id_dc_ = static_cast<uint16_t>(config.get_int("panel.dc", ids.dc));
}

bool PanelModel::powered() {
  const PmicModel* pmic = pmic_model();
  const bool on = pmic != nullptr && rail_at(*pmic, 5, 2900) && rail_at(*pmic, 8, 1800) &&
                  rail_at(*pmic, 6, 1800) && reset_line_high();
  // Only the change from powered to unpowered wipes the state. The frame count and the command log
  // survive it.
  if (!on && was_powered_) {
    std::fill(gram_.begin(), gram_.end(), 0);
    sleeping_ = true;
    display_on_ = false;
  }
  was_powered_ = on;
  return on;
}

bool PanelModel::read_register(uint32_t reg, uint16_t* value) {
  if (!answers_ || !powered()) return false;
  if (reg == 0xDA00) *value = id_da_;
  else if (reg == 0xDC00) *value = id_dc_;
  else *value = 0;
  return true;
}

void PanelModel::write_register(uint32_t reg, uint32_t value) {
  if (!powered()) return;
  // Logged before decoding, so registers the switch ignores also show up in commands().
  commands_.push_back({reg, value});
  switch (reg) {
    case 0x1100: sleeping_ = false; break;
    case 0x1000: sleeping_ = true; break;
    case 0x2900: display_on_ = true; break;
    case 0x2800: display_on_ = false; break;
    default: break;
  }
}

void PanelModel::video(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, const uint16_t* pixels,
                       uint32_t count) {
  if (!powered() || right < left || bottom < top || right >= kWidth || bottom >= kHeight) return;
  uint32_t n = 0;
  // A packet with too few pixels leaves the rest of its rectangle as it was, and surplus pixels
  // are ignored.
  for (uint32_t y = top; y <= bottom; y++)
    for (uint32_t x = left; x <= right && n < count; x++) gram_[y * kWidth + x] = pixels[n++];
  if (right == kWidth - 1 && bottom == kHeight - 1) {
    frames_++;
    if (on_frame) on_frame(*this);
  }
}

int panel_bar_percent(const PanelModel& panel) {
  constexpr uint32_t kRow = 620, kLeft = 51, kWidth = 378;
  if (panel.pixel(kLeft, kRow) == 0) return -1;
  // Filled pieces are blue, empty ones grey: count the blue-dominant pixels.
  uint32_t filled = 0;
  for (uint32_t x = kLeft; x < kLeft + kWidth; x++) {
    const uint16_t p = panel.pixel(x, kRow);
    // Red and blue both have 5 bits here. 0x001F counts (31 > 0 + 4), while the grey 0x8410 does
    // not (16 against 16 + 4).
    if ((p & 0x1F) > ((p >> 11) & 0x1F) + 4) filled++;
  }
  // Rounds down: 189 of 378 columns give 50, and 377 still give 99.
  return static_cast<int>(filled * 100 / kWidth);
}

PanelModel* sim_panel() { return g_panel.get(); }

// The panel is no bus device: the MDDI host model reaches it.
SIM_MODEL(panel) {
  g_panel = std::make_unique<PanelModel>(*ctx.config);
  const std::string dir = ctx.config->get("panel.png_dir");
  // At least 1, because the callback divides by it.
  const long long every = std::max(1LL, ctx.config->get_int("panel.png_every", 1));
  const bool progress = ctx.config->get_int("panel.progress", 0) != 0;
  if (dir.empty() && !progress) return;
  // The start value -2 is no possible result of panel_bar_percent, so the first frame prints a
  // line when progress is on.
  g_panel->on_frame = [dir, every, progress, last = -2](const PanelModel& panel) mutable {
    if (!dir.empty()) {
      // frames() is already 1 at the first call; with every = 3, frames 1, 4 and 7 are saved.
      if ((panel.frames() - 1) % every == 0) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%05u.png", panel.frames());
        panel_save_png(panel, dir + name);
      }
      panel_save_png(panel, dir + "/last.png");
    }
    // One line whenever the bar moves (or appears, or goes).
    const int bar = progress ? panel_bar_percent(panel) : last;
    if (bar != last) {
      last = bar;
      if (bar < 0) std::fprintf(stderr, "screen: frame %u, no bar\n", panel.frames());
      else std::fprintf(stderr, "screen: frame %u, bar %d%%\n", panel.frames(), bar);
    }
  };
}
