// Region lists, channel compression and gain re-scaling of the activity
// calculation.
#include "math/lsq.h"

#include <cmath>

namespace {

bool overlap(const roi_t& a, const roi_t& b) { return a.from <= b.to && b.from <= a.to; }

} // namespace

int roi_join_sort_n(roi_t* rois, int num) {
  // Regions that share a channel become their union; merely adjacent ones
  // stay apart.
  bool merged = true;
  while (merged) {
    merged = false;
    for (int i = 0; i < num && !merged; ++i) {
      for (int j = i + 1; j < num; ++j) {
        if (!overlap(rois[i], rois[j])) continue;
        if (rois[j].from < rois[i].from) rois[i].from = rois[j].from;
        if (rois[j].to > rois[i].to) rois[i].to = rois[j].to;
        for (int k = j; k + 1 < num; ++k) rois[k] = rois[k + 1];
        --num;
        merged = true;
        break;
      }
    }
  }
  for (int i = 1; i < num; ++i) { // stable insertion sort by start
    roi_t r = rois[i];
    int j = i - 1;
    while (j >= 0 && rois[j].from > r.from) {
      rois[j + 1] = rois[j];
      --j;
    }
    rois[j + 1] = r;
  }
  return num;
}

int roi_join_sort(const rois_t* src, rois_t* dst) {
  if (!src || !dst || src->num < 0 || src->num > LSQ_MAX_ROIS) return -1;
  rois_t t = *src;
  t.num = roi_join_sort_n(t.rois, t.num);
  *dst = t;
  return 0;
}

void reduce_spc_tri(const double* in, double* out) {
  for (int i = 0; i < LSQ_CHANNELS; ++i) out[i] = 0.0;
  for (int i = 0; i < 36; ++i) out[i] = in[i];
  for (int i = 36; i < 268; ++i) out[36 + (i - 36) / 2] += in[i];
  for (int i = 268; i < 552; ++i) out[152 + (i - 268) / 4] += in[i];
  for (int i = 552; i < 1024; ++i) out[223 + (i - 552) / 8] += in[i];
}

int reduce_ch_tri(int ch) {
  if (ch < 36) return ch;
  if (ch < 268) return 36 + (ch - 36) / 2;
  if (ch < 552) return 152 + (ch - 268) / 4;
  if (ch < 1024) return 223 + (ch - 552) / 8;
  return LSQ_TRI_CHANNELS - 1;
}

void reduce_spc_duo(const double* in, double* out) {
  for (int i = 0; i < LSQ_DUO_CHANNELS; ++i) out[i] = in[2 * i] + in[2 * i + 1];
  for (int i = LSQ_DUO_CHANNELS; i < LSQ_CHANNELS; ++i) out[i] = 0.0;
}

// The output channel that holds input channel ch: 2i and 2i+1 go to i, so
// channel 1023 stays inside the 512 channels.
int reduce_ch_duo(int ch) { return ch >> 1; }

void lsq_gain(const double* in, int nch, double g, double* out, int* first_valid, int* end_valid) {
  *first_valid = nch;
  *end_valid = nch;
  bool past_end = false;
  for (int i = 1; i <= nch; ++i) {
    double x = i / g;
    double k = floor(x + 0.5);
    double d = x - k;
    double v;
    if (past_end || k >= nch) {
      // The spectrum does not reach here: a marker, not data.
      if (!past_end) *end_valid = i - 1;
      past_end = true;
      v = 100000.0;
    } else if (k <= 1) {
      v = 1.0;
    } else {
      int kk = (int)k;
      double n0 = in[kk - 2], n1 = in[kk - 1], n2 = in[kk];
      v = (2.0 * n1 + (n2 - n0) * d + (n0 - 2.0 * n1 + n2) * d * d) / (2.0 * g);
      if (v < 0.0) v = 1.0;
      if (*first_valid == nch) *first_valid = i - 1;
    }
    out[i - 1] = v;
  }
  if (*first_valid > *end_valid) *first_valid = *end_valid;
}
