// Dose rate from the spectrum and the accumulated dose.
//
// Values are kept on the gray scale; with the dose-rate calibration made in
// nGy/h the rates come out in nGy/h and the dose in nGy. The acquisition
// thread computes them once a second; other threads (status, link commands)
// only read them, and every value is one atomic word.
#pragma once

#define DOSE_EFFI_SIZE 512
#define DOSE_UNITS_GY 0
#define DOSE_UNITS_SV 1
#define DOSE_UNITS_R 2
// gm_total for "no GM counter on this instrument".
#define DOSE_NO_GM -1

// Weight of each pair of adjacent channels of the 1024-channel spectrum.
extern const float effi_nai_3x3[DOSE_EFFI_SIZE];

void dose_init();
void dose_acc_clear();
// Weighted sum of a 1024-channel spectrum.
float dose_summ_spect(const int* spec);
// One second of measurement: the rates and the dose it adds. Times in
// seconds. With gm_total DOSE_NO_GM the rate stays on the scintillator at
// any dead time, since there is nothing to switch to.
void dose_calc(float nai_summ, float nai_dr_calib, float nai_live_time, float nai_clock_time, int gm_total,
               float gm_dr_calib, float gm_dead_time, float nai2gm_dt_switch);
// Conversion from the gray scale; 0.0 for an unknown unit code.
float dose_conv_from_gy(float value, int units);
float dose_conv_to_gy(float value, int units);
float dose_get_dose_rate(int units);
float dose_get_dose_rate_nai(int units);
float dose_get_dose_rate_gm(int units);
float dose_get_acc_dose(int units);
