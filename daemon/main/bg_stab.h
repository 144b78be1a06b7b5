// Background stabilisation: gain control running continuously on the
// natural background (K-40, U and Th lines) whenever Cs stabilisation is not
// running. A result is held until nothing measures that a moving operating
// point would spoil (an assay, Cs stabilisation, an accumulated spectrum),
// then applied. The acquisition thread alone touches it.
#pragma once

#include "math/gain_params.h"
#include "math/spectrum.h"
#include "store/db_records.h"

// Gain-control type: natural background, digital gain within [0.5, 2.0].
#define BG_STAB_GAIN_TYPE 10
// Seconds between gain-control runs while not stabilised.
#define BG_STAB_UNSTABLE_PERIOD 30

struct bg_stab_t {
  int active, active_old;
  int sec;     // seconds accumulated
  int pending; // a result waits to be applied
  int settle;  // spectra still measured at the previous operating point
  spectrum_t acc[2];
  db_stab_record_t record; // the pending result
  gain_params_t proposal;
  int gain_runs; // gain-control runs
};

extern bg_stab_t bg_stab;

void bg_stab_init(bg_stab_t* bs);
// One second: accumulate, and run gain control when the period is due.
// active 0 while Cs stabilisation runs; stabilized picks the period.
void bg_stab_step(bg_stab_t* bs, const spectrum_t* spect1024, const spectrum_t* spect256, int active,
                  int stabilized);
// Applies a pending result when allowed; 1 when it did.
int bg_stab_apply(bg_stab_t* bs, int allowed);
