// One gain-control step: which correction is chosen, the power law of the
// high voltage, the resolution update, and repeated steps on real spectra.
#include "math/gain.h"
#include "math/stab.h"
#include "real_spectra.h"
#include "synth.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// A source line at channel pos (FWHM about 7 % at Cs) on a falling continuum.
std::vector<int> line_at(double pos, double area = 60000) {
  double fwhm = 0.075 * 220.0 * pow(pos / 220.0, 0.62);
  return synth_exact(synth_expected(1024, {{pos, fwhm, area}}, {.flat = 3, .height = 300, .decay = 150}));
}

struct step_t {
  int r;
  float selected, found;
  int pattern;
};

step_t step(gain_params_t* p, int type, const std::vector<int>& s) {
  step_t st;
  st.r = gain_control_exec(p, type, s.data(), 1024, 1024, &st.selected, &st.found, &st.pattern);
  return st;
}

TEST(Gain, CesiumSourceOutsideNarrowBandMovesHighVoltage) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  step_t st = step(&p, 23, line_at(210.0));
  ASSERT_EQ(st.r, GAIN_MEASURE_AGAIN);
  EXPECT_NEAR(st.found, 210.0f, 0.05f);
  EXPECT_FLOAT_EQ(st.selected, 220.66f);
  EXPECT_EQ(st.pattern, 0x088);
  double G = (double)st.selected / st.found; // about 1.0508
  EXPECT_GT(G, 1.05);
  EXPECT_NEAR(p.hv, 650.0 * pow(G, 1.0 / 8.127), 0.01);
  EXPECT_EQ(p.gain, 1.0f);
  EXPECT_EQ(p.fwhm_cs137, 8.0f); // not stored while the voltage changes
}

TEST(Gain, CesiumSourceInsideNarrowBandMovesDigitalGainAndStoresResolution) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  p.fwhm_cs137 = 25.0f; // out of range: the search uses 8.0
  step_t st = step(&p, 23, line_at(215.0));
  ASSERT_EQ(st.r, GAIN_DONE);
  EXPECT_NEAR(p.gain, 220.66f / 215.0f, 0.0005f); // 1.0263
  EXPECT_FLOAT_EQ(p.gain, st.selected / st.found);
  EXPECT_EQ(p.hv, 650.0f);
  // The measured relative FWHM of the line (7.5 % * (215/220)^-0.38 ...) replaces 25.
  EXPECT_GT(p.fwhm_cs137, 5.0f);
  EXPECT_LT(p.fwhm_cs137, 10.0f);
}

TEST(Gain, BackgroundWideBandAndOldGainCountedOnce) {
  // K-40 alone, 1.25 below its nominal channel, with the digital gain at 2.0:
  // G = 2.5 goes to the voltage, which must supply 2.5 (not 2.5 * 2.0).
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  p.gain = 2.0f;
  p.hv = 600.0f;
  step_t st = step(&p, 10, line_at(486.67 / 1.25, 30000));
  ASSERT_EQ(st.r, GAIN_MEASURE_AGAIN);
  EXPECT_EQ(st.pattern, 0x110);
  double G = (double)st.selected / st.found * 2.0;
  EXPECT_NEAR(G, 2.5, 0.005);
  EXPECT_NEAR(p.hv, 600.0 * pow(G, 1.0 / 8.127), 0.01);
  EXPECT_EQ(p.gain, 1.0f);

  // With gain 1.5 and 1.2 below: G = 1.8 stays in the digital gain.
  gain_params_t q = GAIN_PARAMS_DEFAULT;
  q.gain = 1.5f;
  st = step(&q, 10, line_at(486.67 / 1.2, 30000));
  ASSERT_EQ(st.r, GAIN_DONE);
  EXPECT_NEAR(q.gain, 1.8f, 0.005f);
  EXPECT_EQ(q.hv, 650.0f);
}

TEST(Gain, HighVoltageClampedAndRefusedWhenLawUnusable) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  p.hv = 999.0f;
  ASSERT_EQ(step(&p, 23, line_at(200.0)).r, GAIN_MEASURE_AGAIN);
  EXPECT_EQ(p.hv, GAIN_HV_MAX);
  p = GAIN_PARAMS_DEFAULT;
  p.hv = 401.0f;
  ASSERT_EQ(step(&p, 23, line_at(240.0)).r, GAIN_MEASURE_AGAIN);
  EXPECT_EQ(p.hv, GAIN_HV_MIN);

  for (float bad_exp : {0.0f, -8.0f, NAN}) {
    gain_params_t q = GAIN_PARAMS_DEFAULT;
    q.hv_exp = bad_exp;
    gain_params_t before = q;
    EXPECT_EQ(step(&q, 23, line_at(210.0)).r, GAIN_HV_IMPOSSIBLE);
    EXPECT_EQ(q.hv, before.hv);
    EXPECT_EQ(q.gain, before.gain);
  }
}

TEST(Gain, RecognitionOnlyAndFailuresLeaveParamsAlone) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  step_t st = step(&p, 0x04, line_at(200.0)); // type & 3 = 0: recognise only
  EXPECT_EQ(st.r, GAIN_DONE);
  EXPECT_GT(st.found, 0.0f);
  EXPECT_EQ(p.hv, 650.0f);
  EXPECT_EQ(p.gain, 1.0f);

  std::vector<int> flat(1024, 50);
  st = step(&p, 23, flat);
  EXPECT_EQ(st.r, GAIN_NO_PEAKS);
  EXPECT_EQ(st.selected, 0.0f);
  EXPECT_EQ(st.found, 0.0f);
  EXPECT_EQ(st.pattern, 0);
  // A line that is no known background line.
  EXPECT_EQ(step(&p, 10, line_at(700.0)).r, -3);
  EXPECT_EQ(p.hv, 650.0f);
  EXPECT_EQ(p.gain, 1.0f);
}

// The detector as the steps see it: the whole gain is the stretch of the
// spectrum times the high-voltage power law times the digital gain.
std::vector<int> measure(const real_spectrum_t& rs, double stretch, const gain_params_t& p) {
  double total = stretch * pow(p.hv / 650.0, 8.127) * p.gain;
  return load_nominal(rs, total);
}

// Steps until the line sits on its channel. A step that recognises nothing
// changes nothing, and measuring again here would give the same spectrum,
// so it ends the run there.
double stabilise(const real_spectrum_t& rs, double stretch, int type) {
  gain_params_t p = GAIN_PARAMS_DEFAULT;
  for (int i = 0; i < 6; ++i) {
    std::vector<int> s = measure(rs, stretch, p);
    float sel, fnd;
    int pat;
    int r = gain_control_exec(&p, type, s.data(), 1024, 1024, &sel, &fnd, &pat);
    if (r != GAIN_DONE && r != GAIN_MEASURE_AGAIN) break;
    if (r == GAIN_DONE && std::fabs(sel / fnd - 1.0f) < 0.001f) break;
  }
  return stretch * pow(p.hv / 650.0, 8.127) * p.gain;
}

TEST(Gain, RealSpectraStretchedAreCorrectedBack) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const struct {
    int index; // in real_spectra()
    int type;
    std::vector<double> stretches;
  } uses[] = {
      {1, 10, {1.03, 0.96}},
      {2, 10, {1.03, 0.96}},
      {3, 10, {1.03, 0.96}},
      // Digital gain only within 5 %: larger shifts go through the voltage first.
      {2, 11, {1.06, 0.94}},
  };
  for (const auto& u : uses) {
    const real_spectrum_t& rs = real_spectra()[(size_t)u.index];
    double reference = stabilise(rs, 1.0, u.type); // where the steps settle unstretched
    EXPECT_NEAR(reference, 1.0, 0.01) << rs.file;
    for (double stretch : u.stretches) {
      double total = stabilise(rs, stretch, u.type);
      EXPECT_NEAR(total / reference, 1.0, 0.005) << rs.file << " stretch " << stretch;
    }
  }
}

} // namespace
