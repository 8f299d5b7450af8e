// libFuzzer entry (FOTA_FUZZ=ON builds).
#include <cstdlib>

#include "tests/codecs/fuzz_inflate_body.h"

// A false result becomes an abort, which libFuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_inflate_one(data, size)) std::abort();
  return 0;
}
