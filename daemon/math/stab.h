// Recognition of known lines in a peak list for gain stabilisation: a Cs-137
// check source, or the natural background (Th, U, U/Th 596 keV, Cs, K lines).
#pragma once

#include "peaks/pk_peak.h"

// Pattern bits.
#define STAB_UTH 0x001      // 596 keV U/Th doublet line
#define STAB_TH 0x002       // thorium series
#define STAB_U 0x004        // uranium series
#define STAB_CS 0x008       // Cs-137
#define STAB_K 0x010        // K-40
#define STAB_REF_TH 0x020   // reference pair from Th 2615 keV
#define STAB_REF_U 0x040    // reference pair from U 1760 keV
#define STAB_REF_CS 0x080   // reference pair from Cs 662 keV
#define STAB_REF_K 0x100    // reference pair from K 1460 keV

// Option bits of find_natural_stab. Without them the K-40 check counts only
// significant peaks no natural-series line explains as strange, and the
// identification explains a peak by any natural-series line (within 3 %),
// not only by those of the nuclides already recognised.
#define STAB_OPT_STRICT 0x01 // every singlet of the K window counts, only recognised nuclides explain

#define STAB_NUM_NUCLIDES 5
#define STAB_LINES_PER_NUCLIDE 9
// Lines (keV) of each recognisable nuclide; row r belongs to pattern bit 1 << r.
extern const float known_nuclides[STAB_NUM_NUCLIDES][STAB_LINES_PER_NUCLIDE];

// Finds the reference line in a natural-background peak list (sorted in
// place, descending position). a3 is the nominal calibration. 0 = pair found
// and every significant peak explained, -2 = a significant peak is not
// explained, -3 = nothing recognised, -4 = empty list. Outputs are 0 unless
// the result is 0. fwhmCs137 does not change the result; flags: STAB_OPT_*.
int find_natural_stab(PK_peak_t* peaks, int num_peaks, const float* a3, float fwhmCs137,
                      float* selected_pp, float* found_pp, int* found_pattern, int flags);

// Finds the Cs-137 662 keV line of a check source in an nch-channel
// spectrum's peaks: 0 = found (found_fwhm gets its relative FWHM), -3 = not.
// A pair of peaks in the position ratio of the Co-60 lines (1332/1173 keV)
// or of the Ba-133 lines (356/303 keV), and a peak under a large one in the
// ratio of Cs-137 662 keV to Ba-133 356 keV, are never taken, however large.
int find_cesium(const PK_peak_t* peaks, int num_peaks, int nch, float* selected_pp,
                float* found_pp, float* found_fwhm, int* found_pattern, int min_area);

// Bubble sort by position, descending; equal positions keep their order.
void sort_peaks(PK_peak_t* peaks, int num_peaks);

// The checks, each given the bits found so far; they return their bits or 0.
int check_uranium_thorium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                          float* selected, float* found_channel);
int check_thorium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                  float* selected, float* found_channel);
int check_uranium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                  float* selected, float* found_channel);
int check_cesium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                 float* selected, float* found_channel);
int check_potassium_uranium_thorium(int found, const PK_peak_t* peaks, int num_peaks,
                                    const float* a3, float* selected, float* found_channel);
int check_potassium_uranium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                            float* selected, float* found_channel);
int check_potassium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                    float* selected, float* found_channel);
// check_potassium under the STAB_OPT_* bits of find_natural_stab.
int check_potassium_opt(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                        float* selected, float* found_channel, int flags);

// Clears every corrected position that matches a line of a recognised
// nuclide (within 5 %).
void remove_nuclide_peaks(float* corrected, int count, int bits, const float* a3);
