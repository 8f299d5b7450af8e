// The library's bus, its register shadow and the masked and banked accesses
// every other PMIC routine rests on.
#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"

namespace {

constexpr uint32_t kBusTypeDirect = 1;
constexpr uint32_t kBusTypeConfigured = 2;
constexpr uint32_t kConfigModeReady = 3;
constexpr uint32_t kConfigParam = 10;
constexpr uint32_t kHandshakeReg = 0x4F;
constexpr uint8_t kHandshakeValue = 0x50;

struct PmicBus {
  bool open;               // set only once the whole open succeeded
  DalClientHandle handle;  // kept across a failed open so a retry does not attach again
  uint8_t shadow[PMIC_REGISTER_COUNT];
};

PmicBus g_bus;

// The interrupt-lock pair around every access: no interrupts run here.
inline void irq_lock() {}
inline void irq_unlock() {}

int32_t open_device() {
  if (g_bus.handle == 0) {
    DalClientHandle h = 0;
    if (dal_attach_versioned(nullptr, DAL_DEVICE_ID_PMIC_SSBI, DAL_SBI_INTERFACE_VERSION, &h) != DAL_SUCCESS ||
        h == 0)
      return PMIC_BUS_ERROR;
    g_bus.handle = h;
  }
  const DalClientHandle h = g_bus.handle;
  const DalSbiInterface* fns = dal_handle_fns(h);
  // The open call takes the handle without its client bit; the others take it as given.
  fns->open(h & ~static_cast<DalClientHandle>(1), 1);
  uint32_t type = 0;
  const int32_t type_result = fns->bus_type(h, &type, sizeof(type));
  if (type == kBusTypeDirect) return type_result == DAL_SUCCESS ? PMIC_OK : PMIC_BUS_ERROR;
  if (type != kBusTypeConfigured) return PMIC_NOT_SUPPORTED;
  SbiBusConfig cfg{};
  if (fns->get_config(h, &cfg, sizeof(cfg)) != DAL_SUCCESS) return PMIC_BUS_ERROR;
  if (cfg.mode == kConfigModeReady) return PMIC_OK;
  // The chip is told first, then the bus is switched to the configured mode.
  pmic_register_write_byte(h, kHandshakeReg, kHandshakeValue);
  cfg.mode = kConfigModeReady;
  cfg.param = kConfigParam;
  return fns->set_config(h, &cfg, sizeof(cfg)) == DAL_SUCCESS ? PMIC_OK : PMIC_BUS_ERROR;
}

}  // namespace

int32_t pmic_bus_open() {
  if (g_bus.open) return PMIC_OK;
  const int32_t r = open_device();
  if (r == PMIC_OK) g_bus.open = true;
  return r;
}

int32_t pmic_register_write_byte(DalClientHandle h, uint32_t reg, uint8_t value) {
  const DalSbiInterface* fns = dal_handle_fns(h);
  if (fns == nullptr) return DAL_ERROR;
  return fns->write_byte(h, reg, value);
}

int32_t pmic_register_write(uint32_t reg, uint8_t mask, uint8_t value) {
  if (reg >= PMIC_REGISTER_COUNT) return PMIC_BUS_ERROR;
  irq_lock();
  const uint8_t byte = static_cast<uint8_t>((g_bus.shadow[reg] & ~mask) | (value & mask));
  g_bus.shadow[reg] = byte;
  int32_t r = PMIC_BUS_ERROR;
  if (g_bus.open && pmic_register_write_byte(g_bus.handle, reg, byte) == DAL_SUCCESS) r = PMIC_OK;
  irq_unlock();
  return r;
}

int32_t pmic_register_read(uint32_t reg, uint8_t* out) {
  if (reg >= PMIC_REGISTER_COUNT || out == nullptr) return PMIC_BUS_ERROR;
  irq_lock();
  // A failed read leaves the byte as it was; starting from the shadow keeps
  // both copies meaningful.
  uint8_t byte = g_bus.shadow[reg];
  int32_t r = PMIC_BUS_ERROR;
  if (g_bus.open && dal_handle_fns(g_bus.handle)->read(g_bus.handle, reg, &byte, 1) == DAL_SUCCESS) r = PMIC_OK;
  g_bus.shadow[reg] = byte;
  *out = byte;
  irq_unlock();
  return r;
}

int32_t pmic_bank_write(uint32_t bank, uint32_t reg, uint8_t mask, uint8_t value) {
  if (bank > 7) return PMIC_ARG1;
  if (reg >= PMIC_REGISTER_COUNT) return PMIC_ARG2;
  const uint8_t select = static_cast<uint8_t>(bank << 4);
  int32_t r = pmic_register_write(reg, 0xFF, select);
  uint8_t current = 0;
  r |= pmic_register_read(reg, &current);
  const uint8_t byte = static_cast<uint8_t>(select | value | (current & ~mask & 0xFF) | 0x80);
  r |= pmic_register_write(reg, static_cast<uint8_t>(mask | 0xF0), byte);
  return r != 0 ? PMIC_BUS_ERROR : PMIC_OK;
}

int32_t pmic_bank_read(uint32_t reg, uint32_t bank, uint8_t* out) {
  // The read runs even after a failed select, so *out is always set.
  int32_t r = pmic_register_write(reg, 0xF0, static_cast<uint8_t>((bank << 4) & 0x70));
  r |= pmic_register_read(reg, out);
  return r != 0 ? PMIC_BUS_ERROR : PMIC_OK;
}

int32_t pmic_bus_op(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (!g_bus.open) return PMIC_BUS_ERROR;
  uint32_t result = 0;
  return dal_handle_fns(g_bus.handle)->op6(g_bus.handle, a, b, c, d, &result) == DAL_SUCCESS ? PMIC_OK
                                                                                          : PMIC_BUS_ERROR;
}

uint8_t pmic_shadow(uint32_t reg) { return reg < PMIC_REGISTER_COUNT ? g_bus.shadow[reg] : 0; }

int32_t pmic_prime_shadow() {
  int32_t r = PMIC_OK;
  for (uint32_t reg = 1; reg < PMIC_REGISTER_COUNT; reg++) {
    if (reg >= 328 && reg <= 332) continue;  // clear on read
    uint8_t byte;
    if (pmic_register_read(reg, &byte) != PMIC_OK) r = PMIC_BUS_ERROR;
  }
  return r;
}
