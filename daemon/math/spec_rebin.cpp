// Re-binning by energy overlap.
#include "math/spec_rebin.h"

#include "peaks/peak_util.h"

#include <cmath>
#include <vector>

namespace {

// Passes the coefficients of a3 to ch2ene in reverse order, quadratic term first.
double energy(const float* a3, double ch) { return ch2ene(ch, a3[2], a3[1], a3[0]); }

// Fractional destination channel of energy e (channel j spans j-0.5..j+0.5).
double dst_channel(const float* a3, double e) {
  // A zero quadratic term is inverted directly as a straight line, so a linear calibration never
  // goes through ene2ch.
  if (a3[2] == 0.0f) return (e - a3[0]) / a3[1];
  return ene2ch((float)e, a3[2], a3[1], a3[0]);
}

bool increasing(const float* a3, int nch) {
  // A calibration whose slope and quadratic term are both zero or negative is refused at once.
  if (!(a3[1] > 0.0f) && !(a3[2] > 0.0f)) return false;
  // The derivative slope + 2 quad ch must stay positive over the channels.
  double d_lo = a3[1] + 2.0 * a3[2] * -0.5;
  double d_hi = a3[1] + 2.0 * a3[2] * (nch - 0.5);
  return d_lo > 0.0 && d_hi > 0.0;
}

} // namespace

int spec_rebin(const int* src, int src_nch, const float* src_a3, int* dst, int dst_nch,
               const float* dst_a3) {
  if (!src || !dst || src_nch < 1 || dst_nch < 1 || !src_a3 || !dst_a3) return -1;
  if (!increasing(src_a3, src_nch) || !increasing(dst_a3, dst_nch)) return -1;
  std::vector<double> acc((size_t)dst_nch, 0.0);
  for (int i = 0; i < src_nch; ++i) {
    if (src[i] == 0) continue;
    // Adding 0.5 makes destination channel j cover j..j+1. For example, a source channel mapping
    // to 9.7..10.9 becomes 10.2..11.4: 0.8 of its counts go to channel 10 and 0.4 to channel 11.
    double lo = dst_channel(dst_a3, energy(src_a3, i - 0.5)) + 0.5;
    double hi = dst_channel(dst_a3, energy(src_a3, i + 0.5)) + 0.5;
    // Zero or negative widths are skipped, and so are NaN widths.
    if (!(hi > lo)) continue;
    double per_ch = src[i] / (hi - lo);
    int j_lo = (int)floor(lo);
    int j_hi = (int)floor(hi);
    // The loop is clamped to 0..dst_nch-1; shares that land outside are dropped.
    for (int j = j_lo < 0 ? 0 : j_lo; j <= j_hi && j < dst_nch; ++j) {
      double a = lo > j ? lo : j;
      double b = hi < j + 1 ? hi : j + 1;
      if (b > a) acc[(size_t)j] += per_ch * (b - a);
    }
  }
  // Rounding error is carried on to the next channel. For example, 0.4, 0.4, 0.4 gives 0, 1, 0
  // with carries 0.4, -0.2, 0.2.
  double carry = 0.0;
  for (int j = 0; j < dst_nch; ++j) {
    double v = acc[(size_t)j] + carry;
    double r = floor(v + 0.5);
    carry = v - r;
    dst[j] = (int)r;
  }
  return 0;
}
