/*
 * Defines the two shared RAM areas, null and zero-sized until assigned.
 */
#include "agent/agent_ram.h"

uint8_t* image_ram;
uint32_t image_ram_bytes;
uint8_t* engine_ram;
