// The MDDI panel: identification registers, register writes (command
// sequences), the GRAM that video packets fill, and the power it needs: the
// rails 5 (2900 mV), 8 and 6 (1800 mV) on and the reset line (GPIO 157) high.
// Setting panel.id: 1..5 picks one of the panels the handset may carry (1
// TMD cut 1 .. 5 Sharp revision D, default 5), 0 a panel that never answers;
// panel.da / panel.dc override the identification values. Capture:
// panel.png_dir=DIR saves every panel.png_every-th complete frame (default
// 1) as DIR/frame_NNNNN.png and the latest as DIR/last.png;
// panel.progress=1 prints a line on stderr whenever the bar's fill changes.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/core/sim_models.h"

class PanelModel {
 public:
  static constexpr uint32_t kWidth = 480, kHeight = 854;

  explicit PanelModel(const SimBoardConfig& config);

  // True when rails and reset let the panel run (GRAM is lost otherwise).
  bool powered();
  // A register read over the reverse link; false when the panel does not answer.
  bool read_register(uint32_t reg, uint16_t* value);
  void write_register(uint32_t reg, uint32_t value);
  // One video stream packet's rectangle of RGB565 pixels.
  void video(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, const uint16_t* pixels, uint32_t count);

  const std::vector<uint16_t>& gram() const { return gram_; }
  uint16_t pixel(uint32_t x, uint32_t y) const { return gram_[y * kWidth + x]; }
  bool sleeping() const { return sleeping_; }
  bool display_on() const { return display_on_; }
  uint32_t frames() const { return frames_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& commands() const { return commands_; }
  void clear_commands() { commands_.clear(); }
  // A panel that starts (or stops) answering identification reads.
  void set_answers(bool answers) { answers_ = answers; }
  // Called after every complete frame (the bottom-right pixel written).
  std::function<void(const PanelModel&)> on_frame;

 private:
  bool answers_;
  uint16_t id_da_, id_dc_;
  bool was_powered_ = false;
  bool sleeping_ = true;
  bool display_on_ = false;
  uint32_t frames_ = 0;
  std::vector<uint16_t> gram_;
  std::vector<std::pair<uint32_t, uint32_t>> commands_;
};

// How much of the progress bar's row (y 620, x 51..428) is blue (filled),
// in percent; -1 when the bar area is black.
int panel_bar_percent(const PanelModel& panel);

// The panel of the boot in progress (nullptr when none is installed).
PanelModel* sim_panel();
