// Dose rate from the spectrum, the dose weights and the unit conversion.
#include "math/dose.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(DoseWeights, HitEveryCalibrationAnchorExactlyAndAreMonotoneBetweenThem) {
  struct {
    int i;
    float w;
  } anchors[] = {{4, 0.032355f},   {17, 0.016477f},  {32, 0.037587f},  {64, 0.122889f},  {128, 0.409303f},
                 {256, 0.876851f}, {384, 1.27044f}, {448, 1.467234f}, {509, 1.654803f}};
  for (const auto& a : anchors) EXPECT_EQ(a.w, effi_nai_3x3[a.i]) << "entry " << a.i;
  for (int i : {0, 1, 2, 3, 510, 511}) EXPECT_EQ(0.0f, effi_nai_3x3[i]) << "entry " << i;
  for (int i = 4; i < 17; ++i) EXPECT_GT(effi_nai_3x3[i], effi_nai_3x3[i + 1]) << "falling at " << i;
  for (int i = 17; i < 509; ++i) EXPECT_LT(effi_nai_3x3[i], effi_nai_3x3[i + 1]) << "rising at " << i;
  // Smooth: the slope (up to 0.005 per entry) never jumps between
  // neighbours, not even at the anchors.
  for (int i = 5; i < 509; ++i) {
    float d0 = effi_nai_3x3[i] - effi_nai_3x3[i - 1], d1 = effi_nai_3x3[i + 1] - effi_nai_3x3[i];
    EXPECT_LT(std::fabs(d1 - d0), 0.0005f) << "kink at " << i;
  }
}

TEST(Dose, WeightedSumOfAKnownSpectrum) {
  std::vector<int> spec(1024, 0);
  spec[8] = 3;   // entry 4
  spec[35] = 2;  // entry 17
  spec[1018] = 1; // entry 509
  spec[1023] = 1000; // entry 511 weighs nothing
  EXPECT_FLOAT_EQ(3 * 0.032355f + 2 * 0.016477f + 1.654803f, dose_summ_spect(spec.data()));
  std::vector<int> flat(1024, 1);
  double expected = 0;
  for (float w : effi_nai_3x3) expected += 2.0 * w;
  EXPECT_NEAR(expected, dose_summ_spect(flat.data()), 1e-3);
}

TEST(Dose, UnitConversionForEveryCode) {
  struct {
    int units;
    float from_gy;
  } rows[] = {{DOSE_UNITS_GY, 100.0f}, {DOSE_UNITS_SV, 114.2f}, {DOSE_UNITS_R, 10.0f}, {3, 0.0f}, {-1, 0.0f}};
  for (const auto& r : rows) {
    EXPECT_FLOAT_EQ(r.from_gy, dose_conv_from_gy(100.0f, r.units)) << r.units;
    EXPECT_FLOAT_EQ(r.from_gy == 0 ? 0.0f : 100.0f, dose_conv_to_gy(r.from_gy, r.units)) << r.units;
  }
}

TEST(Dose, RateAndAccumulatedDoseAfterSeconds) {
  dose_init();
  // 2 x 50 nGy/h x 1 s of live time.
  for (int s = 0; s < 36; ++s) dose_calc(50.0f, 2.0f, 1.0f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  EXPECT_FLOAT_EQ(100.0f, dose_get_dose_rate(DOSE_UNITS_GY));
  EXPECT_FLOAT_EQ(100.0f, dose_get_dose_rate_nai(DOSE_UNITS_GY));
  EXPECT_NEAR(1.0f, dose_get_acc_dose(DOSE_UNITS_GY), 1e-5);  // 36 s at 100 per hour
  EXPECT_NEAR(1.142f, dose_get_acc_dose(DOSE_UNITS_SV), 1e-5);
  // Half the live time doubles the rate.
  dose_calc(50.0f, 2.0f, 0.5f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  EXPECT_FLOAT_EQ(200.0f, dose_get_dose_rate(DOSE_UNITS_GY));
  dose_acc_clear();
  EXPECT_EQ(0.0f, dose_get_acc_dose(DOSE_UNITS_GY));
  EXPECT_FLOAT_EQ(200.0f, dose_get_dose_rate(DOSE_UNITS_GY));
}

TEST(Dose, NoMeasuringTimeChangesNothing) {
  dose_init();
  dose_calc(50.0f, 1.0f, 1.0f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  float acc = dose_get_acc_dose(DOSE_UNITS_GY);
  dose_calc(50.0f, 1.0f, 0.0f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  dose_calc(50.0f, 1.0f, 1.0f, 0.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  EXPECT_FLOAT_EQ(50.0f, dose_get_dose_rate(DOSE_UNITS_GY));
  EXPECT_FLOAT_EQ(acc, dose_get_acc_dose(DOSE_UNITS_GY));
}

TEST(Dose, DeadTimeSwitchGoesToTheGmCounterOnlyWhereOneExists) {
  struct {
    float live;   // of one second of clock time
    int gm;       // GM counts, or none
    float expect; // dose rate
  } rows[] = {
      {0.5f, 7, 70.0f},          // dead time 0.5 equals the switch: the GM branch
      {0.6f, 7, 40.0f / 0.6f * 1}, // below it: the scintillator
      {0.1f, DOSE_NO_GM, 400.0f},  // far above it, no GM: still the scintillator
      {0.1f, 7, 70.0f},
  };
  for (const auto& r : rows) {
    dose_init();
    dose_calc(40.0f, 1.0f, r.live, 1.0f, r.gm, 10.0f, 0.0f, 0.5f);
    EXPECT_FLOAT_EQ(r.expect, dose_get_dose_rate(DOSE_UNITS_GY)) << r.live << " " << r.gm;
  }
}

} // namespace
