// libFuzzer entry of the structured link target: code, status word and
// payload, framed by the harness, so every input passes both checksums.
#include "link_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_link_struct(data, size);
}
