// Synthetic spectra for the analysis tests: Gaussian lines on a smooth
// continuum, exact or with Poisson counting noise.
#pragma once

#include <cmath>
#include <random>
#include <vector>

struct synth_line_t {
  double pos;  // channel
  double fwhm; // channels
  double area; // counts in the line
};

struct synth_continuum_t {
  double flat = 0.0;   // counts per channel everywhere
  double height = 0.0; // counts per channel of the falling part at channel 0
  double decay = 200.0; // channels over which the falling part drops by e
};

// Expected counts per channel.
inline std::vector<double> synth_expected(int nch, const std::vector<synth_line_t>& lines,
                                          const synth_continuum_t& c = {}) {
  std::vector<double> v((size_t)nch);
  for (int i = 0; i < nch; ++i) {
    double y = c.flat + c.height * exp(-i / c.decay);
    for (const synth_line_t& l : lines) {
      double sigma = l.fwhm / 2.354820045;
      double t = (i - l.pos) / sigma;
      y += l.area / (sigma * 2.506628275) * exp(-0.5 * t * t);
    }
    v[(size_t)i] = y;
  }
  return v;
}

inline std::vector<int> synth_exact(const std::vector<double>& expected) {
  std::vector<int> v(expected.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = (int)lround(expected[i]);
  return v;
}

inline std::vector<int> synth_noisy(const std::vector<double>& expected, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> v(expected.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = expected[i] > 0 ? std::poisson_distribution<int>(expected[i])(rng) : 0;
  return v;
}

inline std::vector<float> to_float(const std::vector<int>& v) {
  return std::vector<float>(v.begin(), v.end());
}

// A natural background as a small CsI(Tl) detector sees it, 1024 channels of
// 3 keV: a steep scatter continuum, the Pb-212 and Pb-214 lines low down and
// a weak K-40 line about 30 channels wide, with counting noise. The smoothing
// of the search is far narrower than that line, so noise on its flat top
// makes more than one local maximum.
inline std::vector<int> csi_weak_k40_background(unsigned seed = 8) {
  auto fwhm = [](double kev) { return 0.06 * 1460.0 / 3.0 * sqrt(kev / 1460.0); };
  std::vector<synth_line_t> lines;
  for (const auto& [kev, area] : std::vector<std::pair<double, double>>{
           {238.6, 9000}, {351.9, 6000}, {1460.8, 700}})
    lines.push_back({kev / 3.0, fwhm(kev), area});
  std::vector<double> e = synth_expected(1024, lines, {.flat = 1.5, .height = 320, .decay = 190});
  for (int i = 0; i < 1024; ++i) e[(size_t)i] += 5000.0 * exp(-i / 40.0);
  return synth_noisy(e, seed);
}
