// Smoothing filters of the peak search, the continuum estimate and the
// detector resolution model they follow.
#pragma once

#include "peaks/pk_peak.h"

// Expected relative FWHM (percent) at channel pos of an nch-channel spectrum
// for resolution parameter F; flags: PK_OPT_CONST_RES, PK_OPT_RES_CURVE2.
float estimate_rel_fwhm(float pos, float F, int nch, int flags);

// In-place moving average whose window follows the resolution model.
void PK_filter_avg(float* spectrum, int nch, float relFwhmCs);

// In-place Gaussian smoothing with kernels that widen with the channel.
void PK_filter_gauss(float* spectrum, int nch);

// Turns a smoothed spectrum into an estimate of its continuum: the listed
// peaks are cut down to their background lines, then it is averaged widely.
int PK_bg_spectrum(float* spectrum, int nch, const PK_peak_t* peaks_to_remove,
                   int num_peaks_to_remove);
