// libFuzzer entry over the package reader and the version XML parser.
#include "tests/fuzz/package_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return package_fuzz_one(data, size); }
