// The progress display: records what it was asked to show. Like the real
// one it reads the status word itself.
#include "agent/progress_display.h"
#include "board/display/progress_screen.h"
#include "agent/status_word.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"

int32_t progress_show_step() {
  uint32_t word = 0;
  if (!unit_store_read_update_status(&word)) return -1;
  char text[32];
  std::snprintf(text, sizeof text, "show 0x%08x", status_step(word));
  record_event(text);
  return 0;
}
int32_t progress_draw(uint32_t) { return 0; }
int32_t progress_error_screen() {
  record_event("error-screen");
  return 0;
}
int32_t progress_screen_init() {
  record_event("screen-init");
  return 0;
}
int32_t progress_build_table(const PackageInfo* info) {
  record_event("progress-table");
  return info ? 0 : -1;
}

// The screen below the progress display: closing it is recorded.
int32_t ui_finish() {
  record_event("ui-finish");
  return 0;
}
