// The driver kit's environment, brought up once at start-up.
#pragma once
#include <stdint.h>

int32_t dal_env_init(uint32_t arg);
