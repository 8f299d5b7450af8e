// Power cuts over the whole update of the small handset (every step, the
// verification and the real update): at every FOTA_SWEEP_EVERY-th program
// and erase (the build's setting, or the environment's FOTA_SWEEP_EVERY),
// before, after and torn, the handset boots again until done and every
// partition must equal its target with the unit store intact. Eight shards
// split the ops; each also makes second cuts during the recovery of eight
// first cuts (64 in all), at every 512th op of each recovery, each at its
// own residue (`make sweep` reaches every op). Bad blocks: factory and grown, at every
// block of "boot" and of image_backup.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "sim/fotasim/fotasim_sweep.h"
#include "sim/fotasim/fotasim_update.h"
#include "sim/nand/sim_nand.h"
#include "tests/handset/small_handset.h"
#include "tools/handset/handset.h"

using handset_test::Built;

namespace {

constexpr uint32_t kShards = 8;
constexpr uint32_t kNestedPerShard = 8;

SweepOptions options() {
  SweepOptions o;
  o.jobs = 1;  // ctest runs the shards side by side
  o.work_dir = ::testing::TempDir();
  o.config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  o.config.values["counter.read_step_ns"] = "6250";
  return o;
}

uint32_t sweep_every() {
  const char* e = std::getenv("FOTA_SWEEP_EVERY");
  const long v = e ? std::strtol(e, nullptr, 10) : 0;
  return v > 0 ? static_cast<uint32_t>(v) : FOTA_SWEEP_EVERY;
}

class HandsetSweep : public testing::TestWithParam<uint32_t> {};

TEST_P(HandsetSweep, EveryCutRecoversToTheTargets) {
  const uint32_t shard = GetParam();
  const Built b = handset_test::make_small_handset("sweep_" + std::to_string(shard));
  SweepOptions o = options();
  o.every = kShards * sweep_every();
  o.offset = shard * sweep_every();
  o.nested = kNestedPerShard;
  o.nested_every = 512;
  o.nested_phase = shard * kNestedPerShard;
  const SweepResult r = fotasim_sweep(b.spec, b.made, b.board, o);
  std::remove(b.board.c_str());
  ASSERT_EQ(r.error, "");
  // Ops in this shard: those at the shard's offset in every `every`; each
  // is cut before, after and torn.
  const uint64_t ops = r.clean_ops > o.offset ? (r.clean_ops - o.offset + o.every - 1) / o.every : 0;
  std::printf("shard %u: update of %llu ops in %u boots; %u cuts at %llu ops, %u second cuts\n", shard,
              static_cast<unsigned long long>(r.clean_ops), r.clean_boots, r.cuts,
              static_cast<unsigned long long>(ops), r.nested);
  EXPECT_GT(r.clean_ops, 2000u) << "the whole update: six images, verification and real update";
  EXPECT_EQ(r.ops_chosen, ops);
  EXPECT_EQ(r.ops_cut, ops);
  EXPECT_EQ(r.planned, 3 * ops);
  EXPECT_EQ(r.cuts + r.not_applied, r.planned);
  EXPECT_EQ(r.cuts_passed, r.cuts);
  // Each recovery is cut again at every nested_every-th op of its first
  // boot, to its end (a recovery redoes at least the ops behind its cut).
  EXPECT_GE(r.nested, kNestedPerShard) << "second cuts in every chosen recovery";
  EXPECT_GT(r.nested_last_op, 1024u) << "second cuts through the recovery";
  EXPECT_EQ(r.nested_passed, r.nested);
  EXPECT_TRUE(r.ok());
}

INSTANTIATE_TEST_SUITE_P(Shards, HandsetSweep, testing::Range(0u, kShards));

TEST(HandsetBadBlocks, FactoryAndGrownBadBlocksEverywhere) {
  const Built b = handset_test::make_small_handset("sweep_bad");
  SweepOptions o = options();
  o.jobs = 2;
  o.shapes.clear();
  o.bad_blocks = true;
  o.bad_partition = "boot";
  const SweepResult r = fotasim_sweep(b.spec, b.made, b.board, o);
  std::remove(b.board.c_str());
  ASSERT_EQ(r.error, "");
  const handset::Partition* boot = handset::find_partition(b.spec, "boot");
  const handset::Partition* cache = handset::find_partition(b.spec, "cache");
  const uint32_t backup_blocks = cache->blocks - static_cast<uint32_t>((b.made.package.size() + 131071) / 131072) - 1;
  EXPECT_EQ(r.cuts, 0u);
  EXPECT_EQ(r.bad_runs, 2 * (boot->blocks + backup_blocks));
  EXPECT_EQ(r.bad_passed, r.bad_runs);
  EXPECT_TRUE(r.ok());
  // image_backup is wiped at every step: each of its blocks that goes bad
  // fails an op.
  EXPECT_GE(r.grown_hit, backup_blocks);
}

// Ops of a clean update, numbered over its boots as the sweep numbers them.
// Boots run in processes of their own: the log lives in shared memory.
struct OpLog {
  static constexpr uint32_t kMax = 1u << 16;
  uint64_t base;
  uint32_t count;
  SimNandOp ops[kMax];
};
OpLog* g_log;

SimNandCut log_op(const SimNandOp& op, void*) {
  if (g_log->count < OpLog::kMax) {
    SimNandOp o = op;
    o.index = static_cast<uint32_t>(g_log->base + op.index);
    g_log->ops[g_log->count++] = o;
  }
  return SimNandCut::NONE;
}

// The demo update keeps backup slots: a torn erase or program of a slot
// rewrite must leave a recovery that goes on from the source (the target
// sector is not touched yet).
TEST(HandsetBackupSlots, TornSlotWritesOfTheDemoUpdateRecover) {
  Built b;
  std::string error;
  b.board = ::testing::TempDir() + "slots_" + std::to_string(getpid()) + ".sim";
  ASSERT_TRUE(handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, false, &b.spec, &error) &&
              handset::make_handset(b.spec, b.board, &b.made, &error))
      << error;
  const SweepOptions base = options();
  const std::string clean = b.board + ".clean";
  ASSERT_TRUE(fotasim_copy_board(b.board, clean));
  void* shared = mmap(nullptr, sizeof(OpLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  g_log = new (shared) OpLog{};
  sim_nand_set_op_hook(log_op, nullptr);
  const UpdateRun run = fotasim_run_update(clean, base.config, 20, [](uint32_t, const UpdateBoot& boot) {
    g_log->base += boot.programs + boot.erases;
  });
  sim_nand_set_op_hook(nullptr, nullptr);
  std::remove(clean.c_str());
  ASSERT_TRUE(run.done) << run.error;
  ASSERT_LT(g_log->count, OpLog::kMax);
  const std::vector<SimNandOp> ops(g_log->ops, g_log->ops + g_log->count);
  munmap(shared, sizeof(OpLog));

  const handset::Partition* cache = handset::find_partition(b.spec, "cache");
  const uint32_t backup_first = cache->first_block + static_cast<uint32_t>((b.made.package.size() + 131071) / 131072) + 1;
  const uint32_t backup_end = cache->first_block + cache->blocks;
  // Whole-block writes into image_backup: an erase and 64 programs in
  // page order. The wipe at the start of each step writes four such blocks
  // back to back; a slot write stands alone.
  std::vector<size_t> writes;
  for (size_t i = 0; i + 64 < ops.size(); i++) {
    const uint32_t block = ops[i].page / SIM_NAND_PAGES_PER_BLOCK;
    if (ops[i].kind != SimNandOpKind::ERASE || block < backup_first || block >= backup_end) continue;
    bool whole = true;
    for (uint32_t k = 0; k < 64 && whole; k++)
      whole = ops[i + 1 + k].kind == SimNandOpKind::PROGRAM && ops[i + 1 + k].page == block * 64 + k;
    if (whole) writes.push_back(i);
  }
  // Rewrites of a slot: the third and later slot writes after a wipe (both
  // slots then hold data the resume reads back).
  std::vector<size_t> rewrites;
  uint32_t since_wipe = 0;
  for (size_t w = 0; w < writes.size(); w++) {
    const bool chained = (w > 0 && writes[w - 1] + 65 == writes[w]) ||
                         (w + 1 < writes.size() && writes[w] + 65 == writes[w + 1]);
    if (chained) {
      since_wipe = 0;
      continue;
    }
    if (++since_wipe >= 3) rewrites.push_back(writes[w]);
  }
  // The amss update rewrites its slots.
  ASSERT_GE(rewrites.size(), 3u);
  std::vector<std::pair<uint32_t, SimNandCut>> cuts;
  for (size_t k = 0; k < 3; k++) {
    cuts.emplace_back(ops[rewrites[k]].index, SimNandCut::TORN_ERASE);
    cuts.emplace_back(ops[rewrites[k] + 33].index, SimNandCut::TORN_PREFIX);
  }
  for (const auto& [op, shape] : cuts) {
    SCOPED_TRACE(testing::Message() << "op " << op << " " << sim_nand_cut_name(shape));
    SweepOptions o = base;
    o.only = op;
    o.shapes = {shape};
    o.replay = "fotasim sweep --demo";
    const SweepResult r = fotasim_sweep(b.spec, b.made, b.board, o);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.cuts, 1u);
    ASSERT_EQ(r.cuts_passed, r.cuts);
  }
  std::remove(b.board.c_str());
}

// A grown bad block of image_backup whose mark does not take either: the
// block is retired for the rest of the run and the update goes on around it.
// (In an image partition such a block stays unmarked on flash, so a later
// run's bad-block-skipping read counts it as good: no image survives that.)
TEST(HandsetBadBlocks, GrownBadBlocksThatCannotBeMarked) {
  const Built b = handset_test::make_small_handset("sweep_dead");
  SweepOptions o = options();
  o.jobs = 2;
  o.shapes.clear();
  o.bad_blocks = true;
  o.bad_partition = "";
  o.grown_mode = "dead";
  const SweepResult r = fotasim_sweep(b.spec, b.made, b.board, o);
  std::remove(b.board.c_str());
  ASSERT_EQ(r.error, "");
  const handset::Partition* cache = handset::find_partition(b.spec, "cache");
  const uint32_t backup_blocks = cache->blocks - static_cast<uint32_t>((b.made.package.size() + 131071) / 131072) - 1;
  EXPECT_EQ(r.bad_runs, 2 * backup_blocks);
  EXPECT_EQ(r.bad_passed, r.bad_runs);
  EXPECT_GE(r.grown_hit, backup_blocks);
}

}  // namespace
