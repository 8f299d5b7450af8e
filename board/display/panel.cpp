/*
 * Identifies the panel over MDDI and moves it between its power states. panel_detect picks a
 * descriptor, whose command sequences panel_on and panel_off then run; both answer -1 before a
 * match. The stored power state decides which sequences still have to run. Detection reads panel
 * registers, so the rails and the MDDI host must be up before it.
 */
#include "board/display/panel.h"

#include "board/display/display.h"
#include "board/display/display_board.h"
#include "board/display/mddi.h"
#include "board/platform/delay.h"
#include "board/platform/gpio.h"
#include "board/pmic/pmic_regulator.h"

namespace {

constexpr uint32_t kPanelResetGpio = 157;
constexpr uint32_t kRailMasks[3] = {1u << 5, 1u << 8, 1u << 6};

struct PanelState {
  const PanelDescriptor* detected;
  uint8_t power;
};

PanelState g_panel;

// Callers must have checked detected and its sequences first; a null entry in the table does no
// harm, as panel_run_sequence skips it.
const PanelCommand* sequence(PanelSequenceRole role) { return g_panel.detected->sequences->seq[role]; }

}  // namespace

// Each check must be read and agree; a descriptor with no checks would match any panel.
int32_t panel_match(const PanelDescriptor* d) {
  for (uint32_t i = 0; i < d->check_count; i++) {
    uint16_t value = 0;
    if (mddi_register_read(d->checks[i].reg, &value) != 0 || value != d->checks[i].expected) return -1;
  }
  return 0;
}

int32_t panel_detect() {
  g_panel.detected = nullptr;
  for (const PanelDescriptor* const* d = kPanelDescriptorList; *d != nullptr; d++) {
    if (panel_match(*d) == 0) {
      g_panel.detected = *d;
      return 0;
    }
  }
  return -1;
}

int32_t panel_detect_ok() { return g_panel.detected != nullptr ? 0 : -1; }
const PanelDescriptor* panel_detected() { return g_panel.detected; }
uint8_t panel_power_state() { return g_panel.power; }

// A pair of 0 and 120 waits 120 ms. A lost register write does not stop the run.
void panel_run_sequence(const PanelCommand* seq) {
  if (seq == nullptr) return;
  for (; seq->reg != 0 || seq->value != 0; seq++) {
    if (seq->reg == 0) delay_ms_calibrated(seq->value);
    else mddi_register_write(seq->reg, 1, seq->value, 0, 0, 0);
  }
}

void panel_clear() {
  display_fill(0);
  display_flush();
}

int32_t panel_on() {
  if (g_panel.detected == nullptr || g_panel.detected->sequences == nullptr) return -1;
  switch (g_panel.power) {
    case PANEL_OFF:
      panel_run_sequence(sequence(PANEL_SEQ_INIT));
      panel_run_sequence(sequence(PANEL_SEQ_WAKE));
      // Black is sent before the display-on sequence, so that the panel does not switch on with
      // old contents.
      panel_clear();
      panel_run_sequence(sequence(PANEL_SEQ_DISPLAY_ON));
      break;
    case PANEL_DEEP_STANDBY:
      panel_run_sequence(sequence(PANEL_SEQ_WAKE));
      panel_clear();
      panel_run_sequence(sequence(PANEL_SEQ_DISPLAY_ON));
      break;
    case PANEL_ASLEEP:
      panel_run_sequence(sequence(PANEL_SEQ_DISPLAY_ON));
      break;
    default: break;
  }
  g_panel.power = PANEL_ON;
  return 0;
}

int32_t panel_off() {
  if (g_panel.detected == nullptr) return -1;
  // A descriptor with tail[1] at 0 leaves panel, rails and power state as they are and still
  // answers 0.
  if (g_panel.detected->tail[1] == 0) return 0;
  if (g_panel.detected->sequences == nullptr) return -1;
  bool ran = true;
  switch (g_panel.power) {
    case PANEL_ON:
      panel_run_sequence(sequence(PANEL_SEQ_DISPLAY_OFF));
      panel_run_sequence(sequence(PANEL_SEQ_SLEEP));
      panel_run_sequence(sequence(PANEL_SEQ_DEEP_STANDBY));
      break;
    case PANEL_ASLEEP:
      panel_run_sequence(sequence(PANEL_SEQ_SLEEP));
      panel_run_sequence(sequence(PANEL_SEQ_DEEP_STANDBY));
      break;
    case PANEL_DEEP_STANDBY:
      panel_run_sequence(sequence(PANEL_SEQ_DEEP_STANDBY));
      break;
    default: ran = false; break;
  }
  if (ran) {
    // Reset goes low while the rails are still up; a panel already off skips both steps.
    gpio_write(kPanelResetGpio, 0);
    panel_power_off();
  }
  g_panel.power = PANEL_OFF;
  return 0;
}

int32_t panel_on_hook() { return panel_on() == 0 ? 0 : -1; }
int32_t panel_off_hook() { return panel_off() == 0 ? 0 : -1; }

void panel_power(uint32_t on) {
  if (on) panel_power_on();
  else panel_power_off();
}

void panel_power_on() {
  pmic_regulator_set_mv(5, 2900);
  pmic_regulator_set_mv(8, 1800);
  pmic_regulator_set_mv(6, 1800);
  // The voltages are set and given 100 us before the three rails are switched on.
  delay_us(100);
  for (uint32_t mask : kRailMasks) pmic_regulator_switch(1, mask, 0);
}

void panel_power_off() {
  for (uint32_t mask : kRailMasks) pmic_regulator_switch(0, mask, 0);
}
