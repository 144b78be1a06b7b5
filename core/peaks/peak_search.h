// Photopeak search of one gamma spectrum: smoothing, candidates, first
// estimates, Gaussian refinement, classification and the peak list.
#pragma once

#include "peaks/pk_peak.h"

#define PK_MAX_CANDIDATES 80 // local maxima examined per pass

// Finds the peaks of spectrum (nch <= 1024 channels) and stores at most
// max_num_peaks of them from peaks[0]. fwhmCs is the resolution parameter of
// the model, a3 the energy calibration {offset, keV/ch, keV/ch^2} (may be
// null: energies stay 0), flags the PK_OPT_* bits. Returns the number of
// peaks stored, or -1 for an invalid spectrum (nch above 1024, or none).
int PK_search_peaks(const int* spectrum, int nch, float fwhmCs, PK_peak_t* peaks,
                    int max_num_peaks, const float* a3, int flags);

// The same for a spectrum accumulated over live_time_s seconds, whose
// amplitude floor follows that time (peak_min_amplitude); 0 = not known.
int PK_search_peaks_lt(const int* spectrum, int nch, float fwhmCs, PK_peak_t* peaks,
                       int max_num_peaks, const float* a3, int flags, float live_time_s);

// Sets the energy of each record from its position.
void calc_energies(PK_peak_t* peaks, int num_peaks, const float* a3);

// First estimate of the peak at candidate channel pp of the smoothed
// spectrum work: region, linear background, amplitude and FWHM. 0 = estimated,
// -1 = region too narrow. Exposed for testing.
int estimate_peak_params(const float* work, int nch, float pp, float fwhmCs, int flags,
                         PK_peak_t* peak);

// The same for a line whose top noise split into several maxima, the highest
// at pp and the outermost at lo and hi: the region is walked from those.
int estimate_line_params(const float* work, int nch, float pp, float lo, float hi, float fwhmCs,
                         int flags, PK_peak_t* peak);

// Appends peak unless a listed peak lies within a quarter of its FWHM or the
// list is full. 0 = stored, -1 = rejected (logged).
int add_peak(PK_peak_t* peaks, int* num_peaks, int max_num_peaks, const PK_peak_t* peak);
