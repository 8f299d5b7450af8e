// The MDDI panels this handset may carry: identification, power, reset and
// command sequences.
#pragma once
#include <stdint.h>

struct PanelCommand {
  uint16_t reg;    // 0: wait `value` ms; 0 with value 0 ends the sequence
  uint16_t value;
};

enum PanelSequenceRole : uint32_t {
  PANEL_SEQ_INIT = 0,
  PANEL_SEQ_DEEP_STANDBY = 1,
  PANEL_SEQ_NONE = 2,
  PANEL_SEQ_WAKE = 3,
  PANEL_SEQ_SLEEP = 4,
  PANEL_SEQ_DISPLAY_ON = 5,
  PANEL_SEQ_DISPLAY_OFF = 6,
};

struct PanelSequenceTable {
  const PanelCommand* seq[7];
};

struct PanelIdCheck {
  uint16_t reg;
  uint16_t expected;
};

struct PanelDescriptor {
  const char* name;
  uint32_t check_count;
  PanelIdCheck checks[2];
  const PanelSequenceTable* sequences;
  uint32_t tail[3];  // [1] non-zero: panel_off acts
};

enum PanelPowerState : uint8_t { PANEL_OFF = 0, PANEL_DEEP_STANDBY = 1, PANEL_ASLEEP = 3, PANEL_ON = 4 };

// The five descriptors in search order, then nullptr.
extern const PanelDescriptor* const kPanelDescriptorList[6];

int32_t panel_match(const PanelDescriptor* d);
// Stores the first matching descriptor; 0, or -1 when none matched.
int32_t panel_detect();
int32_t panel_detect_ok();
const PanelDescriptor* panel_detected();
uint8_t panel_power_state();
void panel_run_sequence(const PanelCommand* seq);
void panel_clear();
int32_t panel_on();
int32_t panel_off();
int32_t panel_on_hook();
int32_t panel_off_hook();
void panel_power(uint32_t on);
void panel_power_on();
void panel_power_off();
