// The bump windows of tests/support, started again with every world;
// world().bump_fails refuses every block.
#include "tests/agent/agent_world.h"
#include "tests/support/fake_bump.h"

namespace {

void reset() {
  fake_bump_reset();
  fake_bump_set_refusal([] { return world().bump_fails; });
}
const FakeReset g_reset(reset);

}  // namespace
