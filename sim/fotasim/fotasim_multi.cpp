/*
 * Runs many seeded updates, each in a forked process on its own copy of the board, and sorts them
 * by how they end. A clean update first yields the op count that bounds the random cuts. Each
 * child then draws its faults, boots its copy until the run stops, compares the flash with the
 * starting state, and sends one fixed-size record up a shared pipe. The parent limits how many
 * children run at once, adds up the records and supplies one for a child that died silently. The
 * starting state must be read before the first fork, because children see it through inherited
 * memory.
 */
#include "sim/fotasim/fotasim_multi.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "sim/core/sim_board_file.h"
#include "sim/fotasim/fotasim_update.h"

namespace {

// One update's answer; below PIPE_BUF, so answers never mix.
struct Record {
  int32_t pid;
  uint32_t update;
  uint32_t end;   // MultiEnd
  uint32_t cuts;
  uint32_t hit;
  // Left empty for an accepted end; the parent takes a non-empty line as a failure.
  char line[1024];
};

// A 64-bit linear congruential generator. It returns the top 31 bits because the low bits of such
// a generator repeat with short periods.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  // Zero for an empty range instead of a division by zero; the state does not advance then.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

FlashState g_before;  // the made handset, read once; updates inherit it

// What one update is given: faults of every boot, and cuts of the first.
struct Draw {
  std::string grown, read_errors;
  std::vector<std::pair<uint32_t, SimNandCut>> cuts;  // op of the boot, shape
  uint32_t cut_seed = 1;
  std::string describe() const {
    std::string d;
    for (const auto& [op, shape] : cuts) d += (d.empty() ? "cuts " : ", ") + std::to_string(op) + ":" + sim_nand_cut_name(shape);
    if (!grown.empty()) d += "; nand.grown_bad=" + grown;
    if (!read_errors.empty()) d += "; nand.read_error=" + read_errors;
    return d;
  }
};

// Blocks the update writes: its partitions and image_backup behind the package.
std::vector<uint32_t> update_blocks(const handset::Spec& spec, const handset::Expected& expected, uint64_t package) {
  std::vector<uint32_t> blocks;
  for (const handset::Partition& p : spec.partitions) {
    uint32_t first = p.first_block, count = p.blocks;
    if (p.name == "cache") {
      // Whole 128 KiB blocks of the package, rounded up, plus one more. A package of 300000 bytes
      // takes 3 blocks, so used is 4 and the fifth block of the partition is the first one listed.
      const auto used = static_cast<uint32_t>((package + 131071) / 131072) + 1;
      first += used;
      // Without this test a package that fills the partition would wrap the unsigned count.
      count = count > used ? count - used : 0;
    } else if (!expected.partitions.count(p.name)) {
      continue;
    }
    for (uint32_t b = 0; b < count; b++) blocks.push_back(first + b);
  }
  return blocks;
}

// Turns an update number into its faults. The generator is seeded from that number alone, which is
// what lets a single update be replayed; adding or removing a draw shifts the ones behind it, so
// old seeds would then give other faults.
Draw draw(uint32_t update, uint64_t clean_ops, const std::vector<uint32_t>& blocks,
          const std::vector<uint32_t>& backup, const handset::Partition& cache, uint64_t package,
          const MultiOptions& o) {
  // Neighbouring update numbers start from similar states; the four discarded outputs let them
  // drift apart before the first value is used.
  Rng r{0x9E3779B97F4A7C15ull ^ (uint64_t(update) << 17 | update)};
  for (int i = 0; i < 4; i++) r.next();
  Draw d;
  d.cut_seed = r.next() | 1;
  // Two to five cuts, one for each of the first boots.
  const uint32_t n = 2 + r.below(4);
  // Each cut falls in what is left of the update after the one before.
  uint64_t left = clean_ops;
  // The op counts from the start of its own boot. With 1000 clean ops, a first cut at 400 leaves
  // 600 to draw from; a second at 590 would leave 10, which is raised to 16 so that later cuts
  // still have a range.
  for (uint32_t i = 0; i < n; i++) {
    const auto op = static_cast<uint32_t>(r.below(static_cast<uint32_t>(std::max<uint64_t>(left, 1))));
    d.cuts.emplace_back(op, o.shapes[r.below(static_cast<uint32_t>(o.shapes.size()))]);
    left = std::max<uint64_t>(left - op, 16);
  }
  static const char* const modes[] = {"fail", "fail_program", "fail_erase", "dead"};
  if (!blocks.empty() && r.below(2) == 0) {
    const uint32_t mode = r.below(4);
    // A block whose mark fails too stays unmarked: in an image partition the
    // next run's bad-block-skipping read takes it for good, which no image
    // survives; in image_backup the update goes on around it.
    const std::vector<uint32_t>& from = modes[mode] == std::string("dead") && !backup.empty() ? backup : blocks;
    d.grown = std::to_string(from[r.below(static_cast<uint32_t>(from.size()))]) + ":" + std::to_string(r.below(48)) +
              ":" + modes[mode];
  }
  if (r.below(2) == 0) {
    // Reads that fail at most twice (the driver tries three times), on the
    // package or on a block the update writes.
    const uint32_t entries = 1 + r.below(3);
    const auto package_pages = static_cast<uint32_t>((package + 2047) / 2048);
    for (uint32_t i = 0; i < entries; i++) {
      // Half of the picks aim at blocks the update writes, the rest at the pages of the package;
      // with no such blocks all of them go to the package.
      const uint32_t page = r.below(2) == 0 && !blocks.empty()
                                ? blocks[r.below(static_cast<uint32_t>(blocks.size()))] * SIM_NAND_PAGES_PER_BLOCK +
                                      r.below(SIM_NAND_PAGES_PER_BLOCK)
                                : cache.first_block * SIM_NAND_PAGES_PER_BLOCK + r.below(package_pages);
      d.read_errors += (d.read_errors.empty() ? "" : ",") + std::to_string(page) +
                       (r.below(2) ? ":correctable:" : ":uncorrectable:") + std::to_string(1 + r.below(2));
    }
  }
  return d;
}

// Each updated partition: "old", "new" or "neither" against the handset
// before. The agent's other slot counts only once the status word's slot
// bit names it: until then the handset runs the agent of its old slot.
std::string image_states(const FlashState& now, const handset::Expected& expected, uint32_t status, bool* intact) {
  std::string out;
  *intact = true;
  // The agent's slot that the update writes to. While status bit 0 is clear its contents are not
  // judged, so a half-written slot does not count as broken.
  const std::string idle_slot = handset::target_partition(handset::IT_UA);
  for (const auto& [name, image] : expected.partitions) {
    if (name == idle_slot && (status & 1) == 0) continue;
    auto a = now.reads.partitions.find(name);
    auto b = g_before.reads.partitions.find(name);
    const std::vector<uint8_t>* data = a == now.reads.partitions.end() ? nullptr : &a->second.data;
    // The size test comes first because std::equal with three iterators would run past a shorter
    // partition. Bytes behind the image are not compared.
    const bool is_new = data && data->size() >= image.size() && std::equal(image.begin(), image.end(), data->begin());
    const bool is_old = data && b != g_before.reads.partitions.end() && data->size() >= image.size() &&
                        b->second.data.size() >= image.size() &&
                        std::equal(data->begin(), data->begin() + static_cast<long>(image.size()), b->second.data.begin());
    // The slot the agent now runs from must hold the new agent.
    if (!is_new && (!is_old || name == idle_slot)) {
      *intact = false;
      out += " " + name + " neither old nor new;";
    }
  }
  return out;
}

// A block of "cache" that can be neither erased nor marked keeps what it
// held: the package counts as erased when every other block reads erased.
bool dead_block_holds_the_rest(const std::string& path, const handset::Spec& spec, const handset::Partition& cache,
                               const Draw& d) {
  // The text is block:number:mode, so 70:12:dead gives block 70. With no grown block drawn, the
  // search for the mode fails and nothing is excused.
  const size_t colon = d.grown.find(':');
  if (d.grown.find(":dead") == std::string::npos || colon == std::string::npos) return false;
  const uint32_t dead = static_cast<uint32_t>(std::stoul(d.grown.substr(0, colon)));
  if (dead < cache.first_block || dead >= cache.first_block + cache.blocks) return false;
  FlashState now;
  std::string error;
  if (!fotasim_read_state(path, spec, &now, &error)) return false;
  const handset::DriverRead& read = now.reads.partitions.at("cache");
  // The dead block's place in the read: behind the good blocks before it.
  SimBoardFile f;
  uint64_t size = 0;
  uint8_t* region = f.open(path) ? f.region("nand", &size) : nullptr;
  const SimNandFlash flash = SimNandFlash::of_region(region, size);
  if (!flash.valid()) return false;
  // The read leaves out marked blocks, so offsets count good blocks alone. If the dead block is
  // the eleventh of the partition and two before it are marked, good_before is 8 and its data
  // starts at 8 * block_bytes.
  uint32_t good_before = 0;
  for (uint32_t b = cache.first_block; b < dead; b++) good_before += flash.block_marked(b) ? 0 : 1;
  const uint64_t block_bytes = uint64_t(SIM_NAND_PAGES_PER_BLOCK) * 2048;
  const uint64_t from = good_before * block_bytes;
  for (uint64_t i = 0; i < read.data.size(); i++)
    if ((i < from || i >= from + block_bytes) && read.data[i] != 0xFF) return false;
  return true;
}

// The whole life of one update, run in a child process. The record starts zeroed, and finish fills
// in the verdict and removes the board copy, so each way out goes through it.
Record run_one(uint32_t update, const handset::Spec& spec, const std::string& board, uint64_t clean_ops,
               uint64_t package, const MultiOptions& o) {
  Record rec{};
  rec.pid = getpid();
  rec.update = update;
  const handset::Expected expected = handset::expected_after_update(spec);
  const std::vector<uint32_t> blocks = update_blocks(spec, expected, package);
  // Dereferenced without a test because fotasim_multi has already returned if there is no such
  // partition.
  const handset::Partition& cache = *handset::find_partition(spec, "cache");
  std::vector<uint32_t> backup;
  for (uint32_t b : blocks)
    if (b >= cache.first_block && b < cache.first_block + cache.blocks) backup.push_back(b);
  const Draw d = draw(update, clean_ops, blocks, backup, cache, package, o);
  // The process id keeps children that run at the same time off each other's board.
  const std::string path = o.work_dir + "/fotasim_multi_" + std::to_string(getpid()) + ".sim";
  auto finish = [&](MultiEnd end, const std::string& why) {
    rec.end = static_cast<uint32_t>(end);
    // Relies on the order of MultiEnd: the ends from FATAL_BROKEN on are failures and get a line.
    // The update number doubles as the seed in the replay, since a run of one update uses its seed
    // unchanged.
    if (end >= MultiEnd::FATAL_BROKEN)
      std::snprintf(rec.line, sizeof rec.line, "update %u (%s): %s: %s (replay: %s --multi 1 --seed %u)", update,
                    d.describe().c_str(), multi_end_name(end), why.c_str(), o.replay.c_str(), update);
    std::remove(path.c_str());
    return rec;
  };
  if (!fotasim_copy_board(board, path)) return finish(MultiEnd::NO_END, "cannot copy the board");
  // Bad block and read faults apply to each boot, while boot i gets cut i and boots past the last
  // cut run uncut. Adding the boot number gives each boot its own seed.
  auto config_for = [&](uint32_t boot) {
    SimBoardConfig c = o.config;
    if (!d.grown.empty()) c.values["nand.grown_bad"] = d.grown;
    if (!d.read_errors.empty()) c.values["nand.read_error"] = d.read_errors;
    c.values["nand.seed"] = std::to_string(d.cut_seed + boot);
    if (boot < d.cuts.size()) {
      c.values["nand.cut_at"] = std::to_string(d.cuts[boot].first);
      c.values["nand.cut_shape"] = sim_nand_cut_name(d.cuts[boot].second);
    }
    return c;
  };
  // A cut can use up a boot, so the limit grows by the number of cuts: 20 with 5 cuts allows 25.
  const UpdateRun run = fotasim_run_update_each(path, config_for, o.max_boots + static_cast<uint32_t>(d.cuts.size()));
  // Counts cuts that took place; a drawn op that its boot never reaches adds nothing.
  for (const UpdateBoot& b : run.boots) rec.cuts += b.result.end == SimBootEnd::POWER_CUT ? 1 : 0;
  rec.hit = run.failures() > 0 ? 1 : 0;
  if (run.done) {
    HandsetCheck check = fotasim_check_handset(path, spec, expected, {}, CheckBasis{&g_before, nullptr});
    // Excuses the package check alone; a fault in anything else still ends as DONE_WRONG.
    if (!check.package_erased && dead_block_holds_the_rest(path, spec, cache, d)) check.package_erased = true;
    return check.ok() ? finish(MultiEnd::TARGETS, "") : finish(MultiEnd::DONE_WRONG, check.describe());
  }
  const UpdateBoot* last = run.boots.empty() ? nullptr : &run.boots.back();
  // Bits 4 to 7 of the status hold the outcome. 0 and 0xF0 count as no recorded result, 0x10 as
  // fatal and other values as an error, so 0x21 is an error with the slot bit set.
  const uint32_t outcome = last ? last->status & 0xF0 : 0;
  if (!last || last->result.end != SimBootEnd::RESET || outcome == 0 || outcome == 0xF0)
    return finish(MultiEnd::NO_END, run.error);
  FlashState now;
  std::string error;
  if (!fotasim_read_state(path, spec, &now, &error)) return finish(MultiEnd::NO_END, error);
  bool intact = false;
  const std::string states = image_states(now, expected, last->status, &intact);
  const bool fatal = outcome == 0x10;
  if (intact) return finish(fatal ? MultiEnd::FATAL_INTACT : MultiEnd::ERROR_INTACT, "");
  char status[32];
  std::snprintf(status, sizeof status, "status 0x%08x;", last->status);
  return finish(fatal ? MultiEnd::FATAL_BROKEN : MultiEnd::ERROR_BROKEN, status + states);
}

}  // namespace

const char* multi_end_name(MultiEnd end) {
  switch (end) {
    case MultiEnd::TARGETS: return "targets";
    case MultiEnd::ERROR_INTACT: return "error recorded, images old or new";
    case MultiEnd::FATAL_INTACT: return "fatal code recorded, images old or new";
    case MultiEnd::FATAL_BROKEN: return "fatal code with a broken image";
    case MultiEnd::ERROR_BROKEN: return "error with a broken image";
    case MultiEnd::DONE_WRONG: return "done, but not at the targets";
    case MultiEnd::NO_END: return "no end";
    case MultiEnd::COUNT: break;
  }
  // Reached for COUNT or a value outside the enum.
  return "?";
}

// A run in which no update ended is not a pass, hence the test of total.
bool MultiResult::ok() const {
  uint32_t total = 0;
  for (uint32_t e : ends) total += e;
  return error.empty() && failures.empty() && total > 0 &&
         ends[static_cast<uint32_t>(MultiEnd::FATAL_BROKEN)] + ends[static_cast<uint32_t>(MultiEnd::ERROR_BROKEN)] +
                 ends[static_cast<uint32_t>(MultiEnd::DONE_WRONG)] + ends[static_cast<uint32_t>(MultiEnd::NO_END)] ==
             0;
}

std::string MultiResult::summary() const {
  std::string out;
  char line[160];
  uint32_t total = 0;
  for (uint32_t e : ends) total += e;
  std::snprintf(line, sizeof line, "updates: %u, cuts made: %llu, a grown bad block failed an op in %u\n", total,
                static_cast<unsigned long long>(cuts), grown_hit);
  out += line;
  for (uint32_t e = 0; e < static_cast<uint32_t>(MultiEnd::COUNT); e++) {
    std::snprintf(line, sizeof line, "  %-40s %u\n", multi_end_name(static_cast<MultiEnd>(e)), ends[e]);
    out += line;
  }
  if (!error.empty()) out += "multi failed: " + error + "\n";
  return out;
}

MultiResult fotasim_multi(const handset::Spec& spec, const std::string& board, const MultiOptions& o) {
  MultiResult result;
  if (o.shapes.empty()) {
    result.error = "no shapes to cut with";
    return result;
  }
  // Fills the global that the children inherit, so it has to precede the forks.
  if (!fotasim_read_state(board, spec, &g_before, &result.error)) return result;
  // The clean update's ops bound where cuts are drawn.
  const std::string clean = o.work_dir + "/fotasim_multi_clean_" + std::to_string(getpid()) + ".sim";
  if (!fotasim_copy_board(board, clean)) {
    result.error = "cannot copy the board";
    return result;
  }
  const UpdateRun run = fotasim_run_update(clean, o.config, o.max_boots);
  std::remove(clean.c_str());
  if (!run.done) {
    result.error = "the clean update fails: " + run.error;
    return result;
  }
  const uint64_t clean_ops = run.programs() + run.erases();
  const handset::Partition* cache = handset::find_partition(spec, "cache");
  if (cache == nullptr) {
    result.error = "no cache partition";
    return result;
  }
  // The package's size: what "cache" holds before its erased tail.
  const std::vector<uint8_t>& cached = g_before.reads.partitions.at("cache").data;
  // Trailing 0xFF bytes are taken as erased flash and trimmed off to find the length.
  uint64_t package = cached.size();
  while (package > 0 && cached[package - 1] == 0xFF) package--;

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    result.error = "no pipe";
    return result;
  }
  // The parent holds a write end too, so an empty pipe never reads as closed; a blocking read in
  // drain would hang there.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::map<pid_t, uint32_t> running;
  std::map<pid_t, bool> answered;
  auto take = [&](const Record& r) {
    answered[r.pid] = true;
    result.ends[r.end]++;
    result.cuts += r.cuts;
    result.grown_hit += r.hit;
    if (r.line[0]) {
      result.failures.push_back(r.line);
      std::fprintf(stderr, "FAILED %s\n", r.line);
    }
  };
  auto drain = [&] {
    Record r;
    while (read(pipe_fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) take(r);
  };
  uint32_t next = 0;
  while (next < o.updates || !running.empty()) {
    while (running.size() < o.jobs && next < o.updates) {
      const uint32_t update = o.seed + next++;
      // Buffered output would otherwise be copied into the child and could be printed twice.
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(pipe_fds[0]);
        const Record r = run_one(update, spec, board, clean_ops, package, o);
        ssize_t ignored = write(pipe_fds[1], &r, sizeof r);
        (void)ignored;  // the parent counts a missing answer
        // Leaves without running the exit handlers or flushing the streams inherited from the
        // parent.
        _exit(0);
      }
      if (pid < 0) {
        result.error = "cannot fork";
        // Starts no further updates, but the loop goes on until the running children are reaped.
        next = o.updates;
        break;
      }
      running[pid] = update;
    }
    // Also ends the loop when jobs is 0, where nothing can ever start.
    if (running.empty()) break;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    // A child writes its record before it exits, so once waitpid returns its pid the answer is
    // already in the pipe.
    drain();
    auto it = running.find(pid);
    if (it == running.end()) continue;
    if (!answered.count(pid)) {
      Record r{};
      r.pid = pid;
      r.end = static_cast<uint32_t>(MultiEnd::NO_END);
      std::snprintf(r.line, sizeof r.line, "update %u: its process died before answering (replay: %s --multi 1 --seed %u)",
                    it->second, o.replay.c_str(), it->second);
      take(r);
    }
    // The system may give this pid to a later child; a leftover entry would hide that child's
    // death.
    answered.erase(pid);
    running.erase(it);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  return result;
}
