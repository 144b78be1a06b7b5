// libFuzzer entry of the structured link target: code, status word and
// payload, framed by the harness, so every input passes both checksums.
#include "link_harness.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_link_default_flags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_link_struct(data, size);
}
