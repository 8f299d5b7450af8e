#include "agent/fatal_error.h"

#include "agent/package_reader.h"
#include "agent/progress_display.h"
#include "agent/status_word.h"
#include "board/display/display.h"
#include "board/platform/console_log.h"
#include "board/platform/delay.h"
#include "board/platform/platform.h"
#include "board/unitstore/unit_store.h"

void fatal_error(uint32_t code) {
  LOG("Fatal error code:0x%x\n", code);

  // A running or finished word takes the fatal outcome; an error outcome
  // recorded earlier stays, so the cause of the first stop is not lost.
  // The fatal path goes on whatever fails: it is the last thing the run does.
  uint32_t word = 0;
  if (!unit_store_read_update_status(&word)) LOG("Status word unreadable\n");
  const uint32_t outcome = status_outcome(word);
  uint32_t low;
  if (outcome == OUTCOME_RUNNING || outcome == OUTCOME_DONE)
    low = OUTCOME_FATAL | status_ua_slot(word);
  else
    low = status_low_byte(word) & 0xF1u;
  if (!unit_store_write_update_status((code << 8) | low)) LOG("Fatal code not stored\n");

  if (package_erase() != 0) LOG("Package not erased\n");
  LOG("Update Agent done, got fatal error!\n\n");
  progress_error_screen();
  delay_ms(20000);
  display_set_backlight(0);
  display_off();
  hard_reset();
}
