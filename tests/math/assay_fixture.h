// Synthetic assay set-up: K, U and Th components with their main lines and
// Compton continua, a natural background, etalons measured long and pure,
// and samples drawn from them with counting noise.
#pragma once

#include "math/lsq.h"
#include "synth.h"

#include <cstring>
#include <memory>
#include <vector>

// Net counts per (activity x mass x minutes / 1000) of each component.
inline std::vector<double> component_response(int c) {
  // Lines in channels (3 keV per channel), relative intensities.
  static const std::vector<std::vector<std::pair<double, double>>> lines = {
      {{486.9, 1.0}},                                   // K-40 1460
      {{203.1, 1.0}, {373.3, 0.35}, {588.0, 0.4}},      // Bi-214 609, 1120, 1764
      {{194.4, 0.9}, {303.7, 0.6}, {871.5, 1.0}},       // Tl-208 583, Ac-228 911, Tl-208 2614
  };
  std::vector<double> r(LSQ_CHANNELS, 0.0);
  for (const auto& l : lines[(size_t)c]) {
    double fwhm = 0.075 * 220.55 * pow(l.first / 220.55, 0.62);
    std::vector<double> g = synth_expected(LSQ_CHANNELS, {{l.first, fwhm, 4000.0 * l.second}});
    double edge = l.first * 0.85; // Compton continuum below the line
    for (int k = 0; k < LSQ_CHANNELS; ++k)
      r[(size_t)k] += g[(size_t)k] + (k < edge && k > 10 ? 8.0 * l.second : 0.0);
  }
  return r;
}

// Background counts per minute.
inline std::vector<double> background_rate() {
  std::vector<double> b = synth_expected(LSQ_CHANNELS, {{486.9, 29.0, 60.0}},
                                         {.flat = 0.05, .height = 20.0, .decay = 90.0});
  return b;
}

struct assay_t {
  etalons_t etalons;
  background_t bg;
  sample_t sample;
};

const double kEtalonActivity[3] = {500.0, 300.0, 200.0};
const int64_t kMinute = 60000; // ms

inline void set_counts(int* out, const std::vector<double>& expected, unsigned seed) {
  std::vector<int> v = seed ? synth_noisy(expected, seed) : synth_exact(expected);
  memcpy(out, v.data(), sizeof(int) * LSQ_CHANNELS);
}

// Three pure etalons of 60 minutes each, a 60-minute background, regions
// around each line. The sample is left for make_sample.
inline std::unique_ptr<assay_t> make_assay(int components = 3) {
  auto a = std::make_unique<assay_t>();
  memset(a.get(), 0, sizeof(assay_t));
  std::vector<double> bg = background_rate();
  a->bg.live_time = a->bg.clock_time = 60 * kMinute;
  std::vector<double> bg60(LSQ_CHANNELS);
  for (int k = 0; k < LSQ_CHANNELS; ++k) bg60[(size_t)k] = bg[(size_t)k] * 60.0;
  set_counts(a->bg.spec, bg60, 0);
  a->etalons.num = components;
  static const std::vector<std::vector<roi_t>> regions = {
      {{455, 520}},
      {{185, 222}, {350, 396}, {555, 620}},
      {{280, 328}, {830, 915}},
  };
  for (int j = 0; j < components; ++j) {
    etalon_t& e = a->etalons.etalons[j];
    e.weight = 1.0f;
    e.activity[j] = (float)kEtalonActivity[j];
    e.calib_live_time = e.calib_clock_time = 60 * kMinute;
    e.bg_live_time = e.bg_clock_time = 60 * kMinute;
    e.add_to_summ = 1;
    std::vector<double> r = component_response(j);
    std::vector<double> cal(LSQ_CHANNELS);
    for (int k = 0; k < LSQ_CHANNELS; ++k)
      cal[(size_t)k] = bg60[(size_t)k] + kEtalonActivity[j] * 1.0 * 60.0 / 1000.0 * r[(size_t)k];
    set_counts(e.calib_spec, cal, 0);
    set_counts(e.bg_spec, bg60, 0);
    for (const roi_t& roi : regions[(size_t)j]) e.rois.rois[e.rois.num++] = roi;
    a->etalons.det_limit[j] = 5.0f;
    a->etalons.alarm_limit[j] = 0.0f;
  }
  return a;
}

// A sample of the given activities measured for minutes, with an optional
// extra line no component explains.
inline void make_sample(assay_t* a, const std::vector<double>& activity, double minutes,
                        unsigned seed, double extra_line_area = 0.0) {
  sample_t& s = a->sample;
  memset(&s, 0, sizeof s);
  s.weight = 1.0f;
  s.live_time = s.clock_time = (int64_t)(minutes * kMinute);
  std::vector<double> e = background_rate();
  for (double& v : e) v *= minutes;
  for (size_t c = 0; c < activity.size(); ++c) {
    std::vector<double> r = component_response((int)c);
    for (int k = 0; k < LSQ_CHANNELS; ++k)
      e[(size_t)k] += activity[c] * 1.0 * minutes / 1000.0 * r[(size_t)k];
  }
  if (extra_line_area > 0.0) {
    std::vector<double> x = synth_expected(LSQ_CHANNELS, {{680.0, 35.0, extra_line_area}});
    for (int k = 0; k < LSQ_CHANNELS; ++k) e[(size_t)k] += x[(size_t)k];
  }
  set_counts(s.spec, e, seed);
}
