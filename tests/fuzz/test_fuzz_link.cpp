// A bounded run of the link fuzz target on random and half-valid input, for
// builds without libFuzzer (run it under -DSANITIZE=address).
#include "link/r52_wire.h"
#include "fuzz_link.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Random frames with valid checksums (codes near the command range, random
// payload lengths), cut and mixed with noise and damaged bytes.
std::vector<uint8_t> random_stream(std::mt19937& rng) {
  std::vector<uint8_t> out;
  int frames = (int)(rng() % 4);
  for (int f = 0; f < frames; ++f) {
    uint16_t code = (uint16_t)(8000 + rng() % 620);
    size_t len = rng() % 3 == 0 ? rng() % 1500 : rng() % 80;
    std::vector<uint8_t> payload(len);
    for (auto& b : payload) b = (uint8_t)rng();
    std::vector<uint8_t> frame(len + 13);
    RLK_frame_build(frame.data(), code, payload.data(), (uint16_t)len, 0, 0);
    if (rng() % 8 == 0) frame[rng() % frame.size()] ^= (uint8_t)(1 + rng() % 255);
    out.insert(out.end(), frame.begin(), frame.end());
    size_t noise = rng() % 4 == 0 ? rng() % 30 : 0;
    for (size_t i = 0; i < noise; ++i) out.push_back((uint8_t)rng());
  }
  if (rng() % 5 == 0) out.resize(rng() % (out.size() + 1));
  return out;
}

TEST(FuzzLink, BoundedRandomInputs) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 30000; ++i) {
    std::vector<uint8_t> s = random_stream(rng);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> s(rng() % 512);
    for (auto& b : s) b = (uint8_t)rng();
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
}

} // namespace
