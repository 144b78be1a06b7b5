// libFuzzer entry of the link target: arbitrary bytes through the parser
// into the dispatcher.
#include "link_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_link_raw(data, size);
}
