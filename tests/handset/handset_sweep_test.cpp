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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/fotasim/fotasim_sweep.h"
#include "tools/handset/handset.h"

namespace {

constexpr uint32_t kShards = 8;
constexpr uint32_t kNestedPerShard = 8;

struct Built {
  handset::Spec spec;
  handset::Made made;
  std::string board;
};

Built make(const std::string& name) {
  Built b;
  std::string error;
  b.board = ::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".sim";
  if (!handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, true, &b.spec, &error) ||
      !handset::make_handset(b.spec, b.board, &b.made, &error))
    ADD_FAILURE() << error;
  return b;
}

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
  const Built b = make("sweep_" + std::to_string(shard));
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
  const Built b = make("sweep_bad");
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

// A grown bad block of image_backup whose mark does not take either: the
// block is retired for the rest of the run and the update goes on around it.
// (In an image partition such a block stays unmarked on flash, so a later
// run's bad-block-skipping read counts it as good: no image survives that.)
TEST(HandsetBadBlocks, GrownBadBlocksThatCannotBeMarked) {
  const Built b = make("sweep_dead");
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
