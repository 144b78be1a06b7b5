// Activity calculation: least squares, regions, compression, gain scan,
// limits, the unknown-nuclide check and the statistics of the results.
#include "assay_fixture.h"
#include "log_capture.h"
#include "math/lsq.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Fits a straight line through six points and checks it against the closed-form normal equations.
// S holds the design matrix one column after another: the first n entries are the constant term
// and the next n are the x values. W holds the weights and C the observations.
TEST(Lsq, LeastSquaresLineWithUncertainties) {
  // y = 2 + 3x with residuals; weights 1. Known: x = (X'X)^-1 X'y,
  // var = q (X'X)^-1 with q = residual sum / (n - 2).
  const int n = 6;
  // The arrays are sized by the constant n, so S has 12 entries: two columns of six rows.
  double S[2 * n], W[n], C[n];
  const double resid[n] = {0.5, -0.3, 0.1, -0.4, 0.2, -0.1};
  for (int k = 0; k < n; ++k) {
    S[k] = 1.0;
    S[n + k] = k;
    W[k] = 1.0;
    C[k] = 2.0 + 3.0 * k + resid[k];
  }
  double AZ[2], SH[4], MH[2], q;
  ASSERT_EQ(lst_sqr(2, n, S, W, C, AZ, SH, MH, nullptr, &q), 0);
  // These are the sums over x = 0..5: sx = 15, sxx = 0+1+4+9+16+25 = 55, and det = 6*55 - 15*15 =
  // 105, the determinant of X'X.
  double sx = 15, sxx = 55, det = n * sxx - sx * sx;
  double sy = 0, sxy = 0;
  for (int k = 0; k < n; ++k) {
    sy += C[k];
    sxy += k * C[k];
  }
  // The closed-form slope and intercept for unit weights are the reference that AZ[1] and AZ[0]
  // must match.
  double b = (n * sxy - sx * sy) / det, a = (sy - b * sx) / n;
  EXPECT_NEAR(AZ[0], a, 1e-12);
  EXPECT_NEAR(AZ[1], b, 1e-12);
  double rss = 0;
  for (int k = 0; k < n; ++k) rss += pow(C[k] - a - b * k, 2);
  EXPECT_NEAR(q, rss / (n - 2), 1e-12);
  // MH holds the coefficient standard deviations, the square roots of the diagonal of q (X'X)^-1.
  // Inverting [[6, 15], [15, 55]] puts sxx/det = 55/105 on the intercept and n/det = 6/105 on the
  // slope.
  EXPECT_NEAR(MH[0], sqrt(q * sxx / det), 1e-12);
  EXPECT_NEAR(MH[1], sqrt(q * n / det), 1e-12);

  // Two identical unknowns: singular.
  for (int k = 0; k < n; ++k) S[n + k] = 1.0;
  // Both columns are now all ones, so X'X = [[6, 6], [6, 6]] has determinant 0 and the fit must
  // report -1.
  EXPECT_EQ(lst_sqr(2, n, S, W, C, AZ, SH, MH, nullptr, &q), -1);
}

TEST(Lsq, RegionsJoinOnlyWhenSharingAChannel) {
  // Sorted by start, the regions are 10..20, 15..30, 28..35, 50..60 and 61..70. The first three
  // overlap in a chain and become 10..35. 50..60 and 61..70 touch but share no channel, so they
  // stay separate, which gives 3 regions.
  rois_t src = {5, {{50, 60}, {10, 20}, {61, 70}, {15, 30}, {28, 35}}};
  rois_t dst;
  ASSERT_EQ(roi_join_sort(&src, &dst), 0);
  ASSERT_EQ(dst.num, 3);
  EXPECT_EQ(dst.rois[0].from, 10);
  EXPECT_EQ(dst.rois[0].to, 35);
  EXPECT_EQ(dst.rois[1].from, 50); // adjacent to 61..70, not merged
  EXPECT_EQ(dst.rois[1].to, 60);
  EXPECT_EQ(dst.rois[2].from, 61);
  // A region count of 11 is refused with -1.
  rois_t bad = {11, {}};
  EXPECT_EQ(roi_join_sort(&bad, &dst), -1);
}

// The table's values fit a simple rule. The duo map is ch / 2 throughout, so 1023 -> 511. The tri
// map keeps channels below 36, then steps by 2, 4 and 8. For example, 1023 -> 223 + (1023 - 552) /
// 8 = 281.
TEST(Lsq, ChannelCompression) {
  const struct {
    int ch, tri, duo;
  } cases[] = {{0, 0, 0}, {35, 35, 17}, {36, 36, 18}, {37, 36, 18}, {267, 151, 133},
               {268, 152, 134}, {551, 222, 275}, {552, 223, 276}, {1023, 281, 511}};
  for (const auto& c : cases) {
    EXPECT_EQ(reduce_ch_tri(c.ch), c.tri) << c.ch;
    EXPECT_EQ(reduce_ch_duo(c.ch), c.duo) << c.ch;
  }
  // Each compressed channel holds exactly the inputs mapped onto it.
  std::vector<double> in(1024), tri(1024), duo(1024);
  // Every input is non-zero and different, so a channel that is dropped or counted twice changes
  // some sum.
  for (int i = 0; i < 1024; ++i) in[(size_t)i] = i + 1;
  reduce_spc_tri(in.data(), tri.data());
  reduce_spc_duo(in.data(), duo.data());
  std::vector<double> tri_sum(1024, 0.0), duo_sum(1024, 0.0);
  for (int i = 0; i < 1024; ++i) {
    // The expected spectra are built by pushing each input through the same channel maps. Channels
    // that no input maps to stay 0, so the reduced spectra must also leave their unused tails at
    // zero.
    tri_sum[(size_t)reduce_ch_tri(i)] += in[(size_t)i];
    duo_sum[(size_t)reduce_ch_duo(i)] += in[(size_t)i];
  }
  for (int i = 0; i < 1024; ++i) {
    EXPECT_EQ(tri[(size_t)i], tri_sum[(size_t)i]) << i;
    EXPECT_EQ(duo[(size_t)i], duo_sum[(size_t)i]) << i;
  }
  // A region inside 552..1023 shrinks by 8.
  EXPECT_EQ(reduce_ch_tri(1015) - reduce_ch_tri(600), (1015 - 552) / 8 - (600 - 552) / 8);
}

TEST(Lsq, GainRescaleIsIdentityAtOneAndMarksChannelsWithoutData) {
  std::vector<double> in(512), out(512);
  for (int i = 0; i < 512; ++i) in[(size_t)i] = 100 + i;
  int first, end;
  // At gain 1 only the first and last channels fall outside the data range [first, end).
  lsq_gain(in.data(), 512, 1.0, out.data(), &first, &end);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(end, 511);
  for (int i = first; i < end; ++i) EXPECT_DOUBLE_EQ(out[(size_t)i], in[(size_t)i]);
  // Channels before first hold the marker 1.0, and channels from end on hold 100000.0. They are
  // not interpolated counts.
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[511], 100000.0);
  // A lower gain reaches past the end sooner: more channels without data.
  lsq_gain(in.data(), 512, 0.95, out.data(), &first, &end);
  EXPECT_LT(end, 490);
  for (int i = end; i < 512; ++i) EXPECT_EQ(out[(size_t)i], 100000.0);
}

// The sample is etalon 0's own calibration spectrum with weight 1 and the same times. The fit must
// therefore give back etalon 0's activity within 0.5 % and a gain correction near 1.
TEST(Lsq, SampleEqualToEtalonGivesEtalonActivity) {
  auto a = make_assay(1);
  a->sample.weight = 1.0f;
  a->sample.live_time = a->sample.clock_time = a->etalons.etalons[0].calib_live_time;
  memcpy(a->sample.spec, a->etalons.etalons[0].calib_spec, sizeof a->sample.spec);
  // The last argument selects the compression mode (0, 1 or 2, as the compression loop further
  // down passes).
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
  EXPECT_NEAR(a->sample.activity[0], kEtalonActivity[0], 0.005 * kEtalonActivity[0]);
  EXPECT_NEAR(a->sample.gain_correction, 1.0f, 0.003f);
  EXPECT_EQ(a->sample.below_det[0], 0);
  EXPECT_EQ(a->sample.unknown_nuclide, 0);
  EXPECT_TRUE(std::isfinite(a->sample.q_of_fit));
}

// The inputs that would divide by zero or fit nothing: each gives -1 and
// leaves the caller's sample as it was.
TEST(Lsq, InvalidInputsFailWithoutTouchingSample) {
  const struct {
    const char* name;
    void (*spoil)(assay_t*);
  } cases[] = {
      {"region from > to", [](assay_t* a) { a->etalons.etalons[0].rois.rois[0] = {300, 200}; }},
      {"region past the end", [](assay_t* a) { a->etalons.etalons[1].rois.rois[0] = {1000, 1024}; }},
      {"negative region", [](assay_t* a) { a->etalons.etalons[1].rois.rois[0] = {-5, 20}; }},
      {"sample live time 0", [](assay_t* a) { a->sample.live_time = 0; }},
      {"background live time 0", [](assay_t* a) { a->bg.live_time = 0; }},
      {"etalon live time 0", [](assay_t* a) { a->etalons.etalons[2].calib_live_time = 0; }},
      {"etalon background time 0", [](assay_t* a) { a->etalons.etalons[2].bg_live_time = 0; }},
      {"sample weight 0", [](assay_t* a) { a->sample.weight = 0.0f; }},
      {"sample weight NaN", [](assay_t* a) { a->sample.weight = NAN; }},
      {"etalon weight negative", [](assay_t* a) { a->etalons.etalons[1].weight = -1.0f; }},
      {"etalon activity 0", [](assay_t* a) { a->etalons.etalons[0].activity[0] = 0.0f; }},
      {"etalon activity infinite", [](assay_t* a) { a->etalons.etalons[0].activity[1] = INFINITY; }},
      {"two identical etalons", [](assay_t* a) {
         // After the copy, etalons 0 and 1 agree in spectrum and activities. This makes the normal
         // matrix singular, as in the two-equal-columns case of the first test.
         a->etalons.etalons[0].activity[1] = 300.0f;
         a->etalons.etalons[1] = a->etalons.etalons[0];
       }},
      {"no components", [](assay_t* a) { a->etalons.num = 0; }},
      {"no regions", [](assay_t* a) { for (int j = 0; j < 3; ++j) a->etalons.etalons[j].rois.num = 0; }},
      {"nothing fits", [](assay_t* a) { for (int k = 0; k < 1024; ++k) a->sample.spec[k] = k % 2 ? 100000000 : 0; }},
  };
  for (const auto& c : cases) {
    auto a = make_assay();
    // Each case starts from a fresh, valid assay, so only the one spoiled input differs.
    make_sample(a.get(), {100, 100, 100}, 30, 0);
    c.spoil(a.get());
    // These marker values would be overwritten if the failing call wrote any part of its result
    // before bailing out.
    a->sample.activity[0] = 123.0f; // an earlier result that must survive
    a->sample.unknown_nuclide = 7;
    sample_t before = a->sample;
    // Flags 1, 1, 1 switch on the refit, limit and summary steps, so each failure must be caught
    // even with every optional step active.
    EXPECT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 1, 1, 1, 2), -1)
        << c.name;
    EXPECT_EQ(memcmp(&before, &a->sample, sizeof before), 0) << c.name;
  }
}

TEST(Lsq, RegionReachingLastChannelIsFittedWithCompression) {
  auto a = make_assay();
  make_sample(a.get(), {100, 100, 100}, 30, 0);
  // This region reaches channel 1023, the very last one. Under each compression it must still map
  // inside the reduced spectrum and fit within 10 %.
  a->etalons.etalons[2].rois.rois[1] = {830, 1023};
  for (int reduction : {0, 1, 2}) {
    ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, reduction), 0)
        << reduction;
    EXPECT_NEAR(a->sample.activity[2], 100.0f, 10.0f) << reduction;
  }
}

TEST(Lsq, MixtureRecoveredWithinReportedUncertainty) {
  // Over many independent samples, about 68 % of the results must lie within
  // one reported standard deviation of the truth, and the mean error must be
  // small against it: the uncertainties are honest. (The weights come from
  // the sample's own counts, which pulls results low when channels hold few
  // counts; a long measurement keeps that bias small.)
  const std::vector<double> truth = {120, 60, 40};
  auto a = make_assay();
  int within = 0, total = 0;
  double pull_sum = 0.0;
  // 100 seeds times 3 components give 300 pulls. For Gaussian errors about 68 % lie within one
  // sigma, so the window 0.58..0.78 allows for sampling scatter.
  for (unsigned seed = 1; seed <= 100; ++seed) {
    make_sample(a.get(), truth, 200, seed);
    ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0)
        << seed;
    for (int c = 0; c < 3; ++c) {
      ASSERT_GT(a->sample.act_sd[c], 0.0f);
      double pull = (a->sample.activity[c] - truth[(size_t)c]) / a->sample.act_sd[c];
      within += std::fabs(pull) <= 1.0;
      pull_sum += pull;
      ++total;
    }
    EXPECT_EQ(a->sample.unknown_nuclide, 0) << seed;
  }
  double fraction = (double)within / total;
  EXPECT_GT(fraction, 0.58);
  EXPECT_LT(fraction, 0.78);
  // A mean pull below 0.25 bounds the systematic bias to a quarter of the reported uncertainty.
  EXPECT_LT(std::fabs(pull_sum / total), 0.25);
}

TEST(Lsq, UnknownLineFlaggedAndClearedOnNextCall) {
  auto a = make_assay();
  // The extra last argument, absent from the clean call below, is what puts a line into the
  // spectrum that no etalon accounts for.
  make_sample(a.get(), {120, 60, 40}, 20, 11, 30000.0);
  {
    LogCapture log({"LSQ"});
    ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
    EXPECT_EQ(a->sample.unknown_nuclide, 1);
    EXPECT_TRUE(log.contains("Unknown nuclide!"));
  }
  // The same sample record with a clean measurement: the flag goes away.
  sample_t keep = a->sample;
  make_sample(a.get(), {120, 60, 40}, 20, 12);
  // The flag from the first result is restored into the new sample. This proves that the call
  // itself clears it, rather than make_sample resetting it.
  a->sample.unknown_nuclide = keep.unknown_nuclide;
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
  EXPECT_EQ(a->sample.unknown_nuclide, 0);
}

TEST(Lsq, StrongMixtureBelowEtalonActivityIsNotUnknown) {
  // Plenty of counts, activities a fifth of the etalons': the expected
  // spectrum must scale the etalons' net counts, background included.
  auto a = make_assay();
  make_sample(a.get(), {100, 60, 40}, 600, 5);
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
  EXPECT_EQ(a->sample.unknown_nuclide, 0);
}

TEST(Lsq, BelowDetectionAndAdaptiveRefit) {
  auto a = make_assay();
  // Component 1 is set to 0.5, far below the others, so its fitted value falls under the detection
  // limit.
  make_sample(a.get(), {120, 0.5, 40}, 20, 3);
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
  EXPECT_EQ(a->sample.below_det[1], 1);
  EXPECT_EQ(a->sample.below_det[0], 0);
  float one_pass_k = a->sample.activity[0];

  // With the sixth argument 1, a component found below detection is dropped. Its activity and sd
  // are set to 0 and the rest are refitted.
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 1, 0, 0, 2), 0);
  EXPECT_EQ(a->sample.activity[1], 0.0f);
  EXPECT_EQ(a->sample.act_sd[1], 0.0f);
  EXPECT_EQ(a->sample.below_det[1], 1);
  EXPECT_EQ(a->sample.part_above_limit[1], 0);
  EXPECT_EQ(a->sample.below_det[0], 0);
  EXPECT_NEAR(a->sample.activity[0], one_pass_k, 0.05f * one_pass_k); // refit without U
  EXPECT_NEAR(a->sample.activity[0], 120.0f, 12.0f);
}

TEST(Lsq, LimitsAndSummary) {
  auto a = make_assay();
  make_sample(a.get(), {120, 60, 40}, 20, 4);
  // No component is added to the summary, so the summary stays 0 and stays under summ_limit 1.0.
  for (int j = 0; j < 3; ++j) a->etalons.etalons[j].add_to_summ = 0;
  a->etalons.alarm_limit[0] = 100.0f; // K above
  a->etalons.alarm_limit[1] = 1000.0f;
  {
    LogCapture log({"LSQ"});
    a->sample.summ_limit = 1.0f;
    ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 1, 1, 2), 0);
    // Three messages are expected, one for each of the three components kept out of the summary.
    EXPECT_EQ(log.count("supressed."), 3);
    // Only K exceeds its limit (truth 120 against limit 100), so only the partial flag and
    // part_above_limit[0] are set.
    EXPECT_EQ(a->sample.above_limit, LSQ_ABOVE_PARTIAL);
    EXPECT_EQ(a->sample.part_above_limit[0], 1);
    EXPECT_EQ(a->sample.part_above_limit[1], 0);
    EXPECT_EQ(a->sample.summ_act, 0.0f);
  }
  for (int j = 0; j < 3; ++j) a->etalons.etalons[j].add_to_summ = 1;
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 1, 1, 2), 0);
  // With the components counted, the summary of activity plus one sd also crosses the limit. This
  // adds the summary and normalised flags.
  EXPECT_EQ(a->sample.above_limit, LSQ_ABOVE_PARTIAL | LSQ_ABOVE_SUMMARY | LSQ_ABOVE_NORMALISED);
  EXPECT_NEAR(a->sample.summ_act, a->sample.activity[0] + a->sample.act_sd[0] +
                                      a->sample.activity[1] + a->sample.act_sd[1], 1e-3f);
  // Turning the seventh and eighth arguments off drops the summary flags, while the partial flag
  // from the alarm limits remains.
  ASSERT_EQ(lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 0, 0, 0, 2), 0);
  EXPECT_EQ(a->sample.above_limit, LSQ_ABOVE_PARTIAL); // summary checks switched off
}

TEST(Lsq, ExcessOverReferenceNeedsClearLine) {
  std::vector<int> ref(1024, 0), spec(1024, 0);
  // Both spectra hold 1 count in channels 0..39 and nothing elsewhere.
  for (int i = 0; i < 1024; ++i) ref[(size_t)i] = spec[(size_t)i] = i < 40 ? 1 : 0;
  for (int i = 300; i < 320; ++i) spec[(size_t)i] = 100000; // huge, but the reference sum is 0
  EXPECT_EQ(check_act_over_bg(spec.data(), 1000, ref.data(), 1000, 1024), 0);
  // With every reference channel at 3, a window sum stays small near the start but is no longer 0
  // at 300..319.
  for (int i = 0; i < 1024; ++i) ref[(size_t)i] = 3; // window sums of 40 or less near the start
  std::vector<int> same = ref;
  EXPECT_EQ(check_act_over_bg(same.data(), 1000, ref.data(), 1000, 1024), 0);
  // The 100000-count line now stands over a non-zero reference and is reported as excess.
  EXPECT_EQ(check_act_over_bg(spec.data(), 1000, ref.data(), 1000, 1024), 1);
  // With a reference live time of 0 there is nothing to scale against, and no excess is reported.
  EXPECT_EQ(check_act_over_bg(spec.data(), 1000, ref.data(), 0, 1024), 0); // no reference time
}

TEST(Lsq, EmptySampleGivesFiniteResults) {
  auto a = make_assay();
  make_sample(a.get(), {0, 0, 0}, 20, 0);
  // The spectrum is cleared after make_sample, so even generated background counts are gone and
  // every channel is 0.
  memset(a->sample.spec, 0, sizeof a->sample.spec);
  int r = lsq_calc_activity(&a->sample, &a->etalons, &a->bg, nullptr, 1024, 1, 1, 1, 2);
  ASSERT_EQ(r, 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isfinite(a->sample.activity[c]));
    EXPECT_TRUE(std::isfinite(a->sample.act_sd[c]));
    EXPECT_EQ(a->sample.below_det[c], 1);
  }
  EXPECT_TRUE(std::isfinite(a->sample.q_of_fit));
}

} // namespace
