// Gaussian fits, the linear solver and the acceptance tests of a peak.
#include "log_capture.h"
#include "peaks/peak_fit.h"
#include "synth.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Four times ln 2, so exp(-kC * t * t) drops to exactly one half at t = ±0.5, which makes the fwhm
// argument the full width at half maximum.
const double kC = 4.0 * 0.6931471805599453;

// A smoothed-looking spectrum: one exact Gaussian on a linear background.
std::vector<float> gaussian_on_line(int nch, float ampl, float fwhm, float pos, float b0, float b1) {
  std::vector<float> s((size_t)nch);
  for (int i = 0; i < nch; ++i) {
    // With fwhm 14 and pos 300.3, channels 293.3 and 307.3 give t = ±0.5 and so hold half the
    // amplitude above the background.
    double t = (i - pos) / fwhm;
    // The background is linear in the channel index, so b1 is a slope per channel, not per unit of
    // t.
    s[(size_t)i] = (float)(ampl * exp(-kC * t * t) + b0 + b1 * i);
  }
  return s;
}

PK_peak_t start(float ampl, float fwhm, float pos, float b0, float b1, int left, int right) {
  PK_peak_t p;
  // Zeroing the whole record first leaves qfit, area, roi, bg and all other fields at zero unless
  // a test sets them.
  memset(&p, 0, sizeof p);
  p.ampl = ampl;
  p.fwhm = fwhm;
  p.pos = pos;
  p.bg_a0 = b0;
  p.bg_a1 = b1;
  p.left = left;
  p.right = right;
  return p;
}

TEST(PeakFit, MatinvSolvesAndRejectsSingularSystems) {
  float s[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  // Rows {2,1,0}, {1,3,1}, {0,1,4} times {1,1,1} give {3,5,5}. The solution comes back in e
  // itself, overwriting the right-hand side.
  float e[3] = {3, 5, 5}; // x = {1, 1, 1}
  ASSERT_EQ(PK_matinv(s, e, 3), 0);
  for (float x : e) EXPECT_NEAR(x, 1.0f, 1e-6f);

  float zero[25] = {};
  float ez[5] = {1, 1, 1, 1, 1};
  // An all-zero matrix is reported as singular with -2, a code distinct from the -1 for a bad
  // order.
  EXPECT_EQ(PK_matinv(zero, ez, 5), -2);

  float nan_m[4] = {NAN, 1, 1, NAN};
  float en[2] = {1, 1};
  // Only a non-zero result is required for NaN input; which error code it takes is left open.
  EXPECT_NE(PK_matinv(nan_m, en, 2), 0);

  float m[4] = {1, 0, 0, 1}, r[2] = {1, 1};
  // Orders 0 and 11 are both refused with -1 before any arithmetic, so the accepted order lies
  // strictly between them.
  EXPECT_EQ(PK_matinv(m, r, 0), -1);
  EXPECT_EQ(PK_matinv(m, r, 11), -1);
}

TEST(PeakFit, GaussRecoversPeakFromRoughStart) {
  std::vector<float> s = gaussian_on_line(1024, 200.0f, 14.0f, 300.3f, 50.0f, -0.02f);
  // Starts as rough as the estimate of the search gives them.
  const struct {
    float ampl, fwhm, pos;
  } starts[] = {{200, 14, 300}, {150, 10, 297}, {260, 18, 304}, {180, 20, 302}, {120, 9, 299}};
  for (const auto& st : starts) {
    // Every start uses a flat background of 40 and the region 280..321, about 1.5 FWHM each side
    // of the line.
    PK_peak_t p = start(st.ampl, st.fwhm, st.pos, 40.0f, 0.0f, 280, 321);
    ASSERT_EQ(PK_gauss(s.data(), 1024, &p), 0) << "start pos " << st.pos << " fwhm " << st.fwhm;
    EXPECT_NEAR(p.pos, 300.3f, 0.02f);
    EXPECT_NEAR(p.fwhm, 14.0f, 0.05f);
    EXPECT_NEAR(p.ampl, 200.0f, 0.5f);
    // The true background at channel 300 is 50 - 0.02 * 300 = 44, so the fitted line must match
    // the sloped background there.
    EXPECT_NEAR(p.bg_a0 + p.bg_a1 * 300.0f, 50.0f - 6.0f, 0.5f);
    EXPECT_LT(p.qfit, 0.05f);
    EXPECT_TRUE(std::isfinite(p.qfit));
  }
}

TEST(PeakFit, GaussRejectsTooNarrowRegionOrNonPositiveWidthLeavingRecordUnchanged) {
  std::vector<float> s = gaussian_on_line(256, 100.0f, 6.0f, 100.0f, 10.0f, 0.0f);
  {
    LogCapture log({"ANAL_PP2"});
    // Four channels is below the minimum region, and the refusal must be logged.
    PK_peak_t p = start(100, 6, 100, 10, 0, 98, 101); // 4 channels
    PK_peak_t before = p;
    EXPECT_EQ(PK_gauss(s.data(), 256, &p), -1);
    // On failure the record must stay byte for byte as it was, so the caller can still use the
    // start values.
    EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    EXPECT_TRUE(log.contains("Peak too narrow for gaussian fitting!"));
  }
  // Zero, negative and NaN widths are each refused before fitting begins.
  for (float w : {0.0f, -6.0f, NAN}) {
    PK_peak_t p = start(100, w, 100, 10, 0, 90, 110);
    PK_peak_t before = p;
    EXPECT_EQ(PK_gauss(s.data(), 256, &p), -1) << "fwhm " << w;
    EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
  }
}

TEST(PeakFit, GaussTreatsZeroAndNegativeChannelsAsOne) {
  std::vector<float> s = gaussian_on_line(256, 40.0f, 8.0f, 128.0f, 0.0f, 0.0f);
  std::vector<float> ones = s, odd = s;
  for (int i : {112, 113, 140, 143}) {
    ones[(size_t)i] = 1.0f;
    // Channels 113 and 143 get -5 and channels 112 and 140 get 0, so both kinds of non-positive
    // value are exercised.
    odd[(size_t)i] = i % 2 ? -5.0f : 0.0f;
  }
  PK_peak_t a = start(40, 8, 128, 0.5f, 0, 110, 146);
  PK_peak_t b = a;
  int ra = PK_gauss(ones.data(), 256, &a);
  int rb = PK_gauss(odd.data(), 256, &b);
  ASSERT_EQ(ra, rb);
  // Exact float equality holds only if every zero or negative channel enters the arithmetic as
  // exactly 1, the same as in ones.
  EXPECT_EQ(a.pos, b.pos);
  EXPECT_EQ(a.fwhm, b.fwhm);
  EXPECT_EQ(a.qfit, b.qfit);
}

TEST(PeakFit, GaussClampsRegionToSpectrum) {
  std::vector<float> s = gaussian_on_line(64, 300.0f, 6.0f, 30.0f, 5.0f, 0.0f);
  // A region of -40..5000 on 64 channels must be clamped to 0..63 instead of reading outside the
  // buffer.
  PK_peak_t p = start(300, 6, 30, 5, 0, -40, 5000);
  ASSERT_EQ(PK_gauss(s.data(), 64, &p), 0);
  EXPECT_GE(p.left, 0);
  EXPECT_LE(p.right, 63);
  EXPECT_NEAR(p.pos, 30.0f, 0.05f);
}

TEST(PeakFit, GaussNeverReportsANonFiniteFit) {
  // Pure noise with absurd starts: whatever the outcome, no NaN comes back as success.
  std::vector<double> flat(512, 3.0);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::vector<float> s = to_float(synth_noisy(flat, seed));
    // The starts grow with the seed. Seed 1 gives width 0.5 at 117 over region 77..157, and seed
    // 20 gives width 10 at 440 over region 400..480, all inside 512 channels.
    PK_peak_t p = start(50.0f * seed, 0.5f * seed, 100.0f + 17.0f * seed, 0, 0, 60 + 17 * (int)seed,
                        140 + 17 * (int)seed);
    // Failure is an acceptable outcome here. Only a reported success must carry finite values and
    // a positive width.
    if (PK_gauss(s.data(), 512, &p) == 0) {
      EXPECT_TRUE(std::isfinite(p.pos) && std::isfinite(p.fwhm) && std::isfinite(p.ampl) &&
                  std::isfinite(p.qfit));
      EXPECT_GT(p.fwhm, 0.0f);
    }
  }
}

// The lines are 16 channels apart with FWHM 12 each, so their halves overlap and a single-Gaussian
// fit would merge them.
TEST(PeakFit, Gauss2SeparatesOverlappingPeaks) {
  std::vector<float> s = gaussian_on_line(512, 150.0f, 12.0f, 250.0f, 20.0f, 0.0f);
  std::vector<float> second = gaussian_on_line(512, 90.0f, 12.0f, 266.0f, 0.0f, 0.0f);
  for (size_t i = 0; i < s.size(); ++i) s[i] += second[i];
  PK_peak_t p1, p2;
  memset(&p1, 0, sizeof p1);
  memset(&p2, 0, sizeof p2);
  float fit = -1.0f;
  // Start positions 251 and 264 and width 13 are each slightly off the true 250, 266 and 12.
  ASSERT_EQ(PK_gauss2(s.data(), 512, 0, 251.0f, 264.0f, 240.0f, 13.0f, 20.0f, 0.0f, &p1, &p2, &fit),
            0);
  EXPECT_NEAR(p1.pos, 250.0f, 0.1f);
  EXPECT_NEAR(p2.pos, 266.0f, 0.1f);
  EXPECT_NEAR(p1.ampl, 150.0f, 1.0f);
  EXPECT_NEAR(p2.ampl, 90.0f, 1.0f);
  EXPECT_NEAR(p1.fwhm, 12.0f, 0.05f);
  EXPECT_GE(fit, 0.0f);
  EXPECT_LT(fit, 0.05f);
  // After the fit each region edge is the position minus or plus one FWHM, truncated to int. Here
  // that gives about 250 - 12 = 238 for p1.left.
  EXPECT_EQ(p1.left, (int)(p1.pos - p1.fwhm));
  EXPECT_EQ(p2.right, (int)(p2.pos + p2.fwhm));
}

TEST(PeakFit, Gauss2RejectsBadStartValues) {
  std::vector<float> s = gaussian_on_line(128, 50.0f, 8.0f, 60.0f, 0.0f, 0.0f);
  PK_peak_t p1, p2;
  const struct {
    float pp1, pp2, fwhm;
  } bad[] = {
      {60, 70, 0},      // no width
      {60, 70, -4},     // negative width
      {-3, 70, 8},      // start outside the spectrum
      {60, 500, 8},     // start outside the spectrum
      {127.5f, 60, 8},  // channel 127 holds 0: no share for the first peak
  };
  // Every bad start returns -3; the separate -1 result below is kept for a region that is too
  // short.
  for (const auto& b : bad)
    EXPECT_EQ(PK_gauss2(s.data(), 128, 0, b.pp1, b.pp2, 100, b.fwhm, 0, 0, &p1, &p2, nullptr), -3)
        << b.pp1 << " " << b.pp2 << " " << b.fwhm;
  // Fewer than 16 channels in the region.
  EXPECT_EQ(PK_gauss2(s.data(), 128, 0, 60, 62, 100, 4, 0, 0, &p1, &p2, nullptr), -1);
}

TEST(PeakFit, FittedPeakMustStandAboveTheChord) {
  std::vector<float> s = gaussian_on_line(256, 100.0f, 10.0f, 128.0f, 20.0f, 0.0f);
  // The arguments are region 110..146, position 128, amplitude 100, width 10, then the background
  // offset and slope. The exact data pass with 1.
  EXPECT_EQ(test_fitted_peak(s.data(), 256, 110, 146, 128, 100, 10, 20, 0), 1);
  {
    // The fitted curve lies entirely below the chord: Sum1 = 0.
    LogCapture log({"ANAL_PP2"});
    EXPECT_EQ(test_fitted_peak(s.data(), 256, 110, 146, 128, 100, 10, -200, 0), 0);
    EXPECT_TRUE(log.contains("Sum1/Sum2 ratio out of limit!"));
  }
  EXPECT_EQ(test_fitted_peak(s.data(), 256, 140, 140, 128, 100, 10, 20, 0), 0); // empty region
  EXPECT_EQ(test_fitted_peak(s.data(), 256, 300, 400, 128, 100, 10, 20, 0), 0); // both past the end
  EXPECT_EQ(test_fitted_peak(s.data(), 256, 110, 146, 128, 100, 0, 20, 0), 0);  // no width
}

TEST(PeakFit, AreaSumsRegionAndClampsIt) {
  std::vector<float> s(100, 10.0f);
  for (int i = 40; i <= 44; ++i) s[(size_t)i] = 30.0f;
  PK_peak_t p = start(20, 3, 42, 10, 0, 38, 46);
  peak_area(s.data(), 100, &p);
  // The region 38..46 holds 9 channels of base 10, and channels 40..44 add 20 each, so roi is 190.
  // The flat background of 10 gives bg = 90 and area = roi - bg = 100.
  EXPECT_EQ(p.roi, 9 * 10 + 5 * 20);
  EXPECT_EQ(p.bg, 90);
  EXPECT_EQ(p.area, 100);

  // Clamped to channels 0..3, both roi and bg are 4 * 10 = 40. The area of 0 is raised to the
  // floor of 1.
  PK_peak_t edge = start(20, 3, 2, 10, 0, -10, 3); // clamped to 0..3
  peak_area(s.data(), 100, &edge);
  EXPECT_EQ(edge.roi, 40);
  EXPECT_EQ(edge.area, 1); // never below 1

  // A background of 50 over the five channels 48..52 gives bg 250 against roi 50. The negative
  // area is again floored at 1.
  PK_peak_t below = start(20, 3, 50, 50, 0, 48, 52); // background above the data
  peak_area(s.data(), 100, &below);
  EXPECT_EQ(below.area, 1);
  EXPECT_EQ(below.bg, 250);
}

TEST(PeakFit, RelativeFwhm) {
  PK_peak_t p = start(1, 18.0f, 220.0f, 0, 0, 0, 0);
  peak_rel_fwhm(&p);
  // 18 * 100 / 220 is about 8.18, the width as a percentage of the position.
  EXPECT_NEAR(p.rel_fwhm, 18.0f * 100.0f / 220.0f, 1e-4f);
  p.pos = 0.0f;
  peak_rel_fwhm(&p);
  // A zero position yields 0 instead of a division by zero.
  EXPECT_EQ(p.rel_fwhm, 0.0f);
}

// A well-formed peak that passes every test, to be spoiled one way per case.
PK_peak_t acceptable(float pos) {
  // The region is pos ± 20 with width 20, and area equals roi - bg (2400 - 400), so the record is
  // self-consistent.
  PK_peak_t p = start(50.0f, 20.0f, pos, 10.0f, 0.0f, (int)pos - 20, (int)pos + 20);
  p.qfit = 1.0f;
  p.area = 2000;
  p.roi = 2400;
  p.bg = 400;
  return p;
}

TEST(PeakFit, CheckParamsAppliesLimitsInOrder) {
  struct {
    const char* name;
    PK_peak_t peak;
    int nch;
    int expected;
    const char* reason;
  } cases[] = {
      {"acceptable", acceptable(300), 1024, 0, nullptr},
      {"half way needs 5", [] { auto p = acceptable(512); p.ampl = 4.9f; return p; }(), 1024, -1,
       "Peak amplitude too small"},
      {"half way with 5", [] { auto p = acceptable(512); p.ampl = 5.0f; return p; }(), 1024, 0,
       nullptr},
      {"0.9 needs 1.6", [] { auto p = acceptable(921.6f); p.ampl = 1.5f; return p; }(), 1024, -1,
       "Peak amplitude too small"},
      {"0.9 with 1.6", [] { auto p = acceptable(921.6f); p.ampl = 1.6f; return p; }(), 1024, 0,
       nullptr},
      {"qfit 25 at 100", [] { auto p = acceptable(100); p.qfit = 25; return p; }(), 1024, -1,
       "Quality of fit too bad"},
      {"qfit 25 at 60", [] { auto p = acceptable(60); p.qfit = 25; return p; }(), 1024, 0, nullptr},
      {"cut at the maximum below 800",
       [] { auto p = acceptable(700); p.right = 701; return p; }(), 1024, -1,
       "Peak right/max ration not in range!"},
      {"cut at the maximum from 800",
       [] { auto p = acceptable(800); p.right = 801; return p; }(), 1024, 0, nullptr},
      {"left cut", [] { auto p = acceptable(300); p.left = 298; return p; }(), 1024, -1,
       "Peak left/max ration not in range!"},
      {"small area", [] { auto p = acceptable(300); p.area = 100; return p; }(), 1024, -1,
       "Peak area too small"},
      {"position outside region",
       [] { auto p = acceptable(300); p.left = 299; p.right = 400; p.fwhm = 1.0f; return p; }(),
       1024, -1, "Peak pos ratio not in range"},
      {"empty region", [] { auto p = acceptable(300); p.left = p.right = 250; p.fwhm = 5; return p; }(),
       1024, -1, "Peak pos ratio not in range"},
      {"no width", [] { auto p = acceptable(300); p.fwhm = 0.0f; return p; }(), 1024, -1,
       "not valid"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's messages from satisfying the next case's
    // check.
    LogCapture log({"ANAL_PP2"});
    EXPECT_EQ(peak_check_params(&c.peak, c.nch), c.expected) << c.name;
    // Only rejected cases name a reason, so accepted cases check nothing but the return value.
    if (c.reason) {
      EXPECT_TRUE(log.contains(c.reason)) << c.name;
    }
  }
}

} // namespace
