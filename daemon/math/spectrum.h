// The measurement records passed between the callbacks, the spectrum
// pipeline and the event senders: one spectrum and the one-second totals.
#pragma once

#include <cstdint>

#define SPECTRUM_CHANNELS 1024
#define SPECTRUM_CHANNELS_SQR 256

struct spectrum_t {
  int64_t clock_time, live_time; // microseconds
  int nch;                       // SPECTRUM_CHANNELS or SPECTRUM_CHANNELS_SQR
  int total_cnt;
  int fwhm_cs137;
  int seq_number;
  int spectrum[SPECTRUM_CHANNELS]; // the first nch are meaningful
  int cur_time, tot_time;          // progress of an accumulation, seconds
  int acc_total_cnt;
  float dose_rate; // in the unit of flags
  int flags;       // dose-rate unit code
  int geiger_total;
  int neutron_total;
  float dr_summ;
  int cs_calib_status;
  int cs_calib_result;
};

struct total_t {
  int flags;       // dose-rate unit code
  int gamma_total; // counts of the last second
  int gm_total;
  int neut_all;
  int gamma_20hz;
  float dose_rate_nai;
  float dose_rate_gm;
  int dose_units;
  int neut_ok;
  float dose_rate; // in the unit of flags
  float acc_dose;  // in the unit of flags
};
