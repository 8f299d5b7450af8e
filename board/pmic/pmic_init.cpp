// The PMIC bring-up: bus, detection, shadow, the chip's boot register
// script, the regulator tables, the sub-modules and regulator 20.
#include "board/platform/delay.h"
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"
#include "board/pmic/pmic_regulator.h"

namespace {

// Brings the chip up by one of three entry points, each of which opens the bus, detects the chip,
// fills the register shadow and selects the regulator tables. pmic_init then goes the full way,
// with a boot script chosen by revision and the set-up of the sub-modules, while the two
// alternatives write only a few fixed registers. The order matters: masked writes merge with the
// shadow, so it has to be filled first, and the model and revision exist only after detection.
struct ScriptEntry {
  uint16_t reg;
  uint8_t mask;
  uint8_t value;
};

// Script entries are written in order; their results are not tested.
template <uint32_t N>
void run_script(const ScriptEntry (&script)[N]) {
  for (const ScriptEntry& e : script) pmic_register_write(e.reg, e.mask, e.value);
}

// Some registers appear several times with different values. Each write goes out on the bus in
// turn, so the order and the repeats are part of the sequence, and only the last value stays in
// the shadow.
constexpr ScriptEntry kScriptRev01[] = {
    {71, 0xFF, 100},  {46, 0xFF, 0},    {121, 0xFF, 128}, {43, 0xFF, 1},    {131, 0xFF, 139}, {131, 0xFF, 155},
    {276, 0xFF, 139}, {276, 0xFF, 155}, {276, 0xFF, 171}, {96, 0xFF, 144},  {96, 0xFF, 171},  {97, 0xFF, 144},
    {97, 0xFF, 171},  {277, 0xFF, 144}, {277, 0xFF, 171}, {278, 0xFF, 146}, {278, 0xFF, 167}, {279, 0xFF, 146},
    {279, 0xFF, 171}, {132, 0xFF, 210}, {133, 0xFF, 210}, {281, 0xFF, 210}, {282, 0xFF, 210}, {283, 0xFF, 211},
    {122, 0xFF, 8},   {122, 0xFF, 136}, {44, 0xFF, 197},  {45, 0xF0, 0},    {173, 0xFF, 47},  {291, 0xFF, 178},
    {26, 0x40, 64},
};

constexpr ScriptEntry kScriptRev2Head[] = {
    {71, 0xFF, 100}, {46, 0xFF, 0}, {121, 0xFF, 128}, {43, 0xFF, 1},
    {465, 0xFF, 11}, {466, 0xFF, 11}, {467, 0xFF, 11}, {468, 0xFF, 11},
};
// The mask cuts the value: 27 & 0x30 is 16, so bit 4 is set and bit 5 cleared. The later
// revisions' 11 & 0x30 is 0, which clears both.
constexpr ScriptEntry kScriptRev2Only1[] = {{469, 0x30, 27}};
constexpr ScriptEntry kScriptRev3Up1[] = {
    {469, 0x30, 11}, {470, 0xFF, 139}, {473, 0xFF, 139}, {278, 0xFF, 147}, {479, 0xFF, 139},
};
constexpr ScriptEntry kScriptRev2Mid[] = {
    {96, 0xFF, 145},  {96, 0xFF, 167},  {97, 0xFF, 145},  {97, 0xFF, 167},  {277, 0xFF, 144},
    {277, 0xFF, 171}, {278, 0xFF, 146}, {278, 0xFF, 167}, {279, 0xFF, 144}, {279, 0xFF, 171},
    {132, 0xFF, 212}, {133, 0xFF, 212}, {281, 0xFF, 212}, {282, 0xFF, 212}, {283, 0xFF, 213},
};
constexpr ScriptEntry kScriptRev2Only2[] = {{471, 0xFF, 180}, {474, 0xFF, 180}};
constexpr ScriptEntry kScriptRev3Up2[] = {{471, 0xFF, 128}, {474, 0xFF, 144}};
constexpr ScriptEntry kScriptRev2Tail[] = {
    {122, 0xFF, 8}, {122, 0xFF, 136}, {44, 0xFF, 197},  {45, 0xF0, 0},  {243, 0xFF, 1},
    {269, 0xFF, 2}, {291, 0xFF, 178}, {70, 0x80, 128}, {26, 0x40, 64},
};

// The revision alone picks the script; the model is not looked at. Revision 2 and revisions from 3
// up share the head, middle and tail and differ in the two parts between.
void run_boot_script(uint8_t revision) {
  if (revision < 2) {
    run_script(kScriptRev01);
    return;
  }
  run_script(kScriptRev2Head);
  if (revision == 2) run_script(kScriptRev2Only1);
  else run_script(kScriptRev3Up1);
  run_script(kScriptRev2Mid);
  if (revision == 2) run_script(kScriptRev2Only2);
  else run_script(kScriptRev3Up2);
  run_script(kScriptRev2Tail);
}

constexpr uint32_t kVreg20Mask = 1u << 20;

// The results are dropped on purpose of flow: a module that does not support this model keeps its
// flag clear and refuses later calls, and bring-up goes on.
void init_submodules(uint8_t model, uint8_t revision) {
  pmic_gpio_init(model);
  pmic_r236_init(model);
  pmic_r71_init(model);
  pmic_model_block_init(model);
  pmic_r44_init(model);
  pmic_r172_init(model);
  pmic_reset_ctl_init(model);
  pmic_reset_ctl2_init(model);
  pmic_mpp_init(model, revision);
  pmic_r206_init(model);
  pmic_r123_init(model);
  pmic_r12_init(model);
  pmic_r202_init(model);
  pmic_r160_init(model);
  pmic_r175_init(model);
  pmic_r200_init(model);
  pmic_r74_init(model);
  pmic_r72_init(model);
  pmic_r334_init(model);
  pmic_r73_init(model);
  pmic_r47_init(model);
  pmic_r164_init(model);
  pmic_r136_init(model);
  pmic_r27_init(model);
  pmic_r316_init(model, revision);
}

// Detection and shadow priming; the first failure.
int32_t detect_and_prime() {
  int32_t r = pmic_detect();
  if (r != PMIC_OK) return r;
  // Priming reads on past a failed register but still reports it, so one bad read ends bring-up
  // before any script runs.
  return pmic_prime_shadow();
}

}  // namespace

int32_t pmic_init() {
  int32_t r = pmic_bus_open();
  if (r != PMIC_OK) return r;
  r = detect_and_prime();
  if (r != PMIC_OK) return r;
  const uint8_t model = pmic_get_model();
  const uint8_t revision = pmic_get_revision();
  run_boot_script(revision);
  pmic_regulator_tables_select(model, revision);
  init_submodules(model, revision);
  pmic_regulator_switch(1, kVreg20Mask, 0);
  const uint32_t list_a[] = {6};
  const uint32_t list_b[] = {0};
  // Has to follow init_submodules, since pmic_mpp_init sets the flag this call tests. It sets
  // record words 2 and 3 of pin 5 to 1 << 6 = 64 and 1 << 0 = 1.
  pmic_mpp_set_bitmaps(5, list_a, 1, list_b, 1);
  return PMIC_OK;
}

int32_t pmic_init_alt_a() {
  // The result can be ignored because a bus that is not open makes the first register read in
  // pmic_detect fail, and that error is returned below.
  pmic_bus_open();
  const int32_t r = detect_and_prime();
  if (r != PMIC_OK) return r;
  pmic_regulator_tables_select(pmic_get_model(), pmic_get_revision());
  pmic_register_write(137, 0xFF, 159);
  delay_us(4000);
  pmic_register_write(302, 0xFF, 16);
  pmic_register_write(301, 0xFF, 192);
  delay_us(4000);
  // Five writes to the same register in this order; 180 is the value left in the shadow.
  const uint8_t steps369[] = {129, 153, 170, 192, 180};
  for (uint8_t v : steps369) pmic_register_write(369, 0xFF, v);
  delay_us(4000);
  pmic_register_write(292, 0xFF, 242);
  delay_us(4000);
  pmic_regulator_switch(1, kVreg20Mask, 0);
  return PMIC_OK;
}

int32_t pmic_init_alt_b() {
  pmic_bus_open();
  const int32_t r = detect_and_prime();
  if (r != PMIC_OK) return r;
  pmic_regulator_tables_select(pmic_get_model(), pmic_get_revision());
  // Clears bit 7 here and bit 6 of register 456; the other bits are written back from the primed
  // shadow.
  pmic_register_write(10, 0x80, 0);
  pmic_register_write(456, 0x40, 0);
  return PMIC_OK;
}
