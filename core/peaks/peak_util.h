// Energy/channel conversion and small queries over a peak list, used by the
// stabilisation pattern recognisers. No state, no allocation, no logging.
#pragma once

#include "peaks/pk_peak.h"

// Energy (keV) of channel ch: quad * ch^2 + slope * ch + offset.
float ch2ene(double ch, double ene_quad, double ene_slope, double ene_offset);

// Channel of energy ene under the same calibration. A result below zero means
// that no channel of a spectrum has that energy; ENE2CH_NONE is returned when
// the calibration has no solution at all (no slope and no quadratic term, a
// negative discriminant, values that are not finite).
#define ENE2CH_NONE (-1.0f)
float ene2ch(float ene, float ene_quad, float ene_slope, float ene_offset);

// 1 when peak2 * min <= peak1 <= peak2 * max, with *dist = |peak2 - peak1|;
// else 0 with *dist = +infinity.
int peaks_equal(float peak1, float peak2, float min, float max, float* dist);

int get_num_singlets(const PK_peak_t* peaks, int num_peaks);
// List index of the index-th singlet (from 0), or -1.
int find_singlet_index(const PK_peak_t* peaks, int num_peaks, int index);

// The record whose ratio peak / pos lies in [min_ratio, max_ratio] and is
// closest to nominal (ties keep the earlier one). 1 if found, else 0 with
// *index -1 and *ratio 0.
int find_peak_with_closest_ratio(float* ratio, int* index, float peak, const PK_peak_t* peaks,
                                 int num_peaks, float nominal, float min_ratio, float max_ratio,
                                 int only_singlets);

// Number of records with min_range <= pos <= max_range (also in *num_found).
int find_peaks_in_range(int* num_found, const PK_peak_t* peaks, int num_peaks, float min_range,
                        float max_range, int only_singlets);

// The record of largest area in the range; *num_found counts the range.
int find_max_peak_in_range(int* peak, int* num_found, const PK_peak_t* peaks, int num_peaks,
                           float min_range, float max_range, int only_singlets);

// The record closest to nominal (no range limit).
int find_closest_peak_in_range(int* peak, int* num_found, const PK_peak_t* peaks, int num_peaks,
                               float nominal, int only_singlets);

// Counts ordered pairs (a, b) inside [from, to] whose pos(a)/pos(b) is within
// ratio * [r_min, r_max]; *i1, *i2 get the pair closest to ratio.
int find_peaks_with_ratio2(const PK_peak_t* peaks, int num_peaks, float ratio, float from,
                           float to, float r_min, float r_max, int only_singlets, int* i1,
                           int* i2);

// 1 at the first triple (a, b, c) inside [from, to] with pos(a)/pos(b) within
// ratio1 * [r_min, r_max] and pos(a)/pos(c) within ratio2 * [r_min, r_max].
int find_peaks_with_ratio3(const PK_peak_t* peaks, int num_peaks, float ratio1, float ratio2,
                           float from, float to, float r_min, float r_max, int only_singlets,
                           int* i1, int* i2, int* i3);
