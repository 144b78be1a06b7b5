// Energy/channel conversion and peak-list queries.
#include "peaks/peak_util.h"

#include <cmath>

namespace {

// With only_singlets zero every record passes; otherwise only records whose dublet is PK_SINGLET
// do.
bool eligible(const PK_peak_t* p, int only_singlets) {
  return !only_singlets || p->dublet == PK_SINGLET;
}

// Both ends are inclusive, and a range with from above to selects nothing.
bool in_range(const PK_peak_t* p, float from, float to) { return from <= p->pos && p->pos <= to; }

} // namespace

float ch2ene(double ch, double ene_quad, double ene_slope, double ene_offset) {
  return (float)(ene_slope * ch + ene_quad * ch * ch + ene_offset);
}

float ene2ch(float ene, float ene_quad, float ene_slope, float ene_offset) {
  if (!std::isfinite(ene) || !std::isfinite(ene_quad) || !std::isfinite(ene_slope) ||
      !std::isfinite(ene_offset))
    return ENE2CH_NONE;
  double ch;
  // Solves quad * ch^2 + slope * ch + (offset - ene) = 0. For example, quad 1, slope 0, offset 0
  // and ene 4 give det 16 and ch (0 + 4) / 2 = 2.
  if (ene_quad != 0.0f) {
    double det = (double)ene_slope * ene_slope - 4.0 * (double)ene_quad * ((double)ene_offset - ene);
    if (det < 0.0) return ENE2CH_NONE;
    ch = (-(double)ene_slope + sqrt(det)) / (2.0 * ene_quad);
    // The minus root is tried only when the plus root is negative. It may be negative too, and
    // that is returned as it is.
    if (ch < 0.0) ch = (-(double)ene_slope - sqrt(det)) / (2.0 * ene_quad);
  } else {
    if (ene_slope == 0.0f) return ENE2CH_NONE;
    ch = ((double)ene - ene_offset) / ene_slope;
  }
  // Narrowing the double to float can overflow to infinity when the quadratic term or the slope is
  // tiny, so the finite check is made on the float.
  float r = (float)ch;
  return std::isfinite(r) ? r : ENE2CH_NONE;
}

int peaks_equal(float peak1, float peak2, float min, float max, float* dist) {
  // Both bounds scale with peak2. With peak2 100, min 0.95 and max 1.05, peak1 must lie in [95,
  // 105], and a peak1 of 102 gives *dist 2.
  if (peak2 * min <= peak1 && peak1 <= peak2 * max) {
    *dist = std::fabs(peak2 - peak1);
    return 1;
  }
  *dist = INFINITY;
  return 0;
}

int get_num_singlets(const PK_peak_t* peaks, int num_peaks) {
  int n = 0;
  for (int i = 0; i < num_peaks; ++i)
    if (peaks[i].dublet == PK_SINGLET) ++n;
  return n;
}

int find_singlet_index(const PK_peak_t* peaks, int num_peaks, int index) {
  for (int i = 0; i < num_peaks; ++i) {
    if (peaks[i].dublet != PK_SINGLET) continue;
    // index counts down only on singlets. A negative index never reaches zero, so the loop ends
    // and -1 is returned.
    if (index-- == 0) return i;
  }
  return -1;
}

int find_peak_with_closest_ratio(float* ratio, int* index, float peak, const PK_peak_t* peaks,
                                 int num_peaks, float nominal, float min_ratio, float max_ratio,
                                 int only_singlets) {
  *index = -1;
  *ratio = 0.0f;
  float best = INFINITY;
  for (int i = 0; i < num_peaks; ++i) {
    if (!eligible(&peaks[i], only_singlets)) continue;
    // If peak and pos are both 0, the ratio is NaN and fails the range test below, because every
    // comparison with NaN is false.
    float r = peak / peaks[i].pos;
    if (!(min_ratio <= r && r <= max_ratio)) continue;
    float dist = std::fabs(r - nominal);
    if (dist < best) {
      best = dist;
      *ratio = r;
      *index = i;
    }
  }
  return *index >= 0;
}

int find_peaks_in_range(int* num_found, const PK_peak_t* peaks, int num_peaks, float min_range,
                        float max_range, int only_singlets) {
  int n = 0;
  for (int i = 0; i < num_peaks; ++i)
    if (eligible(&peaks[i], only_singlets) && in_range(&peaks[i], min_range, max_range)) ++n;
  *num_found = n;
  return n;
}

int find_max_peak_in_range(int* peak, int* num_found, const PK_peak_t* peaks, int num_peaks,
                           float min_range, float max_range, int only_singlets) {
  *peak = -1;
  *num_found = 0;
  // best_area starts at 0, so only a record with a positive area can be chosen. If every record in
  // range has area 0 or less, *num_found is non-zero but 0 is returned with *peak -1.
  int best_area = 0;
  for (int i = 0; i < num_peaks; ++i) {
    if (!eligible(&peaks[i], only_singlets) || !in_range(&peaks[i], min_range, max_range)) continue;
    ++*num_found;
    if (peaks[i].area > best_area) {
      best_area = peaks[i].area;
      *peak = i;
    }
  }
  return *peak >= 0;
}

int find_closest_peak_in_range(int* peak, int* num_found, const PK_peak_t* peaks, int num_peaks,
                               float nominal, int only_singlets) {
  *peak = -1;
  *num_found = 0;
  float best = INFINITY;
  for (int i = 0; i < num_peaks; ++i) {
    if (!eligible(&peaks[i], only_singlets)) continue;
    *num_found = 1;
    float dist = std::fabs(peaks[i].pos - nominal);
    if (dist < best) {
      best = dist;
      *peak = i;
    }
  }
  return *peak >= 0;
}

int find_peaks_with_ratio2(const PK_peak_t* peaks, int num_peaks, float ratio, float from,
                           float to, float r_min, float r_max, int only_singlets, int* i1,
                           int* i2) {
  *i1 = 0;
  *i2 = 0;
  int count = 0;
  float best = INFINITY;
  for (int a = 0; a < num_peaks; ++a) {
    if (!eligible(&peaks[a], only_singlets) || !in_range(&peaks[a], from, to)) continue;
    // a and b may be the same record, which gives a ratio of exactly 1.
    for (int b = 0; b < num_peaks; ++b) {
      if (!eligible(&peaks[b], only_singlets) || !in_range(&peaks[b], from, to)) continue;
      float cur = peaks[a].pos / peaks[b].pos;
      if (!(ratio * r_min <= cur && cur <= ratio * r_max)) continue;
      ++count;
      // The distance is relative to ratio. For example, ratio 2 and cur 1.9 give 0.05. The count
      // includes every pair in the window, not just the best one.
      float dist = std::fabs(1.0f - cur / ratio);
      if (dist < best) {
        best = dist;
        *i1 = a;
        *i2 = b;
      }
    }
  }
  return count;
}

int find_peaks_with_ratio3(const PK_peak_t* peaks, int num_peaks, float ratio1, float ratio2,
                           float from, float to, float r_min, float r_max, int only_singlets,
                           int* i1, int* i2, int* i3) {
  *i1 = *i2 = *i3 = 0;
  // Returns the first triple in a, b, c loop order, not the closest one. The test on c is
  // independent of b, and c may equal a or b.
  for (int a = 0; a < num_peaks; ++a) {
    if (!eligible(&peaks[a], only_singlets) || !in_range(&peaks[a], from, to)) continue;
    for (int b = 0; b < num_peaks; ++b) {
      if (!eligible(&peaks[b], only_singlets) || !in_range(&peaks[b], from, to)) continue;
      float rb = peaks[a].pos / peaks[b].pos;
      if (!(ratio1 * r_min <= rb && rb <= ratio1 * r_max)) continue;
      for (int c = 0; c < num_peaks; ++c) {
        if (!eligible(&peaks[c], only_singlets) || !in_range(&peaks[c], from, to)) continue;
        float rc = peaks[a].pos / peaks[c].pos;
        if (ratio2 * r_min <= rc && rc <= ratio2 * r_max) {
          *i1 = a;
          *i2 = b;
          *i3 = c;
          return 1;
        }
      }
    }
  }
  return 0;
}
