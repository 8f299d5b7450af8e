// fotasim handset --board FILE [--demo] [--images DIR]: makes a handset
// with an update pending (the small one, or with --demo the demo handset):
// its unit store, partition table, old images and a signed package in
// "cache". `fotasim boot --board FILE` then runs its update, one boot at a
// time, with any fault given as --set.
#include <cstdio>
#include <string>

#include "sim/fotasim/fotasim_command.h"
#include "tools/handset/handset.h"

FOTASIM_COMMAND(handset, "--board FILE [--demo] [--images DIR]: make a handset with a signed update pending"
                         " (the small one; --demo: the demo handset)") {
  if (!fotasim_check_args("handset", args, {{"--board", "--images"}, {"--demo"}})) return 2;
  std::string board, images = FOTASIM_DEMO_IMAGES, ignored;
  if (!fotasim_option(args, "--board", &board) || board.empty()) {
    std::fprintf(stderr, "fotasim handset: --board FILE is required\n");
    return 2;
  }
  fotasim_option(args, "--images", &images);
  const bool demo = fotasim_option(args, "--demo", &ignored);
  handset::Spec spec;
  handset::Made made;
  std::string error;
  if (!handset::demo_spec(images, FOTASIM_TEST_KEY, demo ? 40 : 8, !demo, &spec, &error) ||
      !handset::make_handset(spec, board, &made, &error)) {
    std::fprintf(stderr, "fotasim handset: %s\n", error.c_str());
    return 1;
  }
  std::printf("handset: %u blocks, package of %zu bytes in \"cache\", written to %s\n", spec.chip_blocks,
              made.package.size(), board.c_str());
  return 0;
}
