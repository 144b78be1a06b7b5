// Recognition of the stabilisation reference lines.
#include "log_capture.h"
#include "peaks/peak_search.h"
#include "math/stab.h"
#include "real_spectra.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

const float kA3[3] = {0.0f, 3.0f, 0.0f};

// A fitted peak at the channel of energy kev (nominal calibration) times gain.
PK_peak_t line(float kev, int area = 2000, float gain = 1.0f, int dublet = PK_SINGLET) {
  PK_peak_t p;
  memset(&p, 0, sizeof p);
  p.pos = kev / 3.0f * gain;
  p.energy = 3.0f * p.pos;
  p.area = area;
  p.fwhm = 0.06f * p.pos;
  p.rel_fwhm = 6.0f;
  p.dublet = dublet;
  return p;
}

struct stab_result_t {
  int r;
  float selected, found;
  int pattern;
};

stab_result_t natural(std::vector<PK_peak_t> peaks) {
  stab_result_t s;
  s.r = find_natural_stab(peaks.data(), (int)peaks.size(), kA3, 8.0f, &s.selected, &s.found,
                          &s.pattern, 0);
  return s;
}

TEST(Stab, SingleCesiumLine) {
  stab_result_t s = natural({line(662, 5000, 1.02f)});
  ASSERT_EQ(s.r, 0);
  EXPECT_EQ(s.pattern, 0x088);
  EXPECT_NEAR(s.selected, 220.67f, 0.01f);
  EXPECT_FLOAT_EQ(s.found, 662.0f / 3.0f * 1.02f);
  // More than 5 % off is a gain shift too large to trust one line.
  EXPECT_EQ(natural({line(662, 5000, 1.06f)}).r, -3);
}

TEST(Stab, PatternsAndReferencePairs) {
  struct line_t {
    float kev;
    int area;
  };
  const struct {
    const char* name;
    std::vector<line_t> lines;
    float gain; // every line sits this much above its nominal channel
    int pattern;
    float reference_kev;
  } cases[] = {
      {"U/Th", {{2615, 900}, {1760, 900}, {1120, 900}, {596, 2500}}, 0.97f, 0x027, 2615},
      {"Th", {{2615, 900}, {583, 3000}}, 1.01f, 0x022, 2615},
      {"K/U/Th", {{2615, 900}, {1460, 2000}, {1760, 800}}, 1.0f, 0x036, 2615},
      {"K", {{1460, 3000}}, 1.2f, 0x110, 1460},
      {"K/U", {{1460, 3000}, {596, 2000}, {1120, 800}}, 0.98f, 0x114, 1460},
      {"K/Cs", {{1460, 3000}, {662, 4000}}, 1.0f, 0x098, 662},
      {"Cs/Cs-32", {{662, 4000}, {32, 4000}}, 1.03f, 0x088, 662},
  };
  for (const auto& c : cases) {
    std::vector<PK_peak_t> peaks;
    for (const line_t& l : c.lines) peaks.push_back(line(l.kev, l.area, c.gain));
    stab_result_t s = natural(peaks);
    ASSERT_EQ(s.r, 0) << c.name;
    EXPECT_EQ(s.pattern, c.pattern) << c.name;
    EXPECT_NEAR(s.selected, c.reference_kev / 3.0f, 0.01f) << c.name;
    EXPECT_FLOAT_EQ(s.found, c.reference_kev / 3.0f * c.gain) << c.name;
  }
}

TEST(Stab, UraniumThoriumPatternSkipsUraniumCheck) {
  std::vector<PK_peak_t> peaks = {line(596, 2500), line(2615, 900), line(1120, 900), line(1760, 900)};
  LogCapture log({"ANAL_UTH", "ANAL_U", "ANAL_U2", "ANAL_U3"});
  stab_result_t s = natural(peaks);
  ASSERT_EQ(s.r, 0);
  EXPECT_EQ(s.pattern & 0x027, 0x027);
  EXPECT_NEAR(s.selected, 2615.0f / 3.0f, 0.01f);
  EXPECT_FALSE(log.contains("--- Uranium ---"));
  EXPECT_FALSE(log.contains("Uranium not confirmed."));
}

TEST(Stab, UnexplainedPeakOnlyWhenSignificant) {
  std::vector<PK_peak_t> th = {line(2615, 900), line(583, 3000)};
  {
    std::vector<PK_peak_t> p = th;
    p.push_back(line(1200, 2000)); // no line of Th or K near 1200 keV
    LogCapture log({"ANAL_PP2"});
    stab_result_t s = natural(p);
    EXPECT_EQ(s.r, -2);
    EXPECT_EQ(s.pattern, 0);
    EXPECT_EQ(s.selected, 0.0f);
    EXPECT_TRUE(log.contains("Unidentified peak pp=400.0 (corrected=400.0)"));
  }
  {
    std::vector<PK_peak_t> p = th;
    p.push_back(line(450, 2000)); // corrected below channel 175
    EXPECT_EQ(natural(p).r, 0);
  }
  {
    std::vector<PK_peak_t> p = th;
    p.push_back(line(1200, 200)); // below a fifth of the average area (1367)
    EXPECT_EQ(natural(p).r, 0);
  }
  {
    std::vector<PK_peak_t> p = th;
    p.push_back(line(1200, 2000, 1.0f, PK_LARGE_DUBLET)); // only singlets must be explained
    EXPECT_EQ(natural(p).r, 0);
  }
  {
    std::vector<PK_peak_t> p = th;
    p.push_back(line(1460, 2000)); // K-40 is always explained
    EXPECT_EQ(natural(p).r, 0);
  }
}

TEST(Stab, ManyPeaksAllJudged) {
  // More peaks than one table of corrected positions: the unexplained one is last.
  std::vector<PK_peak_t> p = {line(2615, 900), line(583, 3000)};
  for (int i = 0; i < 22; ++i) p.push_back(line(2615, 900)); // repeats, all explained
  p.push_back(line(1200, 2000));
  EXPECT_EQ(natural(p).r, -2);
}

TEST(Stab, NothingOrEmpty) {
  EXPECT_EQ(natural({}).r, -4);
  EXPECT_EQ(natural({line(1000, 2000), line(2000, 2000)}).r, -3);
  std::vector<PK_peak_t> p = {line(662, 5000)};
  float sel, fnd;
  int pat;
  const float broken[3] = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(find_natural_stab(p.data(), 1, broken, 8.0f, &sel, &fnd, &pat, 0), -3);
}

TEST(Stab, SortDescendingAndStable) {
  std::vector<PK_peak_t> p = {line(300, 1), line(900, 2), line(300, 3), line(600, 4)};
  sort_peaks(p.data(), 4);
  EXPECT_EQ(p[0].area, 2);
  EXPECT_EQ(p[1].area, 4);
  EXPECT_EQ(p[2].area, 1);
  EXPECT_EQ(p[3].area, 3);
}

TEST(Stab, FindCesiumNeedsAreaAboveMinimum) {
  float sel, fnd, fw;
  int pat;
  std::vector<PK_peak_t> p = {line(662, 1000, 1.01f), line(200, 900)};
  {
    LogCapture log({"ANAL"});
    EXPECT_EQ(find_cesium(p.data(), 2, 1024, &sel, &fnd, &fw, &pat, 1000), -3);
    EXPECT_TRUE(log.contains("Cs not found."));
    EXPECT_EQ(pat, 0);
  }
  p[0].area = 1001;
  p[0].rel_fwhm = 7.2f;
  ASSERT_EQ(find_cesium(p.data(), 2, 1024, &sel, &fnd, &fw, &pat, 1000), 0);
  EXPECT_FLOAT_EQ(sel, 220.66f);
  EXPECT_FLOAT_EQ(fnd, p[0].pos);
  EXPECT_FLOAT_EQ(fw, 7.2f);
  EXPECT_EQ(pat, 0x088);
  // A 512-channel spectrum scales the window and the nominal channel.
  PK_peak_t half = line(662, 5000, 0.5f);
  ASSERT_EQ(find_cesium(&half, 1, 512, &sel, &fnd, &fw, &pat, 1000), 0);
  EXPECT_FLOAT_EQ(sel, 110.33f);
}

// The K-40 window (900..2400 keV) of a long background also holds U and Th
// lines. They confirm K-40 when they are weaker than it; a peak no natural
// line explains, or one as large as the candidate, still makes it ambiguous.
TEST(Stab, PotassiumWindowHoldsOtherNaturalLines) {
  struct line_t {
    float kev;
    int area;
  };
  const struct {
    const char* name;
    std::vector<line_t> lines;
    int result, strict_result;
  } cases[] = {
      {"K and U 1760", {{1460, 3000}, {1760, 800}}, 0, -3},
      {"K, U 1120 and 1760", {{1460, 3000}, {1120, 900}, {1760, 700}}, 0, -3},
      {"K and a small stray peak", {{1460, 3000}, {1000, 200}}, 0, -3},
      {"K and an unexplained peak", {{1460, 3000}, {1000, 2000}}, -3, -3},
      {"K not dominating U 1760", {{1460, 1000}, {1760, 900}}, -3, -3},
  };
  for (const auto& c : cases) {
    for (int strict : {0, 1}) {
      std::vector<PK_peak_t> peaks;
      for (const line_t& l : c.lines) peaks.push_back(line(l.kev, l.area, 0.97f));
      stab_result_t r;
      r.r = find_natural_stab(peaks.data(), (int)peaks.size(), kA3, 8.0f, &r.selected, &r.found,
                              &r.pattern, strict ? STAB_OPT_STRICT : 0);
      EXPECT_EQ(r.r, strict ? c.strict_result : c.result) << c.name << (strict ? " strict" : "");
      if (r.r == 0) {
        EXPECT_EQ(r.pattern, 0x110) << c.name;
        EXPECT_FLOAT_EQ(r.found, 1460.0f / 3.0f * 0.97f) << c.name;
      }
    }
  }
}

// The last step explains a peak by any line of the natural series (within
// 3 %), recognised or not; a Cs-137 line or one between the series' lines
// stays unexplained.
TEST(Stab, IdentificationExplainsLinesOfTheNaturalSeries) {
  const struct {
    const char* name;
    float extra_kev;
    int result, strict_result;
  } cases[] = {
      {"U 768 beside Th", 768, 0, -2},
      {"U 2447 beside Th", 2447, 0, -2},
      {"Cs-137 beside Th", 662, -2, -2},
      {"no natural line at 850 keV", 850, -2, -2},
  };
  for (const auto& c : cases) {
    for (int strict : {0, 1}) {
      std::vector<PK_peak_t> peaks = {line(2615, 900, 1.02f), line(583, 3000, 1.02f),
                                      line(c.extra_kev, 2000, 1.02f)};
      stab_result_t r;
      r.r = find_natural_stab(peaks.data(), (int)peaks.size(), kA3, 8.0f, &r.selected, &r.found,
                              &r.pattern, strict ? STAB_OPT_STRICT : 0);
      EXPECT_EQ(r.r, strict ? c.strict_result : c.result) << c.name << (strict ? " strict" : "");
      if (r.r == 0) {
        EXPECT_EQ(r.pattern, 0x022) << c.name;
      }
    }
  }
}

TEST(Stab, FindCesiumPassesOverCo60AndBa133Pairs) {
  float sel, fnd, fw;
  int pat;
  // Co-60 lines larger than the check source's line.
  std::vector<PK_peak_t> p = {line(662, 5000, 1.03f), line(1173, 9000, 1.03f),
                              line(1332, 7000, 1.03f)};
  {
    LogCapture log({"ANAL"});
    ASSERT_EQ(find_cesium(p.data(), 3, 1024, &sel, &fnd, &fw, &pat, 1000), 0);
    EXPECT_FLOAT_EQ(fnd, p[0].pos);
    EXPECT_EQ(pat, 0x088);
    EXPECT_EQ(log.count("of another source (Co-60 or Ba-133) not taken"), 2);
  }
  // Without the Cs-137 line nothing is taken; a lone large peak still is.
  EXPECT_EQ(find_cesium(p.data() + 1, 2, 1024, &sel, &fnd, &fw, &pat, 1000), -3);
  EXPECT_EQ(fnd, 0.0f);
  // Ba-133 356 and 303 keV lines, the larger, in the window once the gain is 2 % up.
  std::vector<PK_peak_t> ba = {line(303, 3000, 1.22f), line(356, 9000, 1.22f),
                               line(662, 4000, 1.22f)};
  ASSERT_EQ(find_cesium(ba.data(), 3, 1024, &sel, &fnd, &fw, &pat, 1000), 0);
  EXPECT_FLOAT_EQ(fnd, ba[2].pos);
  // The 303 keV line lost at the low end: the 356 keV line lies under the
  // Cs-137 line in their energy ratio.
  ASSERT_EQ(find_cesium(ba.data() + 1, 2, 1024, &sel, &fnd, &fw, &pat, 1000), 0);
  EXPECT_FLOAT_EQ(fnd, ba[2].pos);
  std::vector<PK_peak_t> lone = {line(662, 5000, 0.9f), line(1173, 9000, 0.9f)};
  ASSERT_EQ(find_cesium(lone.data(), 2, 1024, &sel, &fnd, &fw, &pat, 1000), 0);
  EXPECT_FLOAT_EQ(fnd, lone[1].pos);
}

TEST(Stab, RealBackgroundSpectraRecognised) {
  SKIP_WITHOUT_REAL_SPECTRA();
  for (const real_spectrum_t& rs : real_spectra()) {
    if (!rs.natural_background) continue;
    std::vector<int> s = load_nominal(rs);
    ASSERT_EQ(s.size(), 1024u);
    PK_peak_t peaks[25];
    int n = PK_search_peaks(s.data(), 1024, 8.0f, peaks, 25, kA3, 0);
    float sel, fnd;
    int pat;
    ASSERT_EQ(find_natural_stab(peaks, n, kA3, 8.0f, &sel, &fnd, &pat, 0), 0) << rs.file;
    EXPECT_NE(pat & (STAB_REF_TH | STAB_REF_U | STAB_REF_K), 0) << rs.file;
    // The README calibrations are good to a few tenths of a percent.
    EXPECT_NEAR(sel / fnd, 1.0f, 0.01f) << rs.file;
  }
}

} // namespace
