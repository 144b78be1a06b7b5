// libFuzzer entry of the link target: arbitrary bytes through the parser
// into the dispatcher.
#include "link_harness.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_link_default_flags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_link_raw(data, size);
}
