// fotapack: writes an update package.
//   fotapack --out FILE (--key PEM | --signature FILE | --unsigned)
//            [--layout 0|1] [--start-word W] [--flag N]
//            [--delta TYPE:FILE[:TARGET]]... [--delta-size TYPE:N]...
//            [--sw TEXT --variant TEXT --revision TEXT] [--pre FILE] [--post FILE]
//   Malformed packages: [--magic TEXT] [--header-version W] [--table-version W]
//            [--table-word1 W] [--table-word2 W] [--count N] [--table-length N]
//            [--area-size N] [--image-size N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tools/fotapack/fotapack.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int usage() {
  std::cerr << "usage: fotapack --out FILE (--key PEM | --signature FILE | --unsigned)\n"
               "                [--layout 0|1] [--start-word W] [--flag N]\n"
               "                [--delta TYPE:FILE[:TARGET]]... [--delta-size TYPE:N]...\n"
               "                [--sw T --variant T --revision T] [--pre FILE] [--post FILE]\n"
               "                [--magic T] [--header-version W] [--table-version W] [--table-word1 W]\n"
               "                [--table-word2 W] [--count N] [--table-length N] [--area-size N]\n"
               "                [--image-size N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fotapack::Spec spec;
  std::string out, sw = "SW", variant = "EU", revision = "R1";
  bool has_signature = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      auto word = [&]() { return static_cast<uint32_t>(std::stoul(next(), nullptr, 0)); };
      if (a == "--out") out = next();
      else if (a == "--key") {
        spec.private_key_pem = next();
        has_signature = true;
      } else if (a == "--signature") {
        spec.signature = read_file(next());
        has_signature = true;
      } else if (a == "--unsigned") has_signature = true;
      else if (a == "--flag") spec.flag = word();
      else if (a == "--magic") spec.magic = next();
      else if (a == "--header-version") spec.header_version = word();
      else if (a == "--table-version") spec.table_version = word();
      else if (a == "--table-word1") spec.table_word1 = word();
      else if (a == "--table-word2") spec.table_word2 = word();
      else if (a == "--count") spec.table_count = word();
      else if (a == "--table-length") spec.table_length = word();
      else if (a == "--area-size") spec.area_size = word();
      else if (a == "--image-size") spec.image_size = word();
      else if (a == "--delta-size") {
        const std::string v = next();
        const size_t c = v.find(':');
        if (c == std::string::npos) return usage();
        const auto type = static_cast<uint32_t>(std::stoul(v.substr(0, c)));
        bool found = false;
        for (auto& comp : spec.components)
          if (comp.image_type == type) {
            comp.delta_size = static_cast<uint32_t>(std::stoul(v.substr(c + 1), nullptr, 0));
            found = true;
          }
        if (!found) return usage();
      }
      else if (a == "--layout") spec.layout = static_cast<uint32_t>(std::stoul(next(), nullptr, 0));
      else if (a == "--start-word") spec.start_word = static_cast<uint32_t>(std::stoul(next(), nullptr, 0));
      else if (a == "--sw") sw = next();
      else if (a == "--variant") variant = next();
      else if (a == "--revision") revision = next();
      else if (a == "--pre") spec.pre_xml = read_file(next());
      else if (a == "--post") spec.post_xml = read_file(next());
      else if (a == "--delta") {
        const std::string v = next();
        const size_t c1 = v.find(':');
        if (c1 == std::string::npos) return usage();
        const size_t c2 = v.find(':', c1 + 1);
        fotapack::Component c;
        c.image_type = static_cast<uint32_t>(std::stoul(v.substr(0, c1)));
        c.delta = read_file(v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
        if (c2 != std::string::npos) c.target_size = static_cast<uint32_t>(std::stoul(v.substr(c2 + 1), nullptr, 0));
        spec.components.push_back(c);
      } else {
        return usage();
      }
    }
    if (out.empty() || !has_signature) return usage();
    spec.version_xml = fotapack::version_xml(sw, variant, revision);
    const fotapack::Package pkg = fotapack::build(spec);
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pkg.image.data()), static_cast<std::streamsize>(pkg.image.size()));
    if (!f) throw std::runtime_error("cannot write " + out);
  } catch (const std::exception& e) {
    std::cerr << "fotapack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
