// The driver kit stand-in: a fixed pool of attached devices, each with the
// serial-bus operation table over this build's bus backend.
#include "board/pmic/dal.h"
#include "board/pmic/sbi_backend.h"

namespace {

constexpr uint32_t kPoolSize = 2;

// Handles are addresses of these entries, so the array must stay in place. Entries are not given
// back: after two successful attaches a third fails.
DalDevice g_pool[kPoolSize];
uint32_t g_pool_used;
bool g_env_up;

DalDevice* device_of(DalClientHandle h) {
  // Clears the client mark to recover the entry's address; the structure's alignment leaves bit 0
  // free for it.
  return reinterpret_cast<DalDevice*>(h & ~static_cast<DalClientHandle>(1));
}

// Fills the unused slots, so a call through one returns an error instead of jumping through a null
// pointer.
int32_t reserved_op(DalClientHandle) { return DAL_ERROR; }

int32_t sbi_open(DalClientHandle h, uint32_t mode) {
  if (h == 0 || mode != 1) return DAL_ERROR;
  device_of(h)->open_count++;
  return DAL_SUCCESS;
}

int32_t sbi_bus_type(DalClientHandle h, uint32_t* out, uint32_t size) {
  // The size must match exactly, so a caller with a different idea of the result is refused before
  // the backend writes through its pointer.
  if (h == 0 || out == nullptr || size != sizeof(uint32_t)) return DAL_ERROR;
  return sbi_backend_bus_type(out);
}

int32_t sbi_set_config(DalClientHandle h, const SbiBusConfig* cfg, uint32_t size) {
  if (h == 0 || cfg == nullptr || size != sizeof(SbiBusConfig)) return DAL_ERROR;
  return sbi_backend_set_config(cfg);
}

int32_t sbi_get_config(DalClientHandle h, SbiBusConfig* cfg, uint32_t size) {
  if (h == 0 || cfg == nullptr || size != sizeof(SbiBusConfig)) return DAL_ERROR;
  return sbi_backend_get_config(cfg);
}

// The bus has no six-argument operation behind it.
int32_t sbi_op6(DalClientHandle, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return DAL_ERROR; }

int32_t sbi_read(DalClientHandle h, uint32_t reg, uint8_t* out, uint32_t size) {
  if (h == 0 || out == nullptr || size != 1) return DAL_ERROR;
  return sbi_backend_read(reg, out);
}

int32_t sbi_write_byte(DalClientHandle h, uint32_t reg, uint8_t value) {
  if (h == 0) return DAL_ERROR;
  return sbi_backend_write(reg, value);
}

// The initialisers are positional and must follow the slot order: open is slot 4, the bus type 9,
// the configuration calls 10 and 11, read 14 and write 15.
const DalSbiInterface kSbiInterface = {
    reserved_op, reserved_op, reserved_op, reserved_op, sbi_open,
    reserved_op, reserved_op, reserved_op, reserved_op, sbi_bus_type,
    sbi_set_config, sbi_get_config, sbi_op6, reserved_op, sbi_read,
    sbi_write_byte,
};

}  // namespace

const DalSbiInterface* dal_handle_fns(DalClientHandle h) {
  return h == 0 ? nullptr : device_of(h)->fns;
}

int32_t dal_env_init(uint32_t) {
  g_env_up = true;
  return DAL_SUCCESS;
}

int32_t dal_attach_versioned(const char*, uint32_t device_id, uint32_t version, DalClientHandle* out) {
  // The handle is cleared right after this check, so every later failure leaves the caller with 0.
  if (out == nullptr) return DAL_ERROR;
  *out = 0;
  if (!g_env_up || device_id != DAL_DEVICE_ID_PMIC_SSBI || version != DAL_SBI_INTERFACE_VERSION) return DAL_ERROR;
  // The pool test comes first, so a full pool does not probe the backend.
  if (g_pool_used == kPoolSize || !sbi_backend_present()) return DAL_ERROR;
  // An entry is taken once all checks have passed; a failed attach therefore uses up none.
  DalDevice* d = &g_pool[g_pool_used++];
  d->fns = &kSbiInterface;
  d->device_id = device_id;
  d->open_count = 0;
  *out = reinterpret_cast<DalClientHandle>(d) | 1;
  return DAL_SUCCESS;
}
