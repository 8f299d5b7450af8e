// Host build: the stand-in for the reset code. The simulator enters the
// firmware here once per boot (SimBootOptions::entry); it calls agent_main
// as the reset code would once the machine is set up, and never returns.
#pragma once

extern "C" void fw_host_reset_entry();
