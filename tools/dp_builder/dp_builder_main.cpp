// dp_builder: writes a deployment package around one image delta.
//
//   dp_builder --delta FILE --out FILE [--name IT_BOOT] [--old IMAGE --new IMAGE]
//              [--old-size N --new-size N --old-sig X --new-sig X]
//              [--options W0,W1] [--malform NAME]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/dp_builder/dp_builder.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: dp_builder --delta FILE --out FILE [--name NAME] [--old IMAGE --new IMAGE]\n"
               "                  [--old-size N --new-size N --old-sig X --new-sig X] [--options W0,W1]\n"
               "                  [--malform NAME]\nmalformed variants:");
  for (dp_builder::Malform m : dp_builder::all_malforms()) std::fprintf(stderr, " %s", dp_builder::malform_name(m));
  std::fprintf(stderr, "\n");
  return 2;
}

uint32_t number(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  dp_builder::ComponentSpec spec;
  dp_builder::BuildOptions options;
  std::string delta_path, out_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    std::vector<uint8_t> image;
    if (a == "--delta") delta_path = v;
    else if (a == "--out") out_path = v;
    else if (a == "--name") spec.partition_name = v;
    else if (a == "--old" || a == "--new") {
      if (!read_file(v, &image)) {
        std::fprintf(stderr, "dp_builder: cannot read %s\n", v);
        return 1;
      }
      uint32_t size = static_cast<uint32_t>(image.size());
      uint32_t sig = dp_builder::crc32_of(image.data(), image.size());
      if (a == "--old") spec.old_size = size, spec.old_sig = sig;
      else spec.new_size = size, spec.new_sig = sig;
    } else if (a == "--old-size") spec.old_size = number(v);
    else if (a == "--new-size") spec.new_size = number(v);
    else if (a == "--old-sig") spec.old_sig = number(v);
    else if (a == "--new-sig") spec.new_sig = number(v);
    else if (a == "--options") {
      char* end = nullptr;
      spec.option_words[0] = static_cast<uint32_t>(std::strtoul(v, &end, 0));
      if (end && *end == ',') spec.option_words[1] = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
    } else if (a == "--malform") {
      if (!dp_builder::malform_from_name(v, &options.malform)) return usage();
    } else {
      return usage();
    }
  }
  if (delta_path.empty() || out_path.empty()) return usage();
  if (!read_file(delta_path, &spec.delta)) {
    std::fprintf(stderr, "dp_builder: cannot read %s\n", delta_path.c_str());
    return 1;
  }
  std::vector<uint8_t> pkg = dp_builder::build_package(spec, options);
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(pkg.data()), static_cast<std::streamsize>(pkg.size()));
  if (!out) {
    std::fprintf(stderr, "dp_builder: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
