// Gaussian peak fits (Gauss-Newton on weighted least squares) and the
// acceptance tests of a fitted peak.
//
// Single precision throughout, like the filters that feed it; the fixed-size
// local arrays keep a fit off the heap (it runs inside gain stabilisation on
// the acquisition thread).
#include "peaks/peak_fit.h"

#include "log/log.h"
#include "peaks/gauss_jordan.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

const float kGaussC = 2.77259f;             // 4 ln 2 in the model's exponent
const double kGaussCDouble = 4.0 * 0.6931471805599453;
const int kMaxIter = 40;
const float kConverged = 0.05f; // quality change that ends the iteration

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A truncation that cannot overflow: sums of large spectra may exceed int.
int trunc_to_int(double v) {
  if (!(v == v)) return 0;
  if (v >= (double)INT_MAX) return INT_MAX;
  if (v <= (double)INT_MIN) return INT_MIN;
  return (int)v;
}

bool finite_all(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Data value and weight divisor: a channel at or below zero counts as 1.
float data_value(float y) { return y > 0.0f ? y : 1.0f; }

// The weighted normal equations of one Gauss-Newton step, weights 1 / y:
// s = Dt W D (n x n, row-major) and e = Dt W (y - f), for n parameters whose
// derivatives at every point are in d.
template <int n>
void normal_equations(const float (&d)[n][PK_FIT_MAX_POINTS], const float* y, const float* f,
                      int npts, float* s, float* e) {
  for (int j = 0; j < n; ++j) {
    e[j] = 0.0f;
    for (int k = 0; k < n; ++k) s[j * n + k] = 0.0f;
  }
  for (int i = 0; i < npts; ++i) {
    float w = 1.0f / y[i];
    float r = y[i] - f[i];
    for (int j = 0; j < n; ++j) {
      float dj = d[j][i] * w;
      e[j] += dj * r;
      for (int k = j; k < n; ++k) s[j * n + k] += dj * d[k][i];
    }
  }
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < j; ++k) s[j * n + k] = s[k * n + j];
}

} // namespace

int PK_matinv(float* s, float* e, int n) { return gauss_jordan(s, e, n, false); }

int PK_gauss(const float* spectrum, int nch, PK_peak_t* peak) {
  if (!spectrum || !peak || nch < 1) return -1;
  int left = clamp_int(peak->left, 0, nch - 1);
  int right = clamp_int(peak->right, 0, nch - 1);
  int npts = right - left + 1;
  if (npts > PK_FIT_MAX_POINTS) npts = PK_FIT_MAX_POINTS;
  if (npts < 5) {
    log_write("ANAL_PP2", "Peak too narrow for gaussian fitting!\n");
    return -1;
  }
  // p = A, W, P, b0, b1
  float p[5] = {peak->ampl, peak->fwhm, peak->pos, peak->bg_a0, peak->bg_a1};
  if (!finite_all(p, 5) || !(p[1] > 0.0f)) return -1;

  float y[PK_FIT_MAX_POINTS];
  float f[PK_FIT_MAX_POINTS];
  float d[5][PK_FIT_MAX_POINTS];
  for (int i = 0; i < npts; ++i) y[i] = data_value(spectrum[left + i]);

  float previous = INFINITY;
  int divergences = 0;
  float change = 0.0f;
  for (int iter = 0; iter < kMaxIter; ++iter) {
    float sum = 0.0f;
    for (int i = 0; i < npts; ++i) {
      float x = (float)(left + i);
      float t = (x - p[2]) / p[1];
      float g = expf(-kGaussC * t * t);
      float k = 2.0f * kGaussC * p[0] * g / p[1];
      f[i] = p[0] * g + p[3] + p[4] * x;
      d[0][i] = g;
      d[1][i] = k * t * t;
      d[2][i] = k * t;
      d[3][i] = 1.0f;
      d[4][i] = x;
      float r = f[i] - y[i];
      sum += r * r / y[i];
    }
    float s[25];
    float e[5];
    normal_equations(d, y, f, npts, s, e);
    if (PK_matinv(s, e, 5) != 0) return -2;
    for (int j = 0; j < 5; ++j) p[j] += e[j];
    // A width through zero or a non-finite step leaves no model to go on with.
    if (!finite_all(p, 5) || !(p[1] > 0.0f)) return -1;

    float q = sum / (float)npts;
    change = previous - q;
    // Only a step that did not make the fit worse may end the iteration.
    if (change >= 0.0f && change < kConverged) {
      if (!test_fitted_peak(spectrum, nch, left, right, p[2], p[0], p[1], p[3], p[4])) return -1;
      if (!(p[2] >= 0.0f && p[2] < (float)nch)) return -1;
      peak->ampl = p[0];
      peak->fwhm = p[1];
      peak->pos = p[2];
      peak->bg_a0 = p[3];
      peak->bg_a1 = p[4];
      peak->qfit = q;
      peak->left = left;
      peak->right = right;
      return 0;
    }
    if (std::fabs(change) > 10.0f && ++divergences >= 11) {
      log_write("ANAL_PP2", "Gaussian fitting diverging too much!\n");
      return -1;
    }
    previous = q;
  }
  log_write("ANAL_PP2", "Did not converg(%f)!\n", (double)change);
  return -1;
}

int PK_gauss2(const float* spectrum, int nch, int flags, float pp1, float pp2, float cnt,
              float fwhm, float bg_a0, float bg_a1, PK_peak_t* peak1, PK_peak_t* peak2,
              float* fit) {
  (void)flags;
  if (!spectrum || !peak1 || !peak2 || nch < 1) return -1;
  if (!(fwhm > 0.0f) || !std::isfinite(fwhm)) return -3;
  if (!(pp1 >= 0.0f && pp1 < (float)nch) || !(pp2 >= 0.0f && pp2 < (float)nch)) return -3;
  float y1 = spectrum[(int)pp1];
  float y2 = spectrum[(int)pp2];
  if (y1 == 0.0f) return -3;
  float ysum = y1 + y2;
  if (ysum == 0.0f || !std::isfinite(ysum)) return -3;
  // p = A1, W, P1, b0, b1, A2, P2
  float p[7] = {cnt * y1 / ysum, fwhm, pp1, bg_a0, bg_a1, cnt * y2 / ysum, pp2};
  if (!finite_all(p, 7)) return -3;

  float lo = pp1 < pp2 ? pp1 : pp2;
  float hi = pp1 < pp2 ? pp2 : pp1;
  int left = clamp_int((int)(lo - fwhm), 0, nch - 1);
  int right = clamp_int((int)(hi + fwhm), 0, nch - 1);
  int npts = right - left + 1;
  if (npts > PK_FIT_MAX_POINTS) npts = PK_FIT_MAX_POINTS;
  if (npts < 16) return -1;

  float y[PK_FIT_MAX_POINTS];
  float f[PK_FIT_MAX_POINTS];
  float d[7][PK_FIT_MAX_POINTS];
  for (int i = 0; i < npts; ++i) y[i] = data_value(spectrum[left + i]);

  float previous = INFINITY;
  int divergences = 0;
  float change = 0.0f;
  for (int iter = 0; iter < kMaxIter; ++iter) {
    float sum = 0.0f;
    for (int i = 0; i < npts; ++i) {
      float x = (float)(left + i);
      float t1 = (x - p[2]) / p[1];
      float t2 = (x - p[6]) / p[1];
      float g1 = expf(-kGaussC * t1 * t1);
      float g2 = expf(-kGaussC * t2 * t2);
      float k1 = 2.0f * kGaussC * p[0] * g1 / p[1];
      float k2 = 2.0f * kGaussC * p[5] * g2 / p[1];
      f[i] = p[0] * g1 + p[5] * g2 + p[3] + p[4] * x;
      d[0][i] = g1;
      d[1][i] = k1 * t1 * t1 + k2 * t2 * t2;
      d[2][i] = k1 * t1;
      d[3][i] = 1.0f;
      d[4][i] = x;
      d[5][i] = g2;
      d[6][i] = k2 * t2;
      float r = f[i] - y[i];
      sum += r * r / y[i];
    }
    float s[49];
    float e[7];
    normal_equations(d, y, f, npts, s, e);
    if (PK_matinv(s, e, 7) != 0) return -2;
    // Half steps: two peaks of one width are easily thrown past each other.
    for (int j = 0; j < 7; ++j) p[j] += 0.5f * e[j];
    if (!finite_all(p, 7) || !(p[1] > 0.0f)) return -1;

    float q = sum / (float)npts;
    change = previous - q;
    if (change >= 0.0f && change < kConverged) {
      float w = p[1];
      if (!test_fitted_peak(spectrum, nch, (int)(p[2] - w), (int)(p[2] + w), p[2], p[0], w, p[3],
                            p[4]))
        return -1;
      if (!test_fitted_peak(spectrum, nch, (int)(p[6] - w), (int)(p[6] + w), p[6], p[5], w, p[3],
                            p[4]))
        return -1;
      if (!(p[2] >= 0.0f && p[2] < (float)nch) || !(p[6] >= 0.0f && p[6] < (float)nch)) return -1;
      const float amp[2] = {p[0], p[5]};
      const float pos[2] = {p[2], p[6]};
      PK_peak_t* out[2] = {peak1, peak2};
      for (int c = 0; c < 2; ++c) {
        out[c]->ampl = amp[c];
        out[c]->fwhm = w;
        out[c]->pos = pos[c];
        out[c]->bg_a0 = p[3];
        out[c]->bg_a1 = p[4];
        out[c]->dublet = 0;
        out[c]->left = clamp_int((int)(pos[c] - w), 0, nch - 1);
        out[c]->right = clamp_int((int)(pos[c] + w), 0, nch - 1);
      }
      if (p[0] < 0.0f || p[5] < 0.0f) return -3;
      if (fit) *fit = q;
      return 0;
    }
    if (std::fabs(change) > 10.0f && ++divergences >= 4) return -1;
    previous = q;
  }
  log_write("ANAL_PP2", "Did not converg(%f)!\n", (double)change);
  return -1;
}

int test_fitted_peak(const float* spectrum, int nch, int left, int right, float pos, float ampl,
                     float fwhm, float bg_a0, float bg_a1) {
  if (!spectrum || nch < 2) return 0;
  left = clamp_int(left, 0, nch - 1);
  right = clamp_int(right, 0, nch - 1);
  if (right <= left || !(fwhm > 0.0f)) return 0;
  float a1 = (spectrum[right] - spectrum[left]) / (float)(right - left);
  float a0 = spectrum[left] - a1 * (float)left;
  double sum1 = 0.0, sum2 = 0.0;
  for (int i = left; i < right; ++i) {
    double t = ((double)i - pos) / fwhm;
    double g = ampl * exp(-kGaussCDouble * t * t);
    double dv = ((double)bg_a0 + (double)bg_a1 * i) + g - ((double)a0 + (double)a1 * i);
    if (dv < 0.0) dv = 0.0;
    sum1 += dv;
    sum2 += g;
  }
  double ratio = sum2 > 0.0 ? sum1 / sum2 : 0.0;
  log_write("ANAL_PP", "Sum1:%.1f Sum2:%.1f (ratio=%.3f)\n", sum1, sum2, ratio);
  if (!(ratio >= 0.1)) {
    log_write("ANAL_PP2", "Sum1/Sum2 ratio out of limit!\n");
    return 0;
  }
  return 1;
}

int peak_area(const float* spectrum, int nch, PK_peak_t* peak) {
  if (!spectrum || !peak || nch < 1) return -1;
  int left = clamp_int(peak->left, 0, nch - 1);
  int right = clamp_int(peak->right, 0, nch - 1);
  double sum_y = 0.0, sum_b = 0.0;
  for (int i = left; i <= right; ++i) {
    sum_y += spectrum[i];
    sum_b += (double)peak->bg_a0 + (double)peak->bg_a1 * i;
  }
  int roi = trunc_to_int(sum_y);
  int bg = trunc_to_int(sum_b);
  int area = trunc_to_int(sum_y - sum_b);
  peak->roi = roi < 1 ? 1 : roi;
  peak->bg = bg < 0 ? 0 : bg;
  peak->area = area < 1 ? 1 : area;
  return 0;
}

int peak_rel_fwhm(PK_peak_t* peak) {
  if (!peak) return -1;
  double r = peak->pos > 0.0f ? (double)peak->fwhm * 100.0 / (double)peak->pos : 0.0;
  peak->rel_fwhm = (float)r;
  return 0;
}

float peak_min_amplitude(float pos, int nch, float live_time_s) {
  // Weak lines are accepted higher up, where the continuum is low.
  float f = nch > 0 ? pos / (float)nch : 1.0f;
  float floor = f < 0.33f ? 10.0f : f < 0.66f ? 5.0f : f < 0.83f ? 3.0f : f < 1.0f ? 1.6f : 1.0f;
  // A floor fixed in counts suits the short accumulations it was set for,
  // where a few counts per channel make chance bumps. A longer one, above
  // all from a small or quiet detector, holds lines that stand clear of
  // their continuum (the significance test judges that) with fewer counts
  // per channel: beyond that time the floor falls with the square root of it.
  if (live_time_s > PK_FLOOR_LIVE_TIME_S) floor *= sqrtf(PK_FLOOR_LIVE_TIME_S / live_time_s);
  return floor;
}

int peak_check_params(const PK_peak_t* peak, int nch) { return peak_check_params_lt(peak, nch, 0.0f); }

int peak_check_params_lt(const PK_peak_t* peak, int nch, float live_time_s) {
  if (!peak || nch < 1) return -1;
  if (!(peak->fwhm > 0.0f) || !std::isfinite(peak->fwhm) || !std::isfinite(peak->pos) ||
      !std::isfinite(peak->ampl) || !std::isfinite(peak->qfit)) {
    log_write("ANAL_PP2", "Peak parameters not valid!\n");
    return -1;
  }
  double area_bg_ratio = peak->area / (5.0 * sqrt((double)peak->roi + (double)peak->bg));
  // An empty region gives no position ratio at all; it cannot be a peak.
  double pp_ratio = peak->right > peak->left
                        ? ((double)peak->pos - peak->left) / (double)(peak->right - peak->left)
                        : 0.0;
  double tl = ((double)peak->left - peak->pos) / peak->fwhm;
  double tr = ((double)peak->right - peak->pos) / peak->fwhm;
  double left_ratio = exp(-kGaussCDouble * tl * tl);
  double right_ratio = exp(-kGaussCDouble * tr * tr);
  log_write("ANAL_PP",
            "Peak amplitude:%.2f Peak area:%d, Peak bg:%d, Peak roi:%d, Area/bg ratio:%.3f "
            "pp_ratio:%.3f\n",
            (double)peak->ampl, peak->area, peak->bg, peak->roi, area_bg_ratio, pp_ratio);
  log_write("ANAL_PP", "Peak left/max ratio:%.3f Peak right/max ratio:%.3f\n", left_ratio,
            right_ratio);

  float min_peak_amplitude = peak_min_amplitude(peak->pos, nch, live_time_s);
  if (peak->ampl < min_peak_amplitude) {
    log_write("ANAL_PP2", "Peak amplitude too small (%.2f vs. %.2f)!\n", (double)peak->ampl,
              (double)min_peak_amplitude);
    return -1;
  }
  if (peak->qfit > 20.0f && peak->pos > 80.0f) {
    log_write("ANAL_PP2", "Quality of fit too bad(%.2f>20)!\n", (double)peak->qfit);
    return -1;
  }
  if (left_ratio > 0.55) {
    log_write("ANAL_PP2", "Peak left/max ration not in range!\n");
    return -1;
  }
  if (peak->pos < 800.0f && right_ratio > 0.55) {
    log_write("ANAL_PP2", "Peak right/max ration not in range!\n");
    return -1;
  }
  if (area_bg_ratio < 1.0) {
    log_write("ANAL_PP2", "Peak area too small (area_bg_ratio=%.3f)!\n", area_bg_ratio);
    return -1;
  }
  if (pp_ratio < 0.1 || pp_ratio > 1.9) {
    log_write("ANAL_PP2", "Peak pos ratio not in range(pp_ratio=%.3f)!\n", pp_ratio);
    return -1;
  }
  return 0;
}
