// The builder's own check of a slot plan: it re-runs the slot assignment and
// refuses plans that overfill a slot, reach the last buffer or leave a kept
// run without a slot.
#include <gtest/gtest.h>

#include "tools/delta_builder/delta_fixtures.h"
#include "tools/delta_builder/delta_internal.h"

namespace {

using namespace delta_builder;

struct Planned {
  SectionImages img;
  std::vector<Piece> pieces;
  SectionPlan plan;
};

Planned plan_fixture(const DeltaFixture& fx, uint32_t slots) {
  Planned p;
  p.img.old_data = fx.old_image.data();
  p.img.old_len = static_cast<uint32_t>(fx.old_image.size());
  p.img.new_data = fx.new_image.data();
  p.img.new_len = static_cast<uint32_t>(fx.new_image.size());
  p.img.old_excluded = p.img.old_dropped = std::vector<bool>(fx.old_image.size(), false);
  p.img.new_excluded = std::vector<bool>(fx.new_image.size(), false);
  p.pieces = cover_image(p.img);
  EXPECT_EQ(plan_section(p.img, p.pieces, fx.sector_size, slots, 0, 0, p.plan), "");
  return p;
}

TEST(DeltaPlan, SimulationRefusesBadPlans) {
  const DeltaFixture fx = delta_fixtures()[1];  // the swap
  Planned good = plan_fixture(fx, 2);
  ASSERT_GT(good.plan.kept_bytes, 0u);
  EXPECT_EQ(simulate_slots(good.pieces, fx.sector_size, good.plan, false), "");
  const uint32_t k = static_cast<uint32_t>(good.plan.order.size());

  struct Case {
    const char* name;
    void (*tamper)(Planned&, uint32_t k);
    bool set_used;  // let the simulation measure each period's room first
    const char* error;
  };
  const Case cases[] = {
      {"the whole cycle in one period",
       [](Planned& p, uint32_t k) {
         p.pieces = cover_image(p.img);  // the reuse that the plan gave up
         p.plan.slots[0] = {{0, k, true, 0}};
       },
       true, "overfilled"},
      {"no data period: the run falls through to the last buffer",
       [](Planned& p, uint32_t k) { p.plan.slots[0] = {{0, k, false, 0}}; }, true, "last buffer"},
      {"room smaller than the bytes placed: the second run finds no room",
       [](Planned& p, uint32_t) {
         for (SlotPeriod& per : p.plan.slots[0])
           if (per.holds_data) per.used /= 2;
       },
       false, "no slot takes"},
  };
  for (const Case& c : cases) {
    Planned p = plan_fixture(fx, 2);
    c.tamper(p, k);
    std::string err = simulate_slots(p.pieces, fx.sector_size, p.plan, c.set_used);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
  }

  // With one buffer there is no data slot: all reuse that needs keeping goes.
  Planned one = plan_fixture(fx, 1);
  EXPECT_EQ(one.plan.kept_bytes, 0u);
  EXPECT_GT(one.plan.literalized_bytes, good.plan.literalized_bytes);
}

}  // namespace
