// Handset build: the vendor kit is not part of this image, so the device has
// no bus and every attach fails.
#include "board/pmic/sbi_backend.h"

bool sbi_backend_present() { return false; }
int32_t sbi_backend_bus_type(uint32_t*) { return DAL_ERROR; }
int32_t sbi_backend_get_config(SbiBusConfig*) { return DAL_ERROR; }
int32_t sbi_backend_set_config(const SbiBusConfig*) { return DAL_ERROR; }
int32_t sbi_backend_read(uint32_t, uint8_t*) { return DAL_ERROR; }
int32_t sbi_backend_write(uint32_t, uint8_t) { return DAL_ERROR; }
