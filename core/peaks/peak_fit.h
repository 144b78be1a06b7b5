// Fitting one or two Gaussians on a linear background to a smoothed
// spectrum, and the tests that decide whether a fit is a believable
// photopeak. Pure arithmetic on caller's arrays: no heap, no state.
#pragma once

#include "peaks/pk_peak.h"

#define PK_FIT_MAX_POINTS 150 // channels of a region beyond these are not fitted

// Refines peak (start values ampl, fwhm, pos, bg_a0, bg_a1 over left..right,
// clamped to the spectrum). 0 = fitted and stored (qfit too), -1 = failed,
// -2 = singular normal equations; the record is unchanged on failure.
int PK_gauss(const float* spectrum, int nch, PK_peak_t* peak);

// Fits two peaks of common width started at pp1 and pp2 with total amplitude
// cnt. 0 = fitted (both records written, quality through fit when given),
// -1 = failed, -2 = singular, -3 = rejected start values or a negative
// amplitude (the records are written in that last case). flags is unused.
int PK_gauss2(const float* spectrum, int nch, int flags, float pp1, float pp2, float cnt,
              float fwhm, float bg_a0, float bg_a1, PK_peak_t* peak1, PK_peak_t* peak2,
              float* fit);

// Solves s * x = e in place (n <= 10; e receives x, s is destroyed).
// 0 = solved, -1 = singular, -2 = largest pivot below 1e-30.
int PK_matinv(float* s, float* e, int n);

// 1 when the fitted curve stands clearly above the chord of the spectrum
// between left and right (clamped to the spectrum), else 0.
int test_fitted_peak(const float* spectrum, int nch, int left, int right, float pos, float ampl,
                     float fwhm, float bg_a0, float bg_a1);

// Sets roi, bg and area of peak over left..right (clamped to the spectrum).
int peak_area(const float* spectrum, int nch, PK_peak_t* peak);

// Sets rel_fwhm = fwhm * 100 / pos (0 when pos is not positive).
int peak_rel_fwhm(PK_peak_t* peak);

// 0 = acceptable, -1 = rejected; the reason is logged on ANAL_PP2.
int peak_check_params(const PK_peak_t* peak, int nch);

// The amplitude floors (10, 5, 3, 1.6 counts per channel by position) hold
// for spectra of up to this live time: the shortest accumulation gain
// control runs on, that of an instrument not yet stabilised.
#define PK_FLOOR_LIVE_TIME_S 30.0f

// Smallest amplitude accepted at pos of an nch-channel spectrum accumulated
// over live_time_s seconds (0 or less: not known, the floors as they are).
float peak_min_amplitude(float pos, int nch, float live_time_s);

// peak_check_params for a spectrum of live_time_s seconds.
int peak_check_params_lt(const PK_peak_t* peak, int nch, float live_time_s);
