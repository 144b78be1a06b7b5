// Activity calculation: specific activities of up to six components in a
// sample by weighted linear least squares against calibration etalons, with
// a small gain scan, limit checks and the unknown-nuclide check.
#pragma once

#include "math/sample.h"

#include <cstdint>

#define LSQ_MAX_ROIS 10
#define LSQ_CHANNELS 1024

// above_limit bits
#define LSQ_ABOVE_PARTIAL 1   // some activity + sd above its alarm limit
#define LSQ_ABOVE_SUMMARY 2   // summary activity above summ_limit
#define LSQ_ABOVE_NORMALISED 4 // normalised summary above 1

typedef struct {
  int from, to; // channels from..to inclusive
} roi_t;

typedef struct {
  int num;
  roi_t rois[LSQ_MAX_ROIS];
} rois_t;

typedef struct {
  float weight;                            // mass of the reference sample
  float activity[SAMPLE_MAX_COMPONENTS];   // its activity of each component
  int64_t calib_live_time, calib_clock_time; // milliseconds
  int calib_spec[LSQ_CHANNELS];
  int64_t bg_live_time, bg_clock_time;     // milliseconds
  int bg_spec[LSQ_CHANNELS];
  int64_t add_to_summ; // non-zero: the component counts in the summary activity
  rois_t rois;
} etalon_t;

typedef struct {
  int num; // etalons = components, at most 6
  float det_limit[SAMPLE_MAX_COMPONENTS];
  float alarm_limit[SAMPLE_MAX_COMPONENTS];
  etalon_t etalons[SAMPLE_MAX_COMPONENTS];
} etalons_t;

typedef struct {
  int64_t live_time, clock_time; // milliseconds
  int spec[LSQ_CHANNELS];
} background_t;

typedef struct {
  int row_count, col_count;
  double* data; // row-major
} matrix_t;

int alloc_matrix(matrix_t* m, int rows, int cols); // zeroed; 0 or -1
void free_matrix(matrix_t* m);

// The whole assay evaluation. rois may be null (the etalons' regions are
// used); ch_cnt is the spectrum length; reduction 1 or 2 compresses 1024
// channels to 282 or 512. 0 = results written into sample, -1 = failed
// (sample unchanged).
int lsq_calc_activity(sample_t* sample, const etalons_t* etalons, const background_t* bg,
                      const rois_t* rois, int ch_cnt, int adaptive_matrix, int check_summ_act,
                      int check_summ_norm_act, int reduction);

// One fit of all components over the regions: writes activity, act_sd and
// q_of_fit of sample, the gain factor, and the sample spectrum re-scaled with
// it (ch_cnt floats; channels without data are 0). 0 or -1.
int calc_activity(sample_t* sample, const etalons_t* etalons, const background_t* bg,
                  const rois_t* rois, int ch_cnt, float* gain_correction, float* corrected_spec,
                  int reduce);

// Weighted linear least squares: nel unknowns x, nst points; S is nel x nst
// (row-major), W and C have nst entries. AZ receives x, SH (nel x nel) the
// inverse normal matrix, MH the standard deviations of x, IP is unused
// scratch kept for the interface; *q_of_fit the reduced residual.
int lst_sqr(int nel, int nst, const double* S, const double* W, const double* C, double* AZ,
            double* SH, double* MH, int* IP, double* q_of_fit);

// lst_sqr on nst columns of a matrix whose rows are stride apart.
int lst_sqr_strided(int nel, int nst, const double* S, int stride, const double* W,
                    const double* C, double* AZ, double* SH, double* MH, double* q_of_fit);

// Merges overlapping regions and sorts them by start. 0, or -1 when the
// merged list does not fit dst.
int roi_join_sort(const rois_t* src, rois_t* dst);
// The same on an array in place; returns the new count.
int roi_join_sort_n(roi_t* rois, int num);

// Channel compression of 1024-channel spectra and of channel numbers.
#define LSQ_TRI_CHANNELS 282
#define LSQ_DUO_CHANNELS 512
void reduce_spc_tri(const double* in, double* out);
int reduce_ch_tri(int ch);
void reduce_spc_duo(const double* in, double* out);
int reduce_ch_duo(int ch);

// Re-scales spectrum in (nch channels) by gain factor g into out; channels
// that need data from outside the spectrum get the marker values 1.0 (bottom)
// and 100000.0 (top), and [*first_valid, *end_valid) tells which hold data.
void lsq_gain(const double* in, int nch, double g, double* out, int* first_valid, int* end_valid);

// Limit checks; both return above_limit bits.
int check_partial_limit(sample_t* sample, const float* alarm_limit, int n);
int check_summary_limit(sample_t* sample, const float* alarm_limit, const int64_t* add_to_summ,
                        int n, int check_summ, int check_norm);

// 1 when some window of spec significantly exceeds the reference scaled to
// the sample's live time.
int check_act_over_bg(const int* spec, int64_t live_time, const int* ref, int64_t ref_live_time,
                      int ch_cnt);
