// The bus behind the driver kit's serial-bus device: one per build.
#pragma once
#include <stdint.h>

#include "board/pmic/dal.h"

// True when the board has a bus for the device.
bool sbi_backend_present();
// Each answers 0 on success, non-zero on a bus failure.
int32_t sbi_backend_bus_type(uint32_t* out);
int32_t sbi_backend_get_config(SbiBusConfig* cfg);
int32_t sbi_backend_set_config(const SbiBusConfig* cfg);
int32_t sbi_backend_read(uint32_t reg, uint8_t* out);
int32_t sbi_backend_write(uint32_t reg, uint8_t value);
