// The sweep must not be able to pass a failure: a sweep that cuts nothing
// fails, a worker that dies stops it with its cut named, a cut the op never
// reaches is not counted as made, every named shape is cut, and second cuts
// go on through the whole recovery.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "sim/fotasim/fotasim_multi.h"
#include "sim/fotasim/fotasim_sweep.h"
#include "tests/handset/small_handset.h"
#include "tools/handset/handset.h"

using handset_test::Built;

namespace {

const Built& small_handset() { return handset_test::small_handset("honesty"); }

SweepOptions options() {
  SweepOptions o;
  o.jobs = 2;
  o.work_dir = ::testing::TempDir();
  o.config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  o.config.values["counter.read_step_ns"] = "6250";
  o.replay = "fotasim sweep --out REPLAY_DIR";
  return o;
}

SweepResult sweep(const SweepOptions& o) {
  const Built& b = small_handset();
  return fotasim_sweep(b.spec, b.made, b.board, o);
}

TEST(SweepHonesty, ASweepThatCutsNothingFails) {
  SweepOptions past = options();
  past.only = 999999;
  SweepOptions none_chosen = options();
  none_chosen.every = 1000000;
  none_chosen.offset = 900000;
  for (const SweepOptions& o : {past, none_chosen}) {
    const SweepResult r = sweep(o);
    EXPECT_GT(r.clean_ops, 0u);
    EXPECT_EQ(r.cuts, 0u);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_NE(sweep(past).error.find("past the update"), std::string::npos);
}

TEST(SweepHonesty, AWorkerThatDiesStopsTheSweepWithItsCutNamed) {
  SweepOptions o = options();
  o.only = 1000;
  o.shapes = {SimNandCut::BEFORE, SimNandCut::AFTER};
  o.worker_exit_at = 1;  // the second job: cut at op 1000 after
  const SweepResult r = sweep(o);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("the worker of cut at op 1000 after"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("replay: fotasim sweep --out REPLAY_DIR --only 1000 --shapes after"), std::string::npos)
      << r.error;
  EXPECT_NE(r.error.find("died"), std::string::npos) << r.error;
}

// Op indices of the clean update's programs to `block`, from a hook that
// writes them to a file (it runs in the boot's process).
int g_ops_fd = -1;
uint32_t g_block = 0;
SimNandCut record_programs(const SimNandOp& op, void*) {
  if (op.kind == SimNandOpKind::PROGRAM && !op.mark && op.page / SIM_NAND_PAGES_PER_BLOCK == g_block) {
    const ssize_t n = write(g_ops_fd, &op.index, sizeof op.index);
    (void)n;
  }
  return SimNandCut::NONE;
}

TEST(SweepHonesty, ACutThatItsOpNeverReachesIsNotCountedAsMade) {
  const Built& b = small_handset();
  // image_backup's first block fails every program: the firmware marks it
  // and goes on elsewhere, so a cut after or during that program never
  // happens; one before it does.
  const handset::Partition* cache = handset::find_partition(b.spec, "cache");
  g_block = cache->first_block + static_cast<uint32_t>((b.made.package.size() + 131071) / 131072) + 1;
  SweepOptions o = options();
  o.config.values["nand.grown_bad"] = std::to_string(g_block) + ":0:fail_program";
  const std::string ops = ::testing::TempDir() + "honesty_ops_" + std::to_string(getpid());
  g_ops_fd = ::open(ops.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(g_ops_fd, 0);
  const std::string copy = b.board + ".ops";
  ASSERT_TRUE(fotasim_copy_board(b.board, copy));
  sim_nand_set_op_hook(record_programs, nullptr);
  const UpdateRun run = fotasim_run_update(copy, o.config, 20);
  sim_nand_set_op_hook(nullptr, nullptr);
  std::remove(copy.c_str());
  uint32_t first = 0;
  lseek(g_ops_fd, 0, SEEK_SET);
  const bool found = read(g_ops_fd, &first, sizeof first) == static_cast<ssize_t>(sizeof first);
  ::close(g_ops_fd);
  std::remove(ops.c_str());
  ASSERT_TRUE(run.done) << run.error;
  ASSERT_EQ(run.boots.size(), 1u);  // op indices of one boot are the sweep's
  ASSERT_TRUE(found) << "no program to block " << g_block;

  o.only = first;
  o.shapes = {SimNandCut::BEFORE, SimNandCut::AFTER, SimNandCut::TORN_PREFIX};
  const SweepResult r = sweep(o);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.planned, 3u);
  EXPECT_EQ(r.cuts, 1u);
  EXPECT_EQ(r.not_applied, 2u);
  EXPECT_EQ(r.cuts_passed, 1u);
  EXPECT_TRUE(r.ok());
  // The same replay with only the shapes that never happen made no cut.
  o.shapes = {SimNandCut::AFTER};
  const SweepResult none = sweep(o);
  EXPECT_EQ(none.cuts, 0u);
  EXPECT_EQ(none.not_applied, 1u);
  EXPECT_FALSE(none.ok());
}

TEST(SweepHonesty, EveryNamedShapeOfAnOpsKindIsCut) {
  using C = SimNandCut;
  const std::vector<C> all = {C::BEFORE, C::AFTER, C::TORN_PREFIX, C::TORN_ONE_BIT, C::TORN_ALL_BUT_ONE, C::TORN_ERASE};
  struct Case {
    std::vector<C> named;
    SimNandOpKind kind;
    std::vector<C> cut;
  } cases[] = {
      {all, SimNandOpKind::PROGRAM, {C::BEFORE, C::AFTER, C::TORN_PREFIX, C::TORN_ONE_BIT, C::TORN_ALL_BUT_ONE}},
      {all, SimNandOpKind::ERASE, {C::BEFORE, C::AFTER, C::TORN_ERASE}},
      {{C::TORN_ERASE}, SimNandOpKind::PROGRAM, {C::TORN_PREFIX}},
      {{C::TORN_ONE_BIT, C::TORN_GARBAGE}, SimNandOpKind::ERASE, {C::TORN_ERASE}},
      {{C::AFTER, C::TORN_GARBAGE}, SimNandOpKind::PROGRAM, {C::AFTER, C::TORN_GARBAGE}},
  };
  for (const Case& c : cases) EXPECT_EQ(sweep_shapes_for(c.named, c.kind), c.cut);

  SweepOptions o = options();
  o.only = 1000;
  o.shapes = all;
  const SweepResult r = sweep(o);
  EXPECT_EQ(r.planned, 5u);  // op 1000 of the small handset's update is a program
  EXPECT_EQ(r.cuts, 5u);
  EXPECT_TRUE(r.ok()) << r.error;
}

TEST(SweepHonesty, SecondCutsGoOnThroughTheWholeRecovery) {
  SweepOptions o = options();
  const uint32_t first = 2000;
  o.only = first;
  o.shapes = {SimNandCut::TORN_PREFIX};
  o.nested = 1;
  o.nested_every = 150;
  const SweepResult r = sweep(o);
  ASSERT_EQ(r.error, "");
  // The recovery's first boot redoes at least the rest of the update.
  const uint64_t rest = r.clean_ops - first;
  EXPECT_GE(r.nested + r.nested_not_applied, rest / o.nested_every);
  EXPECT_GE(r.nested_last_op, rest - o.nested_every);
  EXPECT_EQ(r.nested_passed, r.nested);
  EXPECT_TRUE(r.ok());

  // A replay of one second cut makes exactly that one.
  o.second_at = 300;
  o.second_shape = SimNandCut::AFTER;
  const SweepResult one = sweep(o);
  EXPECT_EQ(one.nested, 1u);
  EXPECT_EQ(one.nested_last_op, 300u);
  EXPECT_TRUE(one.ok()) << one.error;
}

}  // namespace

namespace {

MultiResult multi(uint32_t updates, uint32_t seed) {
  const Built& b = small_handset();
  MultiOptions m;
  m.updates = updates;
  m.seed = seed;
  m.jobs = 3;
  m.work_dir = ::testing::TempDir();
  m.config = options().config;
  return fotasim_multi(b.spec, b.board, m);
}

// Seeded multi-cut updates end well, and update i of a batch is the update
// its replay line (one update of seed S + i) runs alone.
TEST(MultiCut, UpdatesEndWellAndEachReplaysAlone) {
  const MultiResult batch = multi(3, 40);
  EXPECT_TRUE(batch.ok()) << batch.summary();
  MultiResult alone;
  for (uint32_t s = 40; s < 43; s++) {
    const MultiResult one = multi(1, s);
    for (uint32_t e = 0; e < static_cast<uint32_t>(MultiEnd::COUNT); e++) alone.ends[e] += one.ends[e];
    alone.cuts += one.cuts;
    alone.grown_hit += one.grown_hit;
  }
  EXPECT_EQ(batch.summary(), alone.summary());
  EXPECT_GE(batch.cuts, 3u);
}

}  // namespace
