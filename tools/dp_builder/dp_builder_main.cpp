// dp_builder: writes a deployment package around one image delta.
//
//   dp_builder --delta FILE --out FILE [--name IT_BOOT] [--old IMAGE --new IMAGE]
//              [--old-size N --new-size N --old-sig X --new-sig X]
//              [--options W0[,W1]] [--malform NAME]
//
// The delta must be whole (its size word and CRC-32 hold); images given with
// --old and --new must be the ones its head names. Bad input gets one line on
// stderr and exit 1 (2 for usage).
#include <cstdio>
#include <exception>
#include <string>

#include "board/platform/le_bytes.h"
#include "tools/cli/cli_input.h"
#include "tools/cli/image_types.h"
#include "tools/dp_builder/dp_builder.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dp_builder --delta FILE --out FILE [--name NAME] [--old IMAGE --new IMAGE]\n"
               "                  [--old-size N --new-size N --old-sig X --new-sig X] [--options W0[,W1]]\n"
               "                  [--malform NAME]\nNAME: IT_UA, IT_RECOVERY, IT_AMSS, IT_AMSS_FS, IT_DSP, "
               "IT_BOOT\nmalformed variants:");
  for (dp_builder::Malform m : dp_builder::all_malforms()) std::fprintf(stderr, " %s", dp_builder::malform_name(m));
  std::fprintf(stderr, "\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "dp_builder: %s\n", why.c_str());
  return 1;
}

// Fields of the delta's 100-byte head (little-endian words).
constexpr size_t kDeltaHead = 100;
constexpr size_t kDeltaSigAt = 0, kDeltaSizeAt = 4, kExcludedCountAt = 16, kFlagsAt = 32;
constexpr size_t kOldSizeAt = 88, kNewSizeAt = 92, kOldImageSigAt = 96;
constexpr uint32_t kFlagSections = 0x10;

// Empty when the delta is whole, else what is wrong with it.
std::string delta_problem(const std::vector<uint8_t>& d) {
  if (d.size() < kDeltaHead)
    return "delta of " + std::to_string(d.size()) + " bytes is shorter than its " + std::to_string(kDeltaHead) +
           "-byte head";
  const uint32_t size = get_le32(&d[kDeltaSizeAt]);
  if (size != d.size())
    return "delta head says " + std::to_string(size) + " bytes, the file has " + std::to_string(d.size()) +
           " (truncated or not a delta)";
  if (get_le32(&d[kDeltaSigAt]) != dp_builder::crc32_of(d.data() + 4, d.size() - 4))
    return "delta signature does not match its bytes (damaged or not a delta)";
  return "";
}

// Empty when `image` is the delta's old (or new) image, else why not.
std::string image_problem(const std::vector<uint8_t>& d, const std::vector<uint8_t>& image, bool old_side,
                          const std::string& path) {
  const uint32_t want = get_le32(&d[old_side ? kOldSizeAt : kNewSizeAt]);
  const char* side = old_side ? "old" : "new";
  if (image.size() != want)
    return path + " has " + std::to_string(image.size()) + " bytes, the delta's " + side + " image " +
           std::to_string(want) + " (are --old and --new swapped?)";
  // A single-section delta without excluded ranges carries the old image's CRC-32.
  const bool whole_sig = (get_le32(&d[kFlagsAt]) & kFlagSections) == 0 && get_le32(&d[kExcludedCountAt]) == 0;
  if (old_side && whole_sig && get_le32(&d[kOldImageSigAt]) != dp_builder::crc32_of(image.data(), image.size()))
    return path + " is not the delta's old image (CRC-32 differs; are --old and --new swapped?)";
  return "";
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  dp_builder::ComponentSpec spec;
  dp_builder::BuildOptions options;
  std::string delta_path, out_path, old_path, new_path;
  bool old_numbers = false, new_numbers = false;
  std::string why;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return usage();
    if (i + 1 >= argc) return fail(a.rfind("--", 0) == 0 ? "missing value for " + a : "unknown argument " + a);
    const std::string v = argv[++i];
    auto number = [&](uint32_t* out) { return tool_cli::parse_u32(v, a, out, &why); };
    if (a == "--delta") delta_path = v;
    else if (a == "--out") out_path = v;
    else if (a == "--name") {
      // The handset's partition entries: every image type but the external one.
      if (tool_cli::image_type_by_name(v) >= IT_EXTERNAL) return fail("--name " + v + ": not a partition of the handset (IT_UA ... IT_BOOT)");
      spec.partition_name = v;
    } else if (a == "--old") old_path = v;
    else if (a == "--new") new_path = v;
    else if (a == "--old-size" || a == "--old-sig") {
      if (!number(a == "--old-size" ? &spec.old_size : &spec.old_sig)) return fail(why);
      old_numbers = true;
    } else if (a == "--new-size" || a == "--new-sig") {
      if (!number(a == "--new-size" ? &spec.new_size : &spec.new_sig)) return fail(why);
      new_numbers = true;
    } else if (a == "--options") {
      const size_t comma = v.find(',');
      if (!tool_cli::parse_u32(v.substr(0, comma), "--options W0", &spec.option_words[0], &why)) return fail(why);
      if (comma != std::string::npos &&
          !tool_cli::parse_u32(v.substr(comma + 1), "--options W1", &spec.option_words[1], &why))
        return fail(why);
    } else if (a == "--malform") {
      if (!dp_builder::malform_from_name(v, &options.malform))
        return fail("--malform " + v + ": unknown variant (dp_builder alone lists them)");
    } else {
      return fail("unknown option " + a);
    }
  }
  if (delta_path.empty()) return fail("no --delta given");
  if (out_path.empty()) return fail("no --out given");
  if (old_path.empty() != new_path.empty()) return fail(old_path.empty() ? "--new needs --old" : "--old needs --new");
  if (!old_path.empty() && (old_numbers || new_numbers))
    return fail("--old/--new and --old-size/--new-size/--old-sig/--new-sig exclude each other");
  if (old_numbers != new_numbers) return fail(old_numbers ? "old sizes given without new ones" : "new sizes given without old ones");

  if (!tool_cli::read_file(delta_path, &spec.delta, &why)) return fail(why);
  const std::string bad_delta = delta_problem(spec.delta);
  if (!bad_delta.empty()) return fail(delta_path + ": " + bad_delta);
  for (const bool old_side : {true, false}) {
    const std::string& path = old_side ? old_path : new_path;
    if (path.empty()) continue;
    std::vector<uint8_t> image;
    if (!tool_cli::read_file(path, &image, &why)) return fail(why);
    const std::string bad_image = image_problem(spec.delta, image, old_side, path);
    if (!bad_image.empty()) return fail(bad_image);
    const auto size = static_cast<uint32_t>(image.size());
    const uint32_t sig = dp_builder::crc32_of(image.data(), image.size());
    if (old_side) spec.old_size = size, spec.old_sig = sig;
    else spec.new_size = size, spec.new_sig = sig;
  }
  if (!tool_cli::write_file(out_path, dp_builder::build_package(spec, options), &why)) return fail(why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
