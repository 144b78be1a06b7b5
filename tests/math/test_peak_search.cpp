// Peak search: resolution model, filters, first estimates, the peak list and
// the option bits, on synthetic spectra and on real detector spectra.
#include "log_capture.h"
#include "peaks/peak_filter.h"
#include "peaks/peak_fit.h"
#include "math/spec_rebin.h"
#include "peaks/peak_search.h"
#include "real_spectra.h"
#include "synth.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

const float kA3[3] = {0.0f, 3.0f, 0.0f};
const std::vector<std::string> kSearchLevels = {"ANAL_PP", "ANAL_PP2", "ANAL_PP3"};

TEST(PeakSearch, ResolutionModel) {
  const struct {
    float pos, F;
    int nch, flags;
    float expected;
  } cases[] = {
      {220, 8, 1024, 0, (float)(64 * pow(220.0, -0.3754))}, // about 8.4 %
      {110, 8, 512, 0, (float)(64 * pow(220.0, -0.3754))},  // same place on a 1024 scale
      {220, 8, 1024, PK_OPT_CONST_RES, 8.8f},
      {220, 8, 1024, PK_OPT_RES_CURVE2, (float)(1.69 * 64 * pow(220.0, -0.5361))},
      {0.5f, 8, 1024, 0, 0.0f},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(estimate_rel_fwhm(c.pos, c.F, c.nch, c.flags), c.expected, 1e-3f) << c.pos;
  EXPECT_NEAR(estimate_rel_fwhm(220, 8, 1024, 0), 8.45f, 0.01f); // "about 8.4 %"
}

TEST(PeakSearch, GaussFilterKernelsAndUntouchedChannels) {
  std::vector<float> s(1024, 0.0f);
  s[500] = 1000.0f; // kernel 9 region
  s[100] = 1000.0f; // nch/12 < 100 <= nch/8: kernel 7
  s[30] = 1000.0f;  // 20 < 30 <= nch/20 = 51: kernel 3
  s[10] = 1000.0f;  // unchanged
  for (int i = 1020; i < 1024; ++i) s[(size_t)i] = 77.0f + i; // last four never touched
  PK_filter_gauss(s.data(), 1024);
  EXPECT_NEAR(s[500], 299.37f, 1e-3f);
  EXPECT_NEAR(s[504], 3.33f, 1e-3f);
  EXPECT_NEAR(s[496], 3.33f, 1e-3f);
  EXPECT_NEAR(s[100], 399.05f, 1e-3f);
  EXPECT_NEAR(s[103], 4.43f, 1e-3f);
  EXPECT_NEAR(s[30], 978.26f, 1e-2f);
  EXPECT_NEAR(s[31], 10.87f, 1e-3f);
  EXPECT_EQ(s[10], 1000.0f);
  EXPECT_EQ(s[11], 0.0f);
  for (int i = 1020; i < 1024; ++i) EXPECT_EQ(s[(size_t)i], 77.0f + i);
}

TEST(PeakSearch, AverageFilterKeepsFlatSpectrumAndSeesOnlyUnfilteredValues) {
  std::vector<float> flat(1024, 12.5f);
  PK_filter_avg(flat.data(), 1024, 8.0f);
  for (float v : flat) EXPECT_FLOAT_EQ(v, 12.5f);
  // A step: every output is an average of unfiltered inputs, so it stays
  // within the two levels and is monotone.
  std::vector<float> step(1024, 0.0f);
  for (int i = 600; i < 1024; ++i) step[(size_t)i] = 100.0f;
  PK_filter_avg(step.data(), 1024, 25.0f);
  for (int i = 1; i < 1024; ++i) {
    EXPECT_GE(step[(size_t)i], step[(size_t)i - 1]);
    EXPECT_LE(step[(size_t)i], 100.0f);
  }
  EXPECT_GT(step[590], 0.0f); // the window reaches ahead of the step
}

TEST(PeakSearch, NoPeaksInFlatOrEmptySpectraAndTooLongSpectrumRefused) {
  PK_peak_t peaks[25];
  std::vector<int> flat(1024, 40), zeros(1024, 0), big(1025, 40);
  EXPECT_EQ(PK_search_peaks(flat.data(), 1024, 8.0f, peaks, 25, kA3, 0), 0);
  EXPECT_EQ(PK_search_peaks(zeros.data(), 1024, 8.0f, peaks, 25, kA3, 0x1f), 0);
  EXPECT_EQ(PK_search_peaks(big.data(), 1025, 8.0f, peaks, 25, kA3, 0), -1);
  EXPECT_EQ(PK_search_peaks(nullptr, 1024, 8.0f, peaks, 25, kA3, 0), -1);
}

// Cs-137, K-40 and Tl-208 lines with the instrument's resolution.
std::vector<synth_line_t> natural_lines() {
  return {{220.55, 18.6, 30000}, {486.9, 29.3, 12000}, {871.5, 40.4, 4000}};
}
synth_continuum_t falling() { return {.flat = 5.0, .height = 400.0, .decay = 180.0}; }

TEST(PeakSearch, FindsLinesWithPositionWidthAndEnergy) {
  for (unsigned seed : {0u, 1u, 2u}) {
    std::vector<double> e = synth_expected(1024, natural_lines(), falling());
    std::vector<int> s = seed ? synth_noisy(e, seed) : synth_exact(e);
    PK_peak_t peaks[25];
    ASSERT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0), 3) << "seed " << seed;
    const std::vector<synth_line_t> lines = natural_lines();
    for (int i = 0; i < 3; ++i) {
      const synth_line_t& l = lines[(size_t)i];
      EXPECT_NEAR(peaks[i].pos, l.pos, seed ? 0.5 : 0.1) << i;
      EXPECT_NEAR(peaks[i].fwhm, l.fwhm, 0.1 * l.fwhm) << i;
      EXPECT_FLOAT_EQ(peaks[i].energy, 3.0f * peaks[i].pos);
      EXPECT_NEAR(peaks[i].rel_fwhm, peaks[i].fwhm * 100.0f / peaks[i].pos, 1e-3f);
      EXPECT_EQ(peaks[i].dublet, PK_SINGLET);
      EXPECT_GT(peaks[i].area, 0);
      EXPECT_LE(peaks[i].left, peaks[i].pos);
      EXPECT_GE(peaks[i].right, peaks[i].pos);
    }
  }
}

TEST(PeakSearch, ListFullRejectsOneByOne) {
  std::vector<synth_line_t> comb;
  for (int k = 0; k < 30; ++k) comb.push_back({150.0 + 28.0 * k, 12.0, 20000});
  std::vector<int> s = synth_exact(synth_expected(1024, comb, {.flat = 10.0}));
  PK_peak_t peaks[30];
  {
    LogCapture log(kSearchLevels);
    EXPECT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0), 25);
    EXPECT_GE(log.count("Rejected, list full!"), 1);
  }
  EXPECT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 3, kA3, 0), 3);
  EXPECT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 0, kA3, 0), 0);
}

TEST(PeakSearch, CloseNeighboursAreKeptAndRepeatsRejected) {
  // 1.6 FWHM apart: two lines. A tolerance of pos * fwhm / 400 (45 channels
  // here) would have thrown the second away as a repeat of the first.
  std::vector<int> s = synth_exact(synth_expected(
      1024, {{700, 25, 20000}, {740, 25, 15000}}, {.flat = 20, .height = 200, .decay = 250}));
  PK_peak_t peaks[25];
  ASSERT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0), 2);
  EXPECT_NEAR(peaks[0].pos, 700.0f, 1.0f);
  EXPECT_NEAR(peaks[1].pos, 740.0f, 1.5f);

  // The second pass finds the same lines again: listed once only.
  LogCapture log(kSearchLevels);
  std::vector<int> two = synth_exact(synth_expected(
      1024, {{300, 20, 20000}, {700, 20, 15000}}, {.flat = 20, .height = 200, .decay = 250}));
  int n = PK_search_peaks(two.data(), 1024, 8.0f, peaks, 25, kA3, PK_OPT_SECOND_PASS);
  EXPECT_EQ(log.count("Rejected, already in list!"), 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      EXPECT_GE(std::fabs(peaks[i].pos - peaks[j].pos), 0.25f * peaks[j].fwhm);
}

// The weak K-40 line (about 30 channels wide) of a small CsI detector's
// background, stretched as a gain drift does: counting noise splits its top
// into two maxima that the smoothing (about 9 channels) cannot flatten. Both
// belong to the one line.
TEST(PeakSearch, MaximaOfOneSplitTopAreOneLine) {
  const std::vector<int> base = csi_weak_k40_background();
  for (double gain : {1.01, 1.03, 1.04, 1.05}) {
    SCOPED_TRACE(gain);
    std::vector<int> s(1024);
    const float stretched[3] = {0.0f, (float)(3.0 / gain), 0.0f};
    ASSERT_EQ(spec_rebin(base.data(), 1024, kA3, s.data(), 1024, stretched), 0);
    const float k40 = 1460.8f / 3.0f * (float)gain, k40_fwhm = 29.2f * (float)gain;
    auto k40_peak = [&](const PK_peak_t* peaks, int n) {
      for (int i = 0; i < n; ++i)
        if (std::fabs(peaks[i].pos - k40) < 0.25f * k40_fwhm) return i;
      return -1;
    };
    PK_peak_t peaks[25];
    int n;
    {
      LogCapture log(kSearchLevels);
      n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0);
      EXPECT_TRUE(log.contains("belongs to the line on"));
    }
    int k = k40_peak(peaks, n);
    ASSERT_GE(k, 0);
    EXPECT_NEAR(peaks[k].fwhm, k40_fwhm, 0.2f * k40_fwhm);
    EXPECT_EQ(peaks[k].dublet, PK_SINGLET);
    // Each maximum on its own: the region of each ends at the other, the
    // fit comes out far too narrow and the line is rejected.
    n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, PK_OPT_EACH_MAXIMUM);
    EXPECT_LT(k40_peak(peaks, n), 0);
  }
}

TEST(PeakSearch, ResolvedLinesCloserThanTheModelStaySeparate) {
  // 25 channels apart where the model expects lines 31 wide, but 10 wide
  // each: the valley between them is far deeper than noise.
  std::vector<int> s =
      synth_exact(synth_expected(1024, {{480, 10, 3000}, {505, 10, 2500}}, {.flat = 40}));
  PK_peak_t peaks[25];
  ASSERT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0), 2);
  EXPECT_NEAR(peaks[0].pos, 480.0f, 1.0f);
  EXPECT_NEAR(peaks[1].pos, 505.0f, 1.0f);
}

TEST(PeakSearch, AmplitudeFloorFollowsLiveTime) {
  const struct {
    float pos, live_s, floor;
  } cases[] = {
      {200, 0, 10},  {500, 0, 5},     {700, 0, 3},        {900, 0, 1.6f},      {1024, 0, 1},
      {500, 30, 5},  {500, 12, 5},    {500, 120, 2.5f},   {900, 480, 0.4f},    {200, 270, 10.0f / 3},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(peak_min_amplitude(c.pos, 1024, c.live_s), c.floor, 1e-4f)
        << c.pos << " ch, " << c.live_s << " s";
  // The floor decides alone: a peak at half the spectrum with amplitude 4.
  PK_peak_t p;
  memset(&p, 0, sizeof p);
  p.pos = 512;
  p.fwhm = 30;
  p.ampl = 4.0f;
  p.left = 470;
  p.right = 554;
  p.roi = 5000;
  p.bg = 1000;
  p.area = 4000;
  EXPECT_EQ(peak_check_params(&p, 1024), -1);
  EXPECT_EQ(peak_check_params_lt(&p, 1024, 30.0f), -1);
  EXPECT_EQ(peak_check_params_lt(&p, 1024, 120.0f), 0);
}

TEST(PeakSearch, EstimateOfWeakPeakTakesWholeWindow) {
  std::vector<float> w = to_float(synth_exact(synth_expected(1024, {{400, 20, 120}}, {.flat = 2})));
  PK_peak_t p;
  memset(&p, 0, sizeof p);
  ASSERT_EQ(estimate_peak_params(w.data(), 1024, 400.0f, 8.0f, 0, &p), 0);
  float width = estimate_rel_fwhm(400, 8, 1024, 0) / 100.0f * 400.0f;
  EXPECT_EQ(p.left, (int)lround(400 - 1.2 * width) + 1);
  EXPECT_EQ(p.right, (int)lround(400 + 1.2 * width) - 1);
}

TEST(PeakSearch, EstimateStaysInsideRegionWhenHalfMaximumIsNotCrossed) {
  // A hump far wider than the window: its half maximum lies outside. The
  // width must come from the region, not from channel 1.
  std::vector<float> w = to_float(synth_exact(synth_expected(1024, {{500, 300, 200000}})));
  PK_peak_t p;
  memset(&p, 0, sizeof p);
  ASSERT_EQ(estimate_peak_params(w.data(), 1024, 500.0f, 8.0f, 0, &p), 0);
  EXPECT_GT(p.fwhm, 0.0f);
  EXPECT_LE(p.fwhm, (float)(p.right - p.left) + 1.0f);
  EXPECT_EQ(p.pos, 500.0f);
}

TEST(PeakSearch, ClassificationOnlyWithItsOption) {
  std::vector<int> s = synth_exact(synth_expected(1024, natural_lines(), falling()));
  PK_peak_t peaks[25];
  {
    LogCapture log(kSearchLevels);
    ASSERT_EQ(PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0), 3);
    EXPECT_FALSE(log.contains("RelFwhm "));
  }
  // Expecting narrower lines than there are: wide. Expecting wider: narrow.
  ASSERT_EQ(PK_search_peaks(s.data(), 1024, 6.0f, peaks, 25, kA3, PK_OPT_CLASSIFY), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peaks[i].dublet, PK_LARGE_DUBLET) << i;
  int n = PK_search_peaks(s.data(), 1024, 12.0f, peaks, 25, kA3, PK_OPT_CLASSIFY);
  ASSERT_GE(n, 2);
  for (int i = 0; i < n; ++i) EXPECT_EQ(peaks[i].dublet, PK_NARROW_DUBLET) << i;
  // Far wider: none of them fits any band.
  {
    LogCapture log(kSearchLevels);
    EXPECT_EQ(PK_search_peaks(s.data(), 1024, 16.0f, peaks, 25, kA3, PK_OPT_CLASSIFY), 0);
    EXPECT_TRUE(log.contains("is not in range"));
  }
}

TEST(PeakSearch, DecodesOverWidePeakAndKeepsItWhenAsked) {
  std::vector<int> s = synth_exact(
      synth_expected(1024, {{300, 28, 20000}, {330.8, 28, 12000}}, {.flat = 20}));
  PK_peak_t peaks[25];
  int n = PK_search_peaks(s.data(), 1024, 6.0f, peaks, 25, kA3, PK_OPT_CLASSIFY);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(peaks[0].dublet, PK_LARGE_DUBLET);
  float wide_fwhm = peaks[0].fwhm;

  n = PK_search_peaks(s.data(), 1024, 6.0f, peaks, 25, kA3, PK_OPT_CLASSIFY | PK_OPT_DECODE);
  ASSERT_EQ(n, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(peaks[i].dublet, PK_SINGLET);
    EXPECT_LT(peaks[i].fwhm, wide_fwhm);
    EXPECT_NEAR(peaks[i].rel_fwhm, peaks[i].fwhm * 100.0f / peaks[i].pos, 1e-3f);
  }
  n = PK_search_peaks(s.data(), 1024, 6.0f, peaks, 25, kA3,
                      PK_OPT_CLASSIFY | PK_OPT_DECODE | PK_OPT_KEEP_WIDE);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(peaks[2].dublet, PK_LARGE_DUBLET | PK_DECODED_WIDE);
}

TEST(PeakSearch, RealSpectraLinesFoundWithDetectorResolution) {
  SKIP_WITHOUT_REAL_SPECTRA();
  for (const real_spectrum_t& rs : real_spectra()) {
    std::vector<int> s = load_nominal(rs);
    ASSERT_EQ(s.size(), 1024u) << rs.file;
    PK_peak_t peaks[25];
    int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0);
    ASSERT_GT(n, 0) << rs.file;
    for (const real_line_t& l : rs.lines) {
      float fwhm_ch = l.fwhm_kev / 3.0f;
      int best = -1;
      for (int i = 0; i < n; ++i)
        if (best < 0 || std::fabs(peaks[i].energy - l.energy) < std::fabs(peaks[best].energy - l.energy))
          best = i;
      EXPECT_LT(std::fabs(peaks[best].pos - l.energy / 3.0f), fwhm_ch)
          << rs.file << " line " << l.energy << " nearest peak " << peaks[best].pos;
      EXPECT_NEAR(peaks[best].fwhm, fwhm_ch, 0.3f * fwhm_ch)
          << rs.file << " line " << l.energy;
    }
  }
}

// The reference lines of the shared spectra's README, searched as gain
// control searches (options 0, F 8.0, 25 peaks) with each spectrum's live
// time. The DRONES-G Tl-208 2614 keV line (about 4.7 sigma on its core,
// below the 5 sigma of the significance test) is not among them.
TEST(PeakSearch, RealSpectraReferenceLinesWithStabilisationOptions) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const std::vector<std::vector<float>> reference = {
      {661.7f, 1173.2f, 1332.5f, 1460.8f, 2614.5f}, {1460.8f}, {609.3f, 1460.8f, 1764.5f},
      {238.6f, 583.2f, 2614.5f}, {1173.2f, 1332.5f}, {356.0f, 661.7f}};
  auto found = [](const PK_peak_t* peaks, int n, float kev) {
    for (int i = 0; i < n; ++i)
      if (std::fabs(peaks[i].energy - kev) < 0.03f * kev) return true;
    return false;
  };
  for (size_t k = 0; k < reference.size(); ++k) {
    const real_spectrum_t& rs = real_spectra()[k];
    std::vector<int> s = load_nominal(rs);
    ASSERT_EQ(s.size(), 1024u) << rs.file;
    PK_peak_t peaks[25];
    int n = PK_search_peaks_lt(s.data(), 1024, 8.0f, peaks, 25, kA3, 0, rs.live_s);
    for (float kev : reference[k]) EXPECT_TRUE(found(peaks, n, kev)) << rs.file << " " << kev << " keV";
  }
  // The Bi-214 1764 keV line of the 1558 s DRONES-G sum stands clear of its
  // continuum with 4 counts per channel: the fixed floor (5) rejects it.
  const real_spectrum_t& uav = real_spectra()[2];
  std::vector<int> s = load_nominal(uav);
  PK_peak_t peaks[25];
  int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0);
  EXPECT_FALSE(found(peaks, n, 1764.5f));
}

TEST(PeakSearch, RealBackgroundWeakThalliumLineFoundBySecondPass) {
  SKIP_WITHOUT_REAL_SPECTRA();
  const real_spectrum_t& uav = real_spectra()[2];
  std::vector<int> s = load_nominal(uav);
  ASSERT_EQ(s.size(), 1024u);
  PK_peak_t peaks[25];
  int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, PK_OPT_SECOND_PASS);
  float tl_fwhm = fwhm_kev(uav.a3, 841.5f, 28.4f * 841.5f / 474.5f) / 3.0f; // about 6 % scaled
  bool found = false;
  for (int i = 0; i < n; ++i)
    found = found || std::fabs(peaks[i].pos - 2614.5f / 3.0f) < tl_fwhm;
  EXPECT_TRUE(found) << "Tl-208 2614 keV not found in " << uav.file;
}

} // namespace
