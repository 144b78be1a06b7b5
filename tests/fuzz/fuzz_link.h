// The link fuzz target: arbitrary bytes through the parser into the
// dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
