// The peak path runs on the acquisition thread once per stabilisation step
// and must not touch the heap: every operator new of this test program is
// counted, and the search and a gain-control step must add none.
#include "math/gain.h"
#include "peaks/peak_search.h"
#include "synth.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
} // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(PeakPath, NoHeapAllocation) {
  const std::vector<int> s = csi_weak_k40_background();
  const float a3[3] = {0.0f, 3.0f, 0.0f};
  PK_peak_t peaks[25];
  // The counter itself works: a vector allocates.
  long before = g_allocations.load();
  std::vector<int> probe(16);
  ASSERT_GT(g_allocations.load(), before);

  for (int flags : {0, PK_OPT_CLASSIFY | PK_OPT_DECODE | PK_OPT_SECOND_PASS, PK_OPT_EACH_MAXIMUM}) {
    before = g_allocations.load();
    int n = PK_search_peaks_lt(s.data(), 1024, 8.0f, peaks, 25, a3, flags, 1200.0f);
    EXPECT_EQ(g_allocations.load(), before) << "flags " << flags;
    EXPECT_GT(n, 0) << "flags " << flags;
  }
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  float sel, fnd;
  int pat;
  before = g_allocations.load();
  int r = gain_control_exec(&p, GAIN_REF_NATURAL | GAIN_BY_GAIN_WIDE, s.data(), 1024, 1024, &sel,
                            &fnd, &pat);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(r, GAIN_DONE);
}

} // namespace
