// The small demo handset the handset tests build: its spec, what the
// builder made, and the board file it was written to.
#pragma once
#include <string>

#include "tools/handset/handset.h"

namespace handset_test {

struct Built {
  handset::Spec spec;
  handset::Made made;
  std::string board;
};

// Builds the small demo handset on the board
// <test temp dir><name>_<pid>.sim; a failure is added to the running test.
Built make_small_handset(const std::string& name);

// The same, made once per process on its first call: each test is a
// process of its own, so one board per process.
const Built& small_handset(const std::string& name);

}  // namespace handset_test
