// The PMIC's multi-purpose pins: configuration bytes, level claims, slots
// and the per-pin bitmap records.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"

namespace {

// Configures the multi-purpose pins, each with one register at 0x50 plus the pin number, whose
// byte holds a type in bits 5 to 7, a level in bits 2 to 4 and a control value in bits 0 and 1.
// Configurations a, b and c go through claim_and_write, so that pmic_mpp_claim can refuse a level
// another pin holds before the register changes. Slots, marks and the six-word records are kept in
// g_mpp alone and do not reach the bus. pmic_mpp_init has to run first, as it sets the support
// flag and the level table.
constexpr uint32_t kLastPin = 11;
constexpr uint32_t kPinRegBase = 0x50;
constexpr uint32_t kClaimReg = 127;
constexpr uint8_t kNoLevel = 8;
constexpr uint8_t kSlotFree = 12;
constexpr uint8_t kCapModel13[11] = {3, 2, 8, 8, 8, 0, 1, 8, 3, 8, 8};
constexpr uint8_t kCapModel14[11] = {5, 2, 0, 8, 8, 6, 8, 8, 5, 8, 1};

struct Mpp {
  bool supported;
  const uint8_t* capability;
  uint32_t records[kLastPin + 1][6];
  // 0 can mean none because only levels 5 to 7 are ever claimed.
  uint8_t claimed_level[kLastPin + 1];  // 0: none
  uint32_t claim_mask;                  // bit per claimed level
  uint32_t marked;
  uint8_t slots[3];
};

// The slots need the explicit free value: zero would read as held by pin 0.
Mpp g_mpp = {false, nullptr, {}, {}, 0, 0, {kSlotFree, kSlotFree, kSlotFree}};

int32_t check_pin(uint32_t pin) {
  if (!g_mpp.supported) return PMIC_NOT_SUPPORTED;
  return pin <= kLastPin ? PMIC_OK : PMIC_ARG1;
}

int32_t claim_and_write(uint32_t pin, uint8_t byte) {
  const int32_t r = pmic_mpp_claim(pin, byte);
  if (r != PMIC_OK) return r;
  return pmic_register_write(kPinRegBase + pin, 0xFF, byte);
}

// Fills two record words from two lists. A value of list A at or above 11
// stops list A with 6 (list B is still taken); one of list B at or above 4
// answers 8 at once.
int32_t set_bitmaps(uint32_t pin, uint32_t wa, uint32_t wb, const uint32_t* a, uint32_t count_a, const uint32_t* b,
                    uint32_t count_b) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (count_a > 11) return PMIC_ARG3;
  if (count_a > 0 && a == nullptr) return PMIC_ARG2;
  if (count_b > 4) return PMIC_ARG5;
  if (count_b > 0 && b == nullptr) return PMIC_ARG4;
  uint32_t* rec = g_mpp.records[pin];
  // Both words are cleared before the lists are read, so an empty list leaves its word 0 and a
  // list refused part way keeps the bits before the bad value. Example: a = {0, 3} gives 0x09.
  rec[wa] = 0;
  rec[wb] = 0;
  int32_t status = PMIC_OK;
  for (uint32_t i = 0; i < count_a; i++) {
    if (a[i] >= 11) {
      status = PMIC_ARG2;
      break;
    }
    rec[wa] |= 1u << a[i];
  }
  for (uint32_t i = 0; i < count_b; i++) {
    if (b[i] >= 4) return PMIC_ARG4;
    rec[wb] |= 1u << b[i];
  }
  return status;
}

}  // namespace

int32_t pmic_mpp_init(uint8_t model, uint8_t) {
  g_mpp.supported = model == 13 || model == 14;
  g_mpp.capability = model == 13 ? kCapModel13 : model == 14 ? kCapModel14 : nullptr;
  return g_mpp.supported ? PMIC_OK : PMIC_MODEL_NOT_SUPPORTED;
}

uint32_t pmic_mpp_valid(uint32_t pin) { return check_pin(pin) == PMIC_OK ? 1 : 0; }

int32_t pmic_mpp_config_a(uint32_t pin, uint32_t level_index, uint32_t control) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (level_index >= 11) return PMIC_ARG2;
  if (control >= 4) return PMIC_ARG3;
  const uint8_t level = g_mpp.capability[level_index];
  // This test also protects the byte layout: 8 << 2 is 0x20, which would spill into the type bits.
  // On model 13, index 0 gives level 3, so control 1 makes the byte 0x4D.
  if (level == kNoLevel) return PMIC_NOT_SUPPORTED;
  return claim_and_write(pin, static_cast<uint8_t>(0x40 | (level << 2) | control));
}

int32_t pmic_mpp_config_b(uint32_t pin, uint32_t level) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (level >= 8) return PMIC_ARG2;
  return claim_and_write(pin, static_cast<uint8_t>(0x60 | (level << 2)));
}

int32_t pmic_mpp_config_c(uint32_t pin, uint32_t level, uint32_t control) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (level >= 3) return PMIC_ARG2;
  if (control >= 4) return PMIC_ARG3;
  // Levels 0 to 2 are stored as 1 to 3; level 2 with control 1 gives 0x8D.
  return claim_and_write(pin, static_cast<uint8_t>(0x80 | ((level + 1) << 2) | control));
}

int32_t pmic_mpp_config_d(uint32_t pin, uint32_t level) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (level >= 3) return PMIC_ARG2;
  return pmic_register_write(kPinRegBase + pin, 0xFF, static_cast<uint8_t>(0x60 | ((level + 5) << 2)));
}

// Bytes that do not apply to the type are left as the caller had them: the control byte for type
// 3, and both level and control for type 7. The byte 0x4D decodes to type 2, level 3, control 1.
// If the read fails, the shadow's byte is decoded and the error returned.
int32_t pmic_mpp_get_config(uint32_t pin, uint8_t* out) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (out == nullptr) return PMIC_ARG2;
  uint8_t v = 0;
  const int32_t rr = pmic_register_read(kPinRegBase + pin, &v);
  const uint8_t type = v >> 5;
  out[0] = type;
  if (type <= 6) out[1] = (v >> 2) & 7;
  if (type <= 6 && type != 3) out[2] = v & 3;
  return rr;
}

// Lets one pin at a time hold each of levels 5 to 7 of type 3. Bit 7 of register 127 is set with
// the first claim and cleared when the last one goes. Example: byte 0x78 is type 3, level 6, so
// claim_mask gains 0x40, and a second pin asking for level 6 gets PMIC_RESOURCE_OWNED2.
int32_t pmic_mpp_claim(uint32_t pin, uint8_t byte) {
  if (!g_mpp.supported) return PMIC_NOT_SUPPORTED;
  if (pin > kLastPin) return PMIC_OK;
  const uint8_t type = byte >> 5;
  const uint8_t level = (byte >> 2) & 7;
  const uint8_t old = g_mpp.claimed_level[pin];
  if (type == 3 && level >= 5) {
    if (old == level) return PMIC_OK;
    if (g_mpp.claim_mask & (1u << level)) return PMIC_RESOURCE_OWNED2;
    // A pin moving to another level gives up its old one, and only after the new one is known to
    // be free.
    if (old != 0) g_mpp.claim_mask &= ~(1u << old);
    const bool first = g_mpp.claim_mask == 0;
    g_mpp.claim_mask |= 1u << level;
    g_mpp.claimed_level[pin] = level;
    return first ? pmic_register_write(kClaimReg, 0x80, 0x80) : PMIC_OK;
  }
  // Any other type or level releases what the pin held.
  if (old == 0) return PMIC_OK;
  g_mpp.claim_mask &= ~(1u << old);
  g_mpp.claimed_level[pin] = 0;
  return g_mpp.claim_mask == 0 ? pmic_register_write(kClaimReg, 0x80, 0) : PMIC_OK;
}

int32_t pmic_mpp_slot_set(uint32_t pin, uint32_t slot) {
  if (!g_mpp.supported) return PMIC_NOT_SUPPORTED;
  if (slot > 3) return PMIC_ARG3;
  if (slot == 0) {
    for (uint8_t& s : g_mpp.slots)
      if (s == pin) s = kSlotFree;
    return PMIC_OK;
  }
  uint8_t& want = g_mpp.slots[slot - 1];
  // Tested before the pin's present slot is freed, so a refused call changes nothing. Freeing it
  // afterwards keeps a pin in at most one slot.
  if (want != kSlotFree && want != pin) return PMIC_RESOURCE_OWNED;
  for (uint8_t& s : g_mpp.slots)
    if (s == pin) s = kSlotFree;
  want = static_cast<uint8_t>(pin);
  return PMIC_OK;
}

int32_t pmic_mpp_set_bitmaps(uint32_t pin, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  return set_bitmaps(pin, 2, 3, a, na, b, nb);
}
int32_t pmic_mpp_set_bitmaps_a(uint32_t pin, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  return set_bitmaps(pin, 0, 1, a, na, b, nb);
}
// Shares word 0 with pmic_mpp_set_bitmaps_a, so the later of the two calls replaces that word.
int32_t pmic_mpp_set_bitmaps_b(uint32_t pin, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  return set_bitmaps(pin, 0, 5, a, na, b, nb);
}

int32_t pmic_mpp_mark(uint32_t pin) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  g_mpp.marked |= 1u << pin;
  return PMIC_OK;
}

int32_t pmic_mpp_set_flag(uint32_t pin, uint8_t byte) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  g_mpp.records[pin][4] = byte;
  return PMIC_OK;
}

// Hands out the live record, so later calls show through the pointer. The support flag is not
// tested.
const uint32_t* pmic_mpp_record(uint32_t pin) { return pin <= kLastPin ? g_mpp.records[pin] : nullptr; }
