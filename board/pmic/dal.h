// The driver kit's environment and its serial-bus device, as the PMIC
// library uses them. The kit hands out a client handle whose device carries a
// table of operations; callers reach each operation by its slot. Every
// operation answers 0 for success. The kit waits with delay_us.
#pragma once
#include <stddef.h>
#include <stdint.h>

using DalClientHandle = uintptr_t;  // 0: no device; bit 0 marks a client handle

constexpr uint32_t DAL_DEVICE_ID_PMIC_SSBI = 0x2000047;
constexpr uint32_t DAL_SBI_INTERFACE_VERSION = 0x10003;
constexpr int32_t DAL_SUCCESS = 0;
constexpr int32_t DAL_ERROR = -1;

// The 24-byte bus configuration record the device reads and writes.
struct SbiBusConfig {
  uint32_t mode;         // 1, 2 or 3
  uint32_t client_id;
  uint32_t clock_code;
  uint32_t param;        // 10 in mode 3
  uint32_t reserved[2];
};
static_assert(sizeof(SbiBusConfig) == 24);

using DalReservedFn = int32_t (*)(DalClientHandle);

// The device's operations by slot; unnamed slots are the kit's own.
struct DalSbiInterface {
  DalReservedFn slot0, slot1, slot2, slot3;
  int32_t (*open)(DalClientHandle h, uint32_t mode);                              // slot 4
  DalReservedFn slot5, slot6, slot7, slot8;
  int32_t (*bus_type)(DalClientHandle h, uint32_t* out, uint32_t size);             // slot 9
  int32_t (*set_config)(DalClientHandle h, const SbiBusConfig* cfg, uint32_t size);  // slot 10
  int32_t (*get_config)(DalClientHandle h, SbiBusConfig* cfg, uint32_t size);       // slot 11
  int32_t (*op6)(DalClientHandle h, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* out);  // slot 12
  DalReservedFn slot13;
  int32_t (*read)(DalClientHandle h, uint32_t reg, uint8_t* out, uint32_t size);     // slot 14
  int32_t (*write_byte)(DalClientHandle h, uint32_t reg, uint8_t value);             // slot 15
};
static_assert(offsetof(DalSbiInterface, open) == 4 * sizeof(void*));
static_assert(offsetof(DalSbiInterface, bus_type) == 9 * sizeof(void*));
static_assert(offsetof(DalSbiInterface, read) == 14 * sizeof(void*));
static_assert(offsetof(DalSbiInterface, write_byte) == 15 * sizeof(void*));

// A device as the kit keeps it; a client handle points here (bit 0 aside).
struct DalDevice {
  const DalSbiInterface* fns;
  uint32_t device_id;
  uint32_t open_count;
};

// The function table behind a handle (bit 0 ignored); nullptr for handle 0.
const DalSbiInterface* dal_handle_fns(DalClientHandle h);

// Brings the kit up once at start-up; always 0.
int32_t dal_env_init(uint32_t arg);
// Attaches to a device by id. 0 and a handle on success; non-zero and handle
// 0 when the kit is not up, the id or version is unknown, the pool is full
// or the board has no bus behind the device.
int32_t dal_attach_versioned(const char* name, uint32_t device_id, uint32_t version, DalClientHandle* out);
