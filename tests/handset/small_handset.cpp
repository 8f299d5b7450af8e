/*
 * Writes the small demo handset to a board file named after the process id, and reports a failed
 * build to the running test instead of returning it.
 */
#include "tests/handset/small_handset.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace handset_test {

Built make_small_handset(const std::string& name) {
  Built b;
  std::string error;
  b.board = ::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".sim";
  if (!handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, true, &b.spec, &error) ||
      !handset::make_handset(b.spec, b.board, &b.made, &error))
    ADD_FAILURE() << error;
  return b;
}

const Built& small_handset(const std::string& name) {
  // Later calls get the first board back whatever name they pass.
  static const Built* b = new Built(make_small_handset(name));
  return *b;
}

}  // namespace handset_test
