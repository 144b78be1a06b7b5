// Dose rate from the spectrum and the accumulated dose.
#include "math/dose.h"

#include <atomic>
#include <cmath>

namespace {

// The four values are kept on the gray scale and are converted only when they are read.
struct dose_t {
  std::atomic<float> acc_dose;
  std::atomic<float> dose_rate;
  std::atomic<float> dose_rate_nai;
  std::atomic<float> dose_rate_gm;
};

dose_t dose;

// Converting from gray multiplies by these factors and converting to gray divides by them: 100
// nGy/h is 10 in roentgen units.
constexpr float SV_PER_GY = 1.142f;
constexpr float R_PER_GY = 0.1f;

} // namespace

void dose_init() {
  dose.acc_dose = 0;
  dose.dose_rate = 0;
  dose.dose_rate_nai = 0;
  dose.dose_rate_gm = 0;
}

void dose_acc_clear() { dose.acc_dose = 0; }

float dose_summ_spect(const int* spec) {
  double sum = 0;
  // Channels 2i and 2i+1 share weight i, so the 512 weights cover the 1024 channels.
  for (int i = 0; i < DOSE_EFFI_SIZE; ++i) sum += ((double)spec[2 * i] + spec[2 * i + 1]) * effi_nai_3x3[i];
  return (float)sum;
}

void dose_calc(float nai_summ, float nai_dr_calib, float nai_live_time, float nai_clock_time, int gm_total,
               float gm_dr_calib, float gm_dead_time, float nai2gm_dt_switch) {
  // Without a measuring time there is no rate (and no dead-time fraction).
  if (!(nai_live_time > 0) || !(nai_clock_time > 0)) return;
  float nai = nai_dr_calib * nai_summ / nai_live_time;
  float gm = 0;
  // The GM rate is unusable when gm_total is DOSE_NO_GM or when the dead time reaches 1, since
  // that would divide by zero or a negative.
  bool have_gm = gm_total >= 0 && gm_dead_time < 1.0f;
  if (have_gm) gm = gm_dr_calib * (float)gm_total / (1.0f - gm_dead_time);
  // Dead fraction of the scintillator: a live time of 0.7 s in a clock time of 1.0 s gives 0.3.
  // With a switch point of 0.25 the GM rate is then used.
  float dead = 1.0f - nai_live_time / nai_clock_time;
  float rate = (!have_gm || dead < nai2gm_dt_switch) ? nai : gm;
  // A non-finite rate leaves every stored value, the dose included, as it was.
  if (!std::isfinite(rate)) return;
  dose.dose_rate_nai = nai;
  dose.dose_rate_gm = gm;
  dose.dose_rate = rate;
  // One second of an hourly rate: 3600 nGy/h adds 1 nGy.
  dose.acc_dose = dose.acc_dose + rate / 3600.0f;
}

float dose_conv_from_gy(float value, int units) {
  switch (units) {
  case DOSE_UNITS_GY:
    return value;
  case DOSE_UNITS_SV:
    return value * SV_PER_GY;
  case DOSE_UNITS_R:
    return value * R_PER_GY;
  default:
    return 0.0f;
  }
}

float dose_conv_to_gy(float value, int units) {
  switch (units) {
  case DOSE_UNITS_GY:
    return value;
  case DOSE_UNITS_SV:
    return value / SV_PER_GY;
  case DOSE_UNITS_R:
    return value / R_PER_GY;
  default:
    return 0.0f;
  }
}

// Each getter converts at read time, and an unknown unit code yields 0.
float dose_get_dose_rate(int units) { return dose_conv_from_gy(dose.dose_rate, units); }
float dose_get_dose_rate_nai(int units) { return dose_conv_from_gy(dose.dose_rate_nai, units); }
float dose_get_dose_rate_gm(int units) { return dose_conv_from_gy(dose.dose_rate_gm, units); }
float dose_get_acc_dose(int units) { return dose_conv_from_gy(dose.acc_dose, units); }
