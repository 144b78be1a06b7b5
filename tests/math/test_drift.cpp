// Gain stabilisation under drift: spectra stretched by every factor from
// 0.94 to 1.06 (counts split by channel overlap, total kept) must be
// recognised on the pattern they show unstretched, and repeated gain-control
// steps must bring the gain back to where the unstretched spectrum settles.
#include "math/gain.h"
#include "math/spec_rebin.h"
#include "math/stab.h"
#include "peaks/peak_search.h"
#include "real_spectra.h"
#include "synth.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

const float kA3[3] = {0.0f, 3.0f, 0.0f};
const double kStartHv = 650.0;

std::vector<double> drift_factors() {
  std::vector<double> f;
  for (int i = -6; i <= 6; ++i) f.push_back(1.0 + 0.01 * i);
  return f;
}

// The spectrum the detector gives at a total gain (1.03: every line 3 % up).
using measure_t = std::function<std::vector<int>(double)>;

// A spectrum on the nominal scale, stretched by gain.
std::vector<int> stretch(const std::vector<int>& nominal, double gain) {
  std::vector<int> out(1024);
  const float to[3] = {0.0f, (float)(3.0 / gain), 0.0f};
  if (spec_rebin(nominal.data(), (int)nominal.size(), kA3, out.data(), 1024, to) != 0) return {};
  return out;
}

struct recognised_t {
  int r = -9;
  int pattern = 0;
  float selected = 0.0f, found = 0.0f;
};

// One recognition as gain control runs it: options 0, F 8.0, 25 peaks.
recognised_t recognise(const std::vector<int>& s, bool cesium, float live_s = 0.0f) {
  PK_peak_t peaks[25];
  int n = PK_search_peaks_lt(s.data(), 1024, 8.0f, peaks, 25, kA3, 0, live_s);
  recognised_t out;
  float fwhm;
  out.r = cesium ? find_cesium(peaks, n, 1024, &out.selected, &out.found, &fwhm, &out.pattern, 1000)
                 : find_natural_stab(peaks, n, kA3, 8.0f, &out.selected, &out.found, &out.pattern, 0);
  return out;
}

// Steps on fresh spectra until the line sits on its channel; returns the
// total gain left (stretch times the voltage's power law times the digital
// gain). A step that recognises nothing ends the run.
double stabilise(const measure_t& measure, double stretch_by, int type, float live_s = 0.0f) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  auto total = [&] { return stretch_by * pow(p.hv / kStartHv, (double)p.hv_exp) * p.gain; };
  for (int i = 0; i < 8; ++i) {
    std::vector<int> s = measure(total());
    float sel, fnd;
    int pat;
    int r = gain_control_exec_lt(&p, type, s.data(), 1024, 1024, live_s, &sel, &fnd, &pat);
    if (r != GAIN_DONE && r != GAIN_MEASURE_AGAIN) break;
    if (r == GAIN_DONE && std::fabs(sel / fnd - 1.0f) < 0.001f) break;
  }
  return total();
}

// Every factor: recognised on the unstretched pattern, a correction that
// undoes the stretch, and steps that settle where the unstretched one does.
void expect_holds_under_drift(const char* name, const measure_t& measure, int type,
                              float live_s = 0.0f) {
  const bool cesium = type & GAIN_REF_CESIUM;
  const recognised_t at1 = recognise(measure(1.0), cesium, live_s);
  ASSERT_EQ(at1.r, 0) << name << " unstretched";
  const double correction1 = at1.selected / at1.found;
  const double settled1 = stabilise(measure, 1.0, type, live_s);
  for (double f : drift_factors()) {
    SCOPED_TRACE(testing::Message() << name << " stretched by " << f);
    const recognised_t at = recognise(measure(f), cesium, live_s);
    EXPECT_EQ(at.r, 0);
    EXPECT_EQ(at.pattern, at1.pattern);
    if (at.r == 0) {
      EXPECT_NEAR(at.selected / at.found * f / correction1, 1.0, 0.005);
    }
    EXPECT_NEAR(stabilise(measure, f, type, live_s) / settled1, 1.0, 0.005);
  }
}

TEST(Drift, RealBackgroundLocksAtEveryStretch) {
  SKIP_WITHOUT_REAL_SPECTRA();
  for (const real_spectrum_t& rs : real_spectra()) {
    if (!rs.natural_background) continue;
    measure_t measure = [&](double g) { return load_nominal(rs, g); };
    // As the pipeline calls it, and with the accumulation's live time.
    expect_holds_under_drift(rs.file, measure, GAIN_REF_NATURAL | GAIN_BY_GAIN_WIDE);
    expect_holds_under_drift(rs.file, measure, GAIN_REF_NATURAL | GAIN_BY_GAIN_WIDE, rs.live_s);
  }
}

// Five-minute accumulations (the stabilisation period) of a small NaI
// detector's outdoor background, about 30000 counts each: its K-40 line
// stands at some 4 to 5 counts per channel over a low continuum, clear of
// it, and is recognised at every stretch once the floor follows the
// accumulation's live time. The fixed floor lost it in most of them.
TEST(Drift, FiveMinuteUavAccumulationsLockAtEveryStretch) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const std::vector<std::vector<int>> seconds = load_uav_per_second();
  ASSERT_GE(seconds.size(), 300u);
  const real_spectrum_t& uav = real_spectra()[2];
  const recognised_t whole = recognise(load_nominal(uav), false, uav.live_s);
  ASSERT_EQ(whole.r, 0);
  const int kBlock = 300;
  int lost_with_fixed_floor = 0;
  for (size_t first = 0; first + kBlock <= seconds.size(); first += kBlock) {
    std::vector<int> sum(1024, 0);
    for (size_t r = first; r < first + kBlock; ++r)
      for (size_t c = 0; c < 1024; ++c) sum[c] += seconds[r][c];
    for (double f : drift_factors()) {
      SCOPED_TRACE(testing::Message() << "seconds " << first << ".. stretched by " << f);
      std::vector<int> s(1024);
      const float to[3] = {0.0f, (float)(3.0 / f), 0.0f};
      ASSERT_EQ(spec_rebin(sum.data(), 1024, uav.a3, s.data(), 1024, to), 0);
      const recognised_t at = recognise(s, false, (float)kBlock);
      EXPECT_EQ(at.r, 0);
      EXPECT_EQ(at.pattern & STAB_REF_K, STAB_REF_K);
      // A line of some 150 counts is placed to about 1 %.
      if (at.r == 0) {
        EXPECT_NEAR(at.selected / at.found * f / (whole.selected / whole.found), 1.0, 0.02);
      }
      lost_with_fixed_floor += recognise(s, false).r != 0;
    }
  }
  EXPECT_GT(lost_with_fixed_floor, 0);
}

// A small CsI detector's background with a weak K-40 line about 30 channels
// wide: the noise on its top made two maxima, the region ended at the
// second and the line was rejected at +1 % and +3..+5 %.
TEST(Drift, WeakK40LineOfCsiBackgroundLocksAtEveryStretch) {
  const std::vector<int> base = csi_weak_k40_background();
  measure_t measure = [&](double g) { return stretch(base, g); };
  expect_holds_under_drift("CsI weak K-40", measure, GAIN_REF_NATURAL | GAIN_BY_GAIN_WIDE);
  EXPECT_EQ(recognise(measure(1.0), false).pattern & STAB_REF_K, STAB_REF_K);
}

// A Cs-137 check source measured beside a Co-60 source whose lines are the
// larger: the shared digiBASE spectrum (background, Cs-137, Co-60) with the
// shared Co-60 spectrum added on the same scale.
TEST(Drift, CheckSourceTakenBesideLargerCo60Lines) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const real_spectrum_t& dig = real_spectra()[0];
  const real_spectrum_t& co = real_spectra()[4];
  measure_t measure = [&](double g) {
    std::vector<int> s = load_nominal(dig, g), more = load_nominal(co, g);
    for (size_t i = 0; i < s.size() && i < more.size(); ++i) s[i] += more[i];
    return s;
  };
  // The case is what it claims: the Co-60 1173 keV line is larger than Cs-137.
  const std::vector<int> s = measure(1.0);
  ASSERT_EQ(s.size(), 1024u);
  PK_peak_t peaks[25];
  int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0);
  int cs = -1, co60 = -1;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(peaks[i].energy - 661.7f) < 20.0f) cs = i;
    if (std::fabs(peaks[i].energy - 1173.2f) < 25.0f) co60 = i;
  }
  ASSERT_GE(cs, 0);
  ASSERT_GE(co60, 0);
  ASSERT_GT(peaks[co60].area, peaks[cs].area);

  // The pipeline's type without storing the measured resolution: stored, it
  // becomes the next search's resolution figure and moves where the fit
  // puts the line from step to step, which is not what is tested here.
  expect_holds_under_drift("Cs-137 beside Co-60", measure, GAIN_REF_CESIUM | GAIN_BY_GAIN_NARROW);
  for (double f : drift_factors()) {
    recognised_t at = recognise(measure(f), true);
    EXPECT_NEAR(at.found, 661.7f / 3.0f * f, 0.01f * 220.0f) << "stretched by " << f;
  }
}

// A CsI detector's Cs-137 and Ba-133 sources: once the gain is up by 2 %
// the Ba-133 356 keV line, the larger, enters the check-source window.
TEST(Drift, CheckSourceTakenBesideLargerBa133Line) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const real_spectrum_t& d3s = real_spectra()[5];
  measure_t measure = [&](double g) { return load_nominal(d3s, g); };
  expect_holds_under_drift("Cs-137 beside Ba-133", measure, GAIN_REF_CESIUM | GAIN_BY_GAIN_NARROW);
  for (double f : drift_factors()) {
    recognised_t at = recognise(measure(f), true);
    EXPECT_NEAR(at.found, 661.7f / 3.0f * f, 0.01f * 220.0f) << "stretched by " << f;
  }
}

} // namespace
