// Hot paths of the spectral analysis on a real 1024-channel background
// spectrum: one peak search as background stabilisation runs it, one
// gain-control step, one activity calculation with three components.
#include "math/assay_fixture.h"
#include "math/gain.h"
#include "math/lsq.h"
#include "peaks/peak_search.h"
#include "math/real_spectra.h"
#include "math/synth.h"

#include <benchmark/benchmark.h>

namespace {

// The UAV background spectrum (K, U, Th lines) on the nominal scale.
const std::vector<int>& background() {
  static const std::vector<int> s = load_nominal(real_spectra()[2]);
  return s;
}

bool have_spectrum(benchmark::State& state) {
  if (background().size() == 1024) return true;
  state.SkipWithError("real spectra not found at " TQ70_SPECTRA_DIR);
  return false;
}

void BM_PeakSearchBackgroundOptions(benchmark::State& state) {
  if (!have_spectrum(state)) return;
  const float a3[3] = {0.0f, 3.0f, 0.0f};
  PK_peak_t peaks[25];
  for (auto _ : state) {
    int n = PK_search_peaks(background().data(), 1024, 8.0f, peaks, 25, a3, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PeakSearchBackgroundOptions)->Unit(benchmark::kMicrosecond);

// Gain control's search (options 0, F 8.0, 25 peaks) on every shared
// spectrum that has lines to find, on the nominal scale, and on the weak
// K-40 CsI background whose split line top used to cost extra candidates.
void BM_PeakSearchGainControl(benchmark::State& state) {
  const int index = (int)state.range(0);
  static std::vector<int> weak = csi_weak_k40_background();
  const std::vector<int> real = index < 0 ? std::vector<int>() : load_nominal(real_spectra()[(size_t)index]);
  const std::vector<int>& s = index < 0 ? weak : real;
  if (s.size() != 1024) {
    state.SkipWithError("real spectra not found at " TQ70_SPECTRA_DIR);
    return;
  }
  state.SetLabel(index < 0 ? "csi weak K-40 fixture" : real_spectra()[(size_t)index].file);
  const float a3[3] = {0.0f, 3.0f, 0.0f};
  PK_peak_t peaks[25];
  for (auto _ : state) {
    int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, a3, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PeakSearchGainControl)->DenseRange(-1, 5)->Unit(benchmark::kMicrosecond);

void BM_GainControlStep(benchmark::State& state) {
  if (!have_spectrum(state)) return;
  for (auto _ : state) {
    gain_params_t p = GAIN_PARAMS_DEFAULT;
    float sel, fnd;
    int pat;
    int r = gain_control_exec(&p, 10, background().data(), 1024, 1024, &sel, &fnd, &pat);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GainControlStep)->Unit(benchmark::kMicrosecond);

// Three etalons and the real spectrum as the sample, with the gain scan and
// the compression the pipeline uses (reduction 2).
void BM_LsqCalcActivityThreeComponents(benchmark::State& state) {
  if (!have_spectrum(state)) return;
  auto a = make_assay(3);
  make_sample(a.get(), {120, 60, 40}, 20, 0);
  for (int k = 0; k < 1024; ++k) a->sample.spec[k] = background()[(size_t)k];
  a->sample.live_time = a->sample.clock_time = 1558 * 1000; // 1558 s
  int reduction = (int)state.range(0);
  for (auto _ : state) {
    int r = lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 1, 1, reduction);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LsqCalcActivityThreeComponents)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
