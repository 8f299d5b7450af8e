#include "agent/agent_main.h"

#include "agent/update_procedure.h"
#include "board/display/display.h"
#include "board/nand/nand_driver.h"
#include "board/platform/console_log.h"
#include "board/platform/delay.h"
#include "board/platform/platform.h"
#include "board/platform/uart.h"

void agent_main() {
  // Nothing may reach the console before its hook is the debug UART.
  uart_init(uart_debug_port());
  log_set_putc(uart_putc);
  LOG("Starting Image Update Agent (%s %s)\n", __DATE__, __TIME__);

  char version[16];
  engine_version_string(version);
  LOG("Using Vandrel version %s\n", version);

  // A board that does not come up is not reported here: the update
  // procedure runs regardless and its flash and unit-store calls fail then.
  if (nand_present() > 0) {
    platform_init();
    nand_init();
  }

  run_update();

  display_set_backlight(0);
  display_off();
  LOG("Image Update Agent done, Rebooting...\n\n");
  delay_ms(3000);
  reboot_with_reason(0);
}
