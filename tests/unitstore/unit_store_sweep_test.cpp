// Power cuts at every program and erase of a long run of unit writes,
// deletes and commits, in every shape the NAND model can tear an operation;
// and grown bad blocks during the commits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "board/unitstore/unit_store.h"
#include "board/unitstore/unit_store_core.h"
#include "sim/core/sim_boot.h"
#include "tests/support/kv_fixture.h"
#include "tests/support/nand_fixture.h"
#include "tests/unitstore/unit_store_workload.h"

namespace {

constexpr uint32_t kSeed = 7;
constexpr uint32_t kShards = 8;

struct Sweep {
  uint32_t shard;
  uint32_t ops = 0;       // programs and erases of the clean run
  uint32_t expected = 0;  // cuts of this shard: six per program, three per erase
  uint32_t covered = 0;   // cuts recovered and checked
  uint32_t failed = 0;
  bool child = false;
};
Sweep g_sweep;

const SimNandCut kProgramCuts[] = {SimNandCut::BEFORE,       SimNandCut::AFTER,
                                   SimNandCut::TORN_PREFIX,  SimNandCut::TORN_ONE_BIT,
                                   SimNandCut::TORN_ALL_BUT_ONE, SimNandCut::TORN_GARBAGE};
const SimNandCut kEraseCuts[] = {SimNandCut::BEFORE, SimNandCut::AFTER, SimNandCut::TORN_ERASE};

void workload_entry() {
  kv_fixture_power_on();
  kv_workload_run(kSeed);
}

// In the child of a cut: the next boot must hold, per unit, the value of
// the last acknowledged commit or of the one in flight; and the store must
// go on working from there.
int recover_and_check(const char* shape, uint32_t op) {
  sim_nand_set_op_hook(nullptr, nullptr);
  kv_fixture_boot();
  if (unit_store_open() != 1) {
    std::fprintf(stderr, "op %u %s: store does not open\n", op, shape);
    return 2;
  }
  const std::string diff = kv_check_units(kv_reference.acked, kv_reference.current);
  if (!diff.empty()) {
    std::fprintf(stderr, "op %u %s: %s\n", op, shape, diff.c_str());
    return 3;
  }
  UnitMap now;
  for (uint32_t id : kv_workload_ids()) {
    uint32_t size = 0;
    if (unit_store_probe(id, &size) != UNIT_PROBE_PRESENT) continue;
    std::vector<uint8_t> v(size);
    unit_store_read(id, v.data(), size);
    now[id] = v;
  }
  const std::vector<uint8_t> extra = kv_bytes(5000, op);
  if (!unit_store_write(8, extra.data(), extra.size()) || !unit_store_commit()) {
    std::fprintf(stderr, "op %u %s: no commit after recovery\n", op, shape);
    return 4;
  }
  now[8] = extra;
  kv_fixture_boot();
  if (unit_store_open() != 1 || !kv_check_units(now, now).empty()) {
    std::fprintf(stderr, "op %u %s: second boot differs\n", op, shape);
    return 5;
  }
  return 0;
}

SimNandCut fork_cuts(const SimNandOp& op, void*) {
  g_sweep.ops++;
  if (op.index % kShards != g_sweep.shard) return SimNandCut::NONE;
  const bool erase = op.kind == SimNandOpKind::ERASE;
  const SimNandCut* cuts = erase ? kEraseCuts : kProgramCuts;
  const size_t n = erase ? std::size(kEraseCuts) : std::size(kProgramCuts);
  g_sweep.expected += static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; i++) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      g_sweep.child = true;
      g_sweep.covered = op.index;
      g_sweep.ops = static_cast<uint32_t>(cuts[i]);
      return cuts[i];  // the model tears the op and ends the boot
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) g_sweep.covered++;
    else g_sweep.failed++;
  }
  return SimNandCut::NONE;
}

class UnitStoreSweep : public testing::TestWithParam<uint32_t> {};

TEST_P(UnitStoreSweep, EveryCutRecovers) {
  kv_fixture_new_chip();
  ASSERT_EQ(kv_fixture_format(), 0);
  g_sweep = Sweep{GetParam()};
  SimNandFaultPlan none;
  sim_nand_set_plan(&none);
  sim_nand_set_op_hook(fork_cuts, nullptr);
  SimBootOptions o;
  o.entry = workload_entry;
  const SimBootResult r = sim_run_inline(o);
  if (g_sweep.child) {
    const uint32_t op = g_sweep.covered;
    const SimNandCut cut = static_cast<SimNandCut>(g_sweep.ops);
    _exit(r.end == SimBootEnd::POWER_CUT ? recover_and_check(sim_nand_cut_name(cut), op) : 1);
  }
  sim_nand_set_op_hook(nullptr, nullptr);
  ASSERT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
  EXPECT_EQ(kv_reference.failures, 0u);
  EXPECT_GT(kv_reference.commits, 30u);
  EXPECT_GE(kv_reference.max_blocks, 2u) << "the run fills a block";
  EXPECT_GE(kv_reference.moves, 5u) << "and moves units between blocks";
  std::printf("shard %u of %u: %u ops in the run, %u cuts, %u recovered, %u failed\n", GetParam(), kShards,
              g_sweep.ops, g_sweep.expected, g_sweep.covered, g_sweep.failed);
  EXPECT_GT(g_sweep.ops, 1000u) << "the run fills blocks and moves units";
  EXPECT_GE(g_sweep.expected, 3 * (g_sweep.ops / kShards));
  EXPECT_EQ(g_sweep.covered, g_sweep.expected);
  EXPECT_EQ(g_sweep.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, UnitStoreSweep, testing::Range(0u, kShards));

// A block of "kv" that goes bad during the run, in every way the model
// knows: nothing committed is lost, and every commit is acknowledged.
TEST(UnitStoreGrownBad, NothingCommittedIsLost) {
  const SimNandGrownBad::Mode modes[] = {SimNandGrownBad::FAIL, SimNandGrownBad::FAIL_PROGRAM,
                                         SimNandGrownBad::FAIL_ERASE, SimNandGrownBad::SILENT,
                                         SimNandGrownBad::DEAD};
  for (auto mode : modes) {
    for (uint32_t b = 0; b < KV_TEST_BLOCKS; b++) {
      for (uint32_t after : {1u, 30u}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " block " << b << " after " << after);
        kv_fixture_new_chip();
        ASSERT_EQ(kv_fixture_format(), 0);
        SimNandFaultPlan plan;
        plan.grown_bad.push_back({KV_TEST_FIRST + b, after, mode});
        kv_fixture_boot(&plan);
        kv_workload_run(kSeed + b);
        EXPECT_EQ(kv_reference.failures, 0u);
        kv_fixture_boot(&plan);
        ASSERT_EQ(unit_store_open(), 1);
        EXPECT_EQ(kv_check_units(kv_reference.acked, kv_reference.acked), "");
      }
    }
  }
}

}  // namespace
