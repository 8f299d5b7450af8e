// The handset's RAM windows on the host, mapped at their handset addresses so
// that bus addresses and pointers agree: the DMA section, the two bump
// windows and the boot loader's area. Pages are reserved lazily.
#pragma once

// Map (or, when already mapped, zero again) every window and register it as a
// bus region. Safe to call repeatedly; each call starts from zeroed RAM.
void sim_memory_init();
