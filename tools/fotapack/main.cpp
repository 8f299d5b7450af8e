// fotapack: writes an update package.
//   fotapack --out FILE (--key PEM | --signature FILE | --unsigned)
//            [--layout 0|1] [--start-word W] [--flag N]
//            [--delta TYPE:FILE[:TARGET]]... [--delta-size TYPE:N]...
//            [--sw TEXT --variant TEXT --revision TEXT] [--pre FILE] [--post FILE]
//   Malformed packages: [--magic TEXT] [--header-version W] [--table-version W]
//            [--table-word1 W] [--table-word2 W] [--count N] [--table-length N]
//            [--area-size N] [--image-size N]
// TYPE is an image type by number (0 to 6) or by name (IT_UA ... IT_BOOT,
// IT_EXTERNAL). Bad input gets one line on stderr and exit 1 (2 for usage).
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "tools/cli/cli_input.h"
#include "tools/cli/image_types.h"
#include "tools/fotapack/fotapack.h"

namespace {

// The returned 2 becomes the exit status through run and main. Only a call without arguments gets
// here; a bad argument throws and exits with 1.
int usage() {
  std::cerr << "usage: fotapack --out FILE (--key PEM | --signature FILE | --unsigned)\n"
               "                [--layout 0|1] [--start-word W] [--flag N]\n"
               "                [--delta TYPE:FILE[:TARGET]]... [--delta-size TYPE:N]...\n"
               "                [--sw T --variant T --revision T] [--pre FILE] [--post FILE]\n"
               "                [--magic T] [--header-version W] [--table-version W] [--table-word1 W]\n"
               "                [--table-word2 W] [--count N] [--table-length N] [--area-size N]\n"
               "                [--image-size N]\n"
               "TYPE: 0..6 or IT_UA, IT_RECOVERY, IT_AMSS, IT_AMSS_FS, IT_DSP, IT_BOOT, IT_EXTERNAL\n";
  return 2;
}

// A bad argument: its message is the one line fotapack prints.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tries the text as a name first; a result below IMAGE_TYPE_COUNT means it was found. Otherwise
// the text must be a number in the same range, so "6" gives 6. The parser's own reason is dropped
// for a message that shows both forms.
uint32_t image_type(const std::string& text) {
  const uint32_t named = tool_cli::image_type_by_name(text);
  if (named < IMAGE_TYPE_COUNT) return named;
  int64_t v = 0;
  std::string why;
  if (!tool_cli::parse_int(text, 0, IMAGE_TYPE_COUNT - 1, "image type", &v, &why))
    throw BadInput("unknown image type '" + text + "' (0 to 6 or IT_UA ... IT_EXTERNAL)");
  return static_cast<uint32_t>(v);
}

// Parses a 32-bit value; what tells the parser which option it belongs to, and the parser's reason
// becomes the printed line.
uint32_t word(const std::string& text, const std::string& what) {
  uint32_t v = 0;
  std::string why;
  if (!tool_cli::parse_u32(text, what, &v, &why)) throw BadInput(why);
  return v;
}

// Passes an empty file on as empty data. --signature and --delta refuse that themselves, while
// --pre and --post accept it.
std::vector<uint8_t> file(const std::string& path) {
  std::vector<uint8_t> data;
  std::string why;
  if (!tool_cli::read_file(path, &data, &why)) throw BadInput(why);
  return data;
}

// Reads the options in one pass from left to right, so a repeated single-value option keeps its
// last value. What must be present is checked only after the loop, since options may come in any
// order.
int run(int argc, char** argv) {
  if (argc < 2) return usage();
  fotapack::Spec spec;
  std::string out, sw = "SW", variant = "EU", revision = "R1";
  // Records that one of the three signature choices was made, not that signature bytes exist:
  // --unsigned sets it and leaves the spec as it was.
  bool has_signature = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i itself, so the loop's own step then lands on the next option. The following
    // argument is taken as the value even if it starts with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw BadInput("missing value for " + a);
      return argv[++i];
    };
    if (a == "--out") out = next();
    else if (a == "--key") {
      spec.private_key_pem = next();
      has_signature = true;
    } else if (a == "--signature") {
      const std::string path = next();
      spec.signature = file(path);
      // An empty signature would build the same image as --unsigned, so that has to be asked for
      // by name.
      if (spec.signature.empty()) throw BadInput("signature file " + path + " is empty");
      has_signature = true;
    } else if (a == "--unsigned") has_signature = true;
    else if (a == "--flag") spec.flag = word(next(), a);
    else if (a == "--magic") spec.magic = next();
    else if (a == "--header-version") spec.header_version = word(next(), a);
    else if (a == "--table-version") spec.table_version = word(next(), a);
    else if (a == "--table-word1") spec.table_word1 = word(next(), a);
    else if (a == "--table-word2") spec.table_word2 = word(next(), a);
    else if (a == "--count") spec.table_count = word(next(), a);
    else if (a == "--table-length") spec.table_length = word(next(), a);
    else if (a == "--area-size") spec.area_size = word(next(), a);
    else if (a == "--image-size") spec.image_size = word(next(), a);
    else if (a == "--delta-size") {
      const std::string v = next();
      const size_t c = v.find(':');
      if (c == std::string::npos) throw BadInput("--delta-size " + v + ": expected TYPE:N");
      // "3:100" sets the table's size word for type 3 to 100; the delta bytes themselves stay as
      // read.
      const uint32_t type = image_type(v.substr(0, c));
      const uint32_t size = word(v.substr(c + 1), "--delta-size");
      bool found = false;
      // Types are unique in the list because --delta refuses a second one, so at most one
      // component matches.
      for (auto& comp : spec.components)
        if (comp.image_type == type) {
          comp.delta_size = size;
          found = true;
        }
      if (!found) throw BadInput("--delta-size " + v + ": no --delta of that type before it");
    } else if (a == "--layout") {
      spec.layout = word(next(), a);
      // build treats every non-zero layout as 1 but stores the word as given, so other values are
      // stopped here.
      if (spec.layout > 1) throw BadInput("--layout " + std::to_string(spec.layout) + ": expected 0 or 1");
    } else if (a == "--start-word") spec.start_word = word(next(), a);
    else if (a == "--sw") sw = next();
    else if (a == "--variant") variant = next();
    else if (a == "--revision") revision = next();
    else if (a == "--pre") spec.pre_xml = file(next());
    else if (a == "--post") spec.post_xml = file(next());
    else if (a == "--delta") {
      const std::string v = next();
      // The first two colons split the value: "2:amss.bin:4096" has them at 1 and 10, giving type
      // 2, an 8-character path and target size 4096. A path therefore cannot contain a colon.
      const size_t c1 = v.find(':');
      if (c1 == std::string::npos) throw BadInput("--delta " + v + ": expected TYPE:FILE[:TARGET]");
      const size_t c2 = v.find(':', c1 + 1);
      fotapack::Component c;
      c.image_type = image_type(v.substr(0, c1));
      const std::string path = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      c.delta = file(path);
      // This holds for type 6 as well, even though layout 1 leaves its bytes out of the image.
      if (c.delta.empty()) throw BadInput("delta file " + path + " is empty");
      // Without a third field the target size stays 0 in the table.
      if (c2 != std::string::npos) c.target_size = word(v.substr(c2 + 1), "target size");
      for (const fotapack::Component& other : spec.components)
        if (other.image_type == c.image_type)
          throw BadInput("image type " + std::string(tool_cli::image_type_name(c.image_type)) + " given twice");
      // The order of the --delta options becomes the order of both the table rows and the delta
      // bytes.
      spec.components.push_back(c);
    } else {
      throw BadInput("unknown option " + a);
    }
  }
  if (out.empty()) throw BadInput("no --out given");
  if (!has_signature) throw BadInput("no --key, --signature or --unsigned given");
  if (spec.components.empty()) throw BadInput("no --delta given");
  // Built after the loop so that --sw, --variant and --revision may stand anywhere; those not
  // given keep the defaults set above.
  spec.version_xml = fotapack::version_xml(sw, variant, revision);
  // A key problem throws here, before the output file is touched.
  const fotapack::Package pkg = fotapack::build(spec);
  std::string why;
  if (!tool_cli::write_file(out, pkg.image, &why)) throw BadInput(why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Catches BadInput as well as the std::runtime_error thrown by build, so both end as one line
    // and exit status 1.
    std::cerr << "fotapack: " << e.what() << "\n";
    return 1;
  }
}
