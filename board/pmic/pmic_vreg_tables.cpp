// The regulator map and the row tables of the three revisions' sets. Sets 2
// and 3 are set 1 with the changes their chips brought, applied at compile
// time so the shared rows are written once.
#include "board/pmic/pmic_vreg_tables.h"

namespace {

constexpr VregLevelConverter k25 = pmic_vreg_conv_25mv;
constexpr VregLevelConverter kDual = pmic_vreg_conv_dual_range;

// The second enable starts as register 0 with mask 0; later_k0 fills it for rows 1 and 21.
constexpr VregK0Row k0(uint16_t row, uint16_t control, uint16_t bank, int16_t en, uint8_t mask, int16_t min,
                       int16_t max, VregLevelConverter conv) {
  return VregK0Row{row, control, bank, en, mask, 0, 0, min, max, 0, conv};
}

// A function cannot return a bare array, so the rows sit in a struct that the constexpr functions
// can copy, change and return.
struct K0Table {
  VregK0Row rows[26];
};
struct K1Table {
  VregK1Row rows[5];
};

// Each row's position equals its row number. kVregMap and later_k0 both address rows by position,
// so a row put in between would shift what they reach. The limits match five-bit codes: 750 + 25 *
// 31 = 1525 and 1500 + 50 * 31 = 3050.
constexpr K0Table kK0Set1 = {{
    k0(0, 9, 101, 456, 0x08, 750, 1525, k25),     k0(1, 10, 102, 456, 0x04, 750, 1525, k25),
    k0(2, 11, 103, 457, 0x04, 1500, 3050, kDual), k0(3, 12, 104, 458, 0x04, 1500, 3050, kDual),
    k0(4, 13, 105, 0, 0, 1500, 3050, kDual),      k0(5, 14, 106, 458, 0x80, 1500, 3050, kDual),
    k0(6, 15, 107, 458, 0x08, 3075, 3075, kDual), k0(7, 16, 108, 457, 0x08, 1500, 3050, kDual),
    k0(8, 17, 109, 25, 0x80, 1500, 3050, kDual),  k0(9, 18, 110, 25, 0x40, 1500, 3050, kDual),
    k0(10, 19, 111, 25, 0x20, 1500, 3050, kDual), k0(11, 20, 112, 25, 0x10, 1500, 3050, kDual),
    k0(12, 21, 113, 25, 0x08, 1500, 3050, kDual), k0(13, 22, 114, 25, 0x04, 1500, 3050, kDual),
    k0(14, 23, 115, 25, 0x02, 1500, 3050, kDual), k0(15, 137, 229, 25, 0x01, 1500, 3050, kDual),
    k0(16, 138, 230, 457, 0x02, 1500, 3050, kDual), k0(17, 139, 231, 26, 0x80, 1500, 3050, kDual),
    k0(18, 285, 293, 26, 0x40, 1500, 3050, kDual), k0(19, 286, 294, 26, 0x20, 1500, 3050, kDual),
    k0(20, 287, 295, 26, 0x10, 1500, 3050, kDual), k0(21, 288, 296, 456, 0x02, 750, 1525, k25),
    k0(22, 289, 297, 457, 0x80, 750, 1525, k25),  k0(23, 290, 298, 456, 0x01, 750, 1525, k25),
    k0(24, 291, 299, 26, 0x08, 750, 1525, k25),   k0(25, 292, 300, 26, 0x04, 750, 1525, k25),
}};

constexpr K0Table later_k0(bool set3) {
  K0Table t = kK0Set1;
  for (VregK0Row& r : t.rows)
    if (r.max_mv == 3050) r.max_mv = 3300;
  // Row 6 stands at 3075 in set 1, so the loop above passes it by and its maximum is raised here.
  t.rows[6].max_mv = 3600;
  t.rows[1].enable_mask = 0x40;
  // Row 1 keeps its set 1 bit, 456/0x04, as the second enable and takes 0x40 as the first.
  t.rows[1].enable2_reg = 456;
  t.rows[1].enable2_mask = 0x04;
  // Enable bits pass from row to row in register 458: 0x04 goes from row 3 to row 6, and 0x08 from
  // row 6 to row 9. Change these rows together, or two regulators end up on one bit.
  t.rows[3].enable_mask = 0x02;
  t.rows[6].enable_mask = 0x04;
  t.rows[9].enable_reg = 458;
  t.rows[9].enable_mask = 0x08;
  t.rows[10].enable_reg = 457;
  t.rows[10].enable_mask = 0x10;
  t.rows[13].enable_reg = 457;
  // This bit, 457/0x02, belonged to row 16 in set 1; row 16 moves to 0x01 below.
  t.rows[13].enable_mask = 0x02;
  t.rows[14].enable_reg = 458;
  t.rows[14].enable_mask = 0x20;
  t.rows[16].enable_mask = 0x01;
  t.rows[21].enable2_reg = 458;
  t.rows[21].enable2_mask = 0x40;
  // Row 15's enable is the only kind-0 difference between sets 2 and 3.
  if (set3) {
    t.rows[15].enable_reg = 458;
    t.rows[15].enable_mask = 0x10;
  }
  return t;
}

constexpr K0Table kK0Set2 = later_k0(false);
constexpr K0Table kK0Set3 = later_k0(true);

// The timing and control-bit registers and the second enable start at zero; later_k1 supplies them
// where the later sets have them.
constexpr VregK1Row k1(uint16_t row, uint16_t control, uint16_t second_bank, uint16_t bank, uint16_t field,
                       uint8_t field_mask, int16_t en, uint8_t mask) {
  return VregK1Row{row, control, second_bank, bank, 0, field, 0, 0, 0, field_mask, en, mask,
                   0, 0, 375, 3050, 0, pmic_vreg_conv_mixed};
}

// The two-bit fields share registers: rows 0 and 1 use register 3, rows 2 to 4 use register 271. A
// change to one field has to preserve its neighbours' bits.
constexpr K1Table kK1Set1 = {{
    k1(0, 4, 96, 132, 3, 0x30, 24, 0x80),
    k1(1, 5, 97, 133, 3, 0xC0, 24, 0x40),
    k1(2, 272, 277, 281, 271, 0x0C, 456, 0x40),
    k1(3, 273, 278, 282, 271, 0x30, 456, 0x80),
    k1(4, 274, 279, 283, 271, 0xC0, 457, 0x20),
}};

constexpr K1Table later_k1() {
  K1Table t = kK1Set1;
  // Each row now has its own field register, so one mask serves all five. Row 2, for example, gets
  // field register 467, timing register 477 and control-bit register 478.
  for (uint16_t i = 0; i < 5; i++) {
    t.rows[i].field_reg = static_cast<uint16_t>(465 + i);
    t.rows[i].timing_reg = static_cast<uint16_t>(471 + 3 * i);
    t.rows[i].ctrl_bit_reg = static_cast<uint16_t>(472 + 3 * i);
    t.rows[i].field_mask = 0x30;
  }
  // Kind-0 row 1 takes 456/0x40 in the later sets, so this row moves to 0x20.
  t.rows[2].enable_mask = 0x20;
  t.rows[3].enable2_reg = 456;
  t.rows[3].enable2_mask = 0x10;
  return t;
}

constexpr K1Table kK1Later = later_k1();

// Level and enable share register 144. The limits encode as 30 and 6, which stay clear of the
// enable bit 0x80.
constexpr VregK2Row kK2[1] = {{0, 144, -3000, -1800, 144, 0x80, pmic_vreg_conv_negative}};

constexpr VregK3Row kK3Set1[2] = {{0, 301, 0, 26, 0x02}, {1, 303, 0, 26, 0x01}};
// Bit 458/0x01 serves row 0 in set 2 but row 1 in set 3; the other row keeps its set 1 bit.
constexpr VregK3Row kK3Set2[2] = {{0, 301, 0, 458, 0x01}, {1, 303, 0, 26, 0x01}};
constexpr VregK3Row kK3Set3[2] = {{0, 301, 0, 26, 0x02}, {1, 303, 0, 458, 0x01}};

}  // namespace

// Entries are id, row, kind, and each id equals its index. Id 20 leads to kind-1 row 1. Row 33 in
// the kind 4 entries is no index, so the kind must be checked before the row is used.
const VregMapEntry kVregMap[37] = {
    {0, 9, 0},   {1, 11, 0},  {2, 0, 0},   {3, 10, 0},  {4, 23, 0},  {5, 15, 0},  {6, 8, 0},   {7, 1, 0},
    {8, 12, 0},  {9, 16, 0},  {10, 17, 0}, {11, 18, 0}, {12, 20, 0}, {13, 21, 0}, {14, 22, 0}, {15, 24, 0},
    {16, 25, 0}, {17, 33, 4}, {18, 33, 4}, {19, 0, 1},  {20, 1, 1},  {21, 3, 1},  {22, 14, 0}, {23, 2, 1},
    {24, 4, 1},  {25, 33, 4}, {26, 5, 0},  {27, 4, 0},  {28, 7, 0},  {29, 6, 0},  {30, 3, 0},  {31, 13, 0},
    {32, 19, 0}, {33, 2, 0},  {34, 0, 2},  {35, 0, 3},  {36, 1, 3},
};

// The pointers carry no lengths; the row numbers in kVregMap are what keeps an access inside each
// table.
const VregTableSet kVregSet1 = {kK0Set1.rows, kK1Set1.rows, kK2, kK3Set1};
const VregTableSet kVregSet2 = {kK0Set2.rows, kK1Later.rows, kK2, kK3Set2};
const VregTableSet kVregSet3 = {kK0Set3.rows, kK1Later.rows, kK2, kK3Set3};
