// Filters of the peak search. Both work in place: a short history of the
// unfiltered values lets every output be computed from unfiltered input
// without a second 1024-channel buffer.
#include "peaks/peak_filter.h"

#include <cmath>

namespace {

#define TMP_BUF_SIZE 20 // channels to the left that a filter can still see

// Unfiltered values of the most recent channels, newest first.
struct tmp_buf_t {
  float v[TMP_BUF_SIZE];
  int newest; // index in v of the newest value
  int held;
};

void tmp_buf_init(tmp_buf_t* b) {
  for (float& x : b->v) x = 0.0f;
  b->newest = 0;
  b->held = 0;
}

void tmp_buf_insert(tmp_buf_t* b, float value) {
  b->newest = (b->newest + 1) % TMP_BUF_SIZE;
  b->v[b->newest] = value;
  if (b->held < TMP_BUF_SIZE) ++b->held;
}

// Unfiltered value of channel j while channel i is being computed; *valid
// tells whether it is known (inside the spectrum and not yet forgotten).
float tmp_buf_get(const tmp_buf_t* b, const float* spectrum, int nch, int i, int j, int* valid) {
  if (j >= i) {
    *valid = j >= 0 && j < nch;
    return *valid ? spectrum[j] : 0.0f;
  }
  int age = i - j - 1;
  *valid = age < b->held;
  return *valid ? b->v[(b->newest - age + TMP_BUF_SIZE) % TMP_BUF_SIZE] : 0.0f;
}

struct kernel_t {
  int half;
  double w[5]; // centre, +-1, +-2, ...
};

// Wider kernels further up: the peaks widen with energy.
const kernel_t kKernel9 = {4, {0.29937, 0.22598, 0.09719, 0.02382, 0.00333}};
const kernel_t kKernel7 = {3, {0.39905, 0.24204, 0.05401, 0.00443, 0.0}};
const kernel_t kKernel5 = {2, {0.59826, 0.19423, 0.00665, 0.0, 0.0}};
const kernel_t kKernel3 = {1, {0.97826, 0.01087, 0.0, 0.0, 0.0}};

const kernel_t* kernel_for(int i, int nch) {
  if (i > nch / 8) return &kKernel9;
  if (i > nch / 12) return &kKernel7;
  if (i > nch / 20) return &kKernel5;
  if (i > 20) return &kKernel3;
  return nullptr;
}

} // namespace

float estimate_rel_fwhm(float pos, float F, int nch, int flags) {
  if (pos < 1.0f || nch < 1) return 0.0f;
  if (flags & PK_OPT_CONST_RES) return 1.1f * F;
  double e = (double)pos * 1024.0 / nch;
  if (flags & PK_OPT_RES_CURVE2) return (float)(1.69 * F * F * pow(e, -0.5361));
  return (float)(F * F * pow(e, -0.3754));
}

void PK_filter_avg(float* spectrum, int nch, float relFwhmCs) {
  if (!spectrum || nch < 1) return;
  tmp_buf_t hist;
  tmp_buf_init(&hist);
  for (int i = 0; i < nch; ++i) {
    double r = estimate_rel_fwhm((float)i, relFwhmCs, nch, 0);
    double w = r * 0.15 / 100.0 * i;
    int j1 = (int)floor(i - w);
    int j2 = (int)ceil(i + w);
    if (j1 < 0) j1 = 0;
    if (j2 > nch - 1) j2 = nch - 1;
    float sum = 0.0f;
    int count = 0;
    for (int j = j1; j <= j2; ++j) {
      int valid;
      float v = tmp_buf_get(&hist, spectrum, nch, i, j, &valid);
      if (valid) {
        sum += v;
        ++count;
      }
    }
    tmp_buf_insert(&hist, spectrum[i]);
    spectrum[i] = count > 0 ? sum / (float)count : 0.0f;
  }
}

void PK_filter_gauss(float* spectrum, int nch) {
  if (!spectrum || nch < 1) return;
  tmp_buf_t hist;
  tmp_buf_init(&hist);
  for (int i = 0; i <= nch - 5; ++i) {
    float unfiltered = spectrum[i];
    const kernel_t* k = kernel_for(i, nch);
    if (k) {
      int valid;
      float sum = (float)(k->w[0] * unfiltered);
      for (int o = 1; o <= k->half; ++o) {
        sum += k->w[o] * tmp_buf_get(&hist, spectrum, nch, i, i - o, &valid);
        sum += k->w[o] * tmp_buf_get(&hist, spectrum, nch, i, i + o, &valid);
      }
      spectrum[i] = sum;
    }
    tmp_buf_insert(&hist, unfiltered);
  }
}

int PK_bg_spectrum(float* spectrum, int nch, const PK_peak_t* peaks_to_remove,
                   int num_peaks_to_remove) {
  if (!spectrum || nch < 1) return 0;
  int last_clipped = -1;
  for (int i = 0; i < nch && peaks_to_remove; ++i) {
    int k = 0;
    while (k < num_peaks_to_remove &&
           !(peaks_to_remove[k].left <= i && i <= peaks_to_remove[k].right))
      ++k;
    if (k == num_peaks_to_remove || k == last_clipped) continue;
    // Clipping is idempotent: a record is cut once, by the first channel it covers.
    const PK_peak_t* p = &peaks_to_remove[k];
    int from = p->left < 0 ? 0 : p->left;
    int to = p->right > nch ? nch : p->right; // channels left .. right-1
    for (int c = from; c < to; ++c) {
      float line = p->bg_a0 + p->bg_a1 * (float)c;
      if (spectrum[c] > line) spectrum[c] = line;
    }
    last_clipped = k;
  }
  PK_filter_avg(spectrum, nch, 25.0f);
  for (int i = 0; i < nch; ++i) spectrum[i] *= 0.9f;
  return 0;
}
