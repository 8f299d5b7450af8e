// fotasim demo --out DIR [--images DIR]: makes the demo handset (the ARM
// demo images in two versions, a generated file system, the package in
// "cache"), boots it until the update is done, and reports each boot's
// console log, every partition's CRC-32 before and after against its
// target, the flash operations and the modeled device time, each
// compressed image's delta size next to bsdiff's and xdelta3's patches,
// and fsck.cramfs's verdict on each updated cramfs partition.
// The progress screen half way and at the end go to DIR as PNG. Exits
// non-zero when the update does not finish, a partition differs from its
// target or fsck.cramfs refuses an updated cramfs image.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"
#include "sim/fotasim/fotasim_cramfs_check.h"
#include "sim/fotasim/fotasim_update.h"
#include "tools/handset/handset.h"
#include "tools/peer_patch/peer_patch.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The frames the panel saved in this boot, renamed so the next boot's
// frames do not overwrite them; the boot's "last.png" is dropped.
void keep_frames(const std::string& dir, uint32_t boot, std::vector<std::string>* frames) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("frame_", 0) == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string kept = dir + "/boot" + std::to_string(boot + 1) + "_" + n;
    if (std::rename((dir + "/" + n).c_str(), kept.c_str()) == 0) frames->push_back(kept);
  }
  std::remove((dir + "/last.png").c_str());
}

// Per compressed image: the size of the delta the package carries for it,
// next to bsdiff's and xdelta3's patches of the same pair of flash images.
std::string compressed_table(const handset::Spec& spec, const std::string& scratch) {
  std::string text = "compressed images: the delta next to the peers' patches of the same flash images\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %-7s %-18s %10s %10s %10s\n", "partition", "kind", "delta mode", "delta",
                "bsdiff", "xdelta3");
  text += line;
  for (const auto& [type, pair] : spec.images) {
    if (pair.compressed.empty()) continue;
    std::string error;
    const std::vector<uint8_t> delta = handset::component_delta(spec, type, &error);
    const peer_patch::Sizes peers = peer_patch::patch_sizes(pair.old_image, pair.new_image, scratch);
    std::snprintf(line, sizeof line, "%-10s %-7s %-18s %10s %10s %10s\n", handset::target_partition(type),
                  pair.compressed.c_str(), handset::delta_mode(spec, pair).c_str(),
                  delta.empty() ? "n/a" : std::to_string(delta.size()).c_str(),
                  peer_patch::size_text(peers.bsdiff).c_str(), peer_patch::size_text(peers.xdelta3).c_str());
    text += line;
  }
  return text;
}

// Each updated cramfs partition through fsck.cramfs: one line per image;
// false when one is refused.
bool check_cramfs(const std::string& board, const handset::Spec& spec, const std::string& scratch,
                  std::string* text) {
  bool ok = true;
  for (const auto& [type, pair] : spec.images) {
    if (pair.compressed != "cramfs") continue;
    const char* name = handset::target_partition(type);
    const handset::Partition* p = handset::find_partition(spec, name);
    std::vector<uint8_t> data;
    std::string problem = "no partition";
    if (p != nullptr)
      problem = handset::read_partition(board, *p, &data) ? fotasim_fsck_cramfs(data, pair.new_image.size(), scratch)
                                                          : "cannot read the partition";
    *text += std::string("fsck.cramfs of ") + name + " after the update: " +
             (problem.empty() ? "accepted" : "FAILED: " + problem) + "\n";
    ok = ok && problem.empty();
  }
  return ok;
}

std::string seconds(uint64_t ns) {
  char b[32];
  std::snprintf(b, sizeof b, "%llu.%06llu s", static_cast<unsigned long long>(ns / 1000000000ull),
                static_cast<unsigned long long>(ns % 1000000000ull / 1000));
  return b;
}

}  // namespace

FOTASIM_COMMAND(demo, "--out DIR [--images DIR]: make the demo handset and boot it until its update is done") {
  std::string out, images = FOTASIM_DEMO_IMAGES;
  if (!fotasim_check_args("demo", args, {{"--out", "--images"}, {}})) return 2;
  if (!fotasim_option(args, "--out", &out) || out.empty()) {
    std::fprintf(stderr, "fotasim demo: --out DIR is required\n");
    return 2;
  }
  fotasim_option(args, "--images", &images);
  const std::string board = out + "/board.sim", screens = out + "/screens";
  if (!fotasim_make_dirs(screens)) {
    std::fprintf(stderr, "fotasim demo: cannot make %s\n", screens.c_str());
    return 1;
  }
  handset::Spec spec;
  handset::Made made;
  std::string error;
  if (!handset::demo_spec(images, FOTASIM_TEST_KEY, 40, false, &spec, &error) ||
      !handset::make_handset(spec, board, &made, &error)) {
    std::fprintf(stderr, "fotasim demo: %s\n", error.c_str());
    return 1;
  }
  const handset::Expected expected = handset::expected_after_update(spec);
  const auto before = fotasim_partition_crcs(board, spec, expected);
  std::printf("handset: %u blocks, package of %zu bytes in \"cache\"\n", spec.chip_blocks, made.package.size());

  SimBoardConfig config;
  config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  config.values["panel.png_dir"] = screens;
  config.values["panel.png_every"] = "1";
  std::string log;
  std::vector<std::string> frames;
  const UpdateRun run = fotasim_run_update(board, config, 20, [&](uint32_t i, const UpdateBoot& b) {
    std::printf("=== boot %u ===\n", i + 1);
    const std::string report = fotasim_boot_report(b.result);
    std::fputs(report.c_str(), stdout);
    std::printf("status word: 0x%08x\n", b.status);
    log += "=== boot " + std::to_string(i + 1) + " ===\n" + b.result.console;
    keep_frames(screens, i, &frames);
  });

  const HandsetCheck check = fotasim_check_handset(board, spec, expected, before);
  std::string summary;
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %10s %10s %10s %10s  %s\n", "partition", "bytes", "before", "after",
                "target", "");
  summary += line;
  for (const PartitionCheck& p : check.partitions) {
    std::snprintf(line, sizeof line, "%-10s %10u 0x%08x 0x%08x 0x%08x  %s\n", p.name.c_str(), p.length, p.before,
                  p.after, p.target, p.equal ? "equals its target" : "DIFFERS FROM ITS TARGET");
    summary += line;
  }
  std::snprintf(line, sizeof line,
                "boots: %zu\nflash programs: %llu\nflash erases: %llu\nmodeled device time (NAND): %s\n"
                "simulated time: %s\npackage erased: %s\nunit store: %s\n",
                run.boots.size(), static_cast<unsigned long long>(run.programs()),
                static_cast<unsigned long long>(run.erases()), seconds(run.device_ns()).c_str(),
                seconds(run.sim_ns()).c_str(), check.package_erased ? "yes" : "no",
                check.unit_differences.empty() && check.error.empty() ? "as expected" : "DIFFERS");
  summary += line;
  // The package's deltas next to their size without code-reference fix-ups.
  std::string sizes_error;
  const std::vector<handset::DeltaSize> sizes = handset::delta_sizes(spec, &sizes_error);
  std::snprintf(line, sizeof line, "%-10s %12s %16s\n", "delta of", "bytes", "without fix-ups");
  summary += line;
  for (const handset::DeltaSize& d : sizes) {
    std::snprintf(line, sizeof line, "%-10s %12zu %16zu\n", handset::target_partition(d.type), d.with_fixups,
                  d.without);
    summary += line;
  }
  if (sizes.empty()) summary += "delta sizes: " + sizes_error + "\n";
  summary += compressed_table(spec, out);
  const bool cramfs_ok = check_cramfs(board, spec, out, &summary);
  if (!run.done) summary += "update not done: " + run.error + "\n";
  if (!check.ok()) summary += check.describe();
  // The progress screen half way through and at the end.
  if (!frames.empty()) {
    const std::string mid = out + "/progress_mid.png", end = out + "/progress_end.png";
    std::rename(frames[frames.size() / 2].c_str(), mid.c_str());
    if (frames.size() > 1) std::rename(frames.back().c_str(), end.c_str());
    for (const std::string& f : frames) std::remove(f.c_str());
    summary += "screens: " + mid + (frames.size() > 1 ? ", " + end : std::string()) + "\n";
  }
  std::fputs(summary.c_str(), stdout);
  if (!write_file(out + "/console.log", log) || !write_file(out + "/report.txt", summary)) {
    std::fprintf(stderr, "fotasim demo: cannot write to %s\n", out.c_str());
    return 1;
  }
  std::printf("written: %s/console.log, %s/report.txt\n", out.c_str(), out.c_str());
  return run.done && check.ok() && cramfs_ok ? 0 : 1;
}
