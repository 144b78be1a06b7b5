// Peak search: smooth, take the local maxima as candidates, estimate each
// from the smoothed data, refine it with a Gaussian fit, accept it by the
// tests of the fit module. All storage is on the stack: it runs once per
// stabilisation step on the acquisition thread.
#include "peaks/peak_search.h"

#include "log/log.h"
#include "peaks/peak_filter.h"
#include "peaks/peak_fit.h"
#include "peaks/peak_util.h"

#include <cmath>
#include <cstring>

namespace {

struct search_t {
  const float* work; // smoothed spectrum of the current pass
  int nch;
  float fwhmCs;
  int flags;
  PK_peak_t* peaks;
  int num_peaks;
  int max_num_peaks;
};

int round_int(double v) { return (int)lround(v); }

// Local maxima of the smoothed spectrum, ascending, at most 80.
void add_pp(float* pp, int* num, float candidate, int nch) {
  for (int i = 0; i < *num; ++i)
    if (std::fabs(pp[i] - candidate) / (float)nch < 1e-6f) return;
  if (*num < PK_MAX_CANDIDATES) pp[(*num)++] = candidate;
}

int guess_peaks(const float* work, int nch, float* pp) {
  int num = 0;
  float previous = 0.0f;
  for (int i = 0; i + 1 < nch; ++i) {
    float d = work[i + 1] - work[i];
    if (previous > 0.0f && d <= 0.0f) add_pp(pp, &num, (float)i, nch);
    previous = d;
  }
  return num;
}

// Relative-width bands around the resolution model F at the peak.
struct fwhm_bound_t {
  float narrow_lo; // 0.4 F
  float lo;        // 0.6 F
  float hi;        // 1.6 k F
  float wide_hi;   // 2.2 k F
};

fwhm_bound_t calc_fwhm_bound(float F, float k) {
  return {0.4f * F, 0.6f * F, 1.6f * k * F, 2.2f * k * F};
}

float low_channel_factor(float pos) { return pos < 15.0f ? 1.5f : 1.0f; }

// A decoded component must have a believable width of its own.
bool component_admissible(const search_t* s, const PK_peak_t* c, int from, int to) {
  float F = estimate_rel_fwhm(c->pos, s->fwhmCs, s->nch, s->flags);
  float k = low_channel_factor(c->pos);
  if (!(c->rel_fwhm >= 0.6f * F && c->rel_fwhm <= 1.6f * k * F)) return false;
  if (!(c->pos >= (float)from && c->pos <= (float)to)) return false;
  return peak_check_params(c, s->nch) == 0;
}

void decode_dublet(search_t* s, PK_peak_t* p) {
  log_write("ANAL_PP", "Trying to decode...\n");
  int from = (int)((float)p->left - p->fwhm);
  int to = (int)((float)p->right + p->fwhm);
  if (from < 0) from = 0;
  if (to > s->nch - 1) to = s->nch - 1;
  float best_fit = INFINITY;
  bool found = false;
  PK_peak_t best1, best2;
  for (int second = from; second < to; ++second) {
    log_write("ANAL_PP", "Testing second peak on %d...\n", second);
    PK_peak_t c1, c2;
    memset(&c1, 0, sizeof c1);
    memset(&c2, 0, sizeof c2);
    float fit = INFINITY;
    if (PK_gauss2(s->work, s->nch, s->flags, p->pos, (float)second, p->ampl, p->fwhm, p->bg_a0,
                  p->bg_a1, &c1, &c2, &fit) != 0)
      continue;
    peak_rel_fwhm(&c1);
    peak_rel_fwhm(&c2);
    peak_area(s->work, s->nch, &c1);
    peak_area(s->work, s->nch, &c2);
    if (!component_admissible(s, &c1, from, to) || !component_admissible(s, &c2, from, to))
      continue;
    if (fit < best_fit) {
      best_fit = fit;
      best1 = c1;
      best2 = c2;
      found = true;
    }
  }
  if (!found) {
    log_write("ANAL_PP3", "Decoding failed!\n");
    add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, p);
    return;
  }
  // The fit is deterministic, so the best pair kept above is the refit.
  log_write("ANAL_PP3", "Dublet decoded:pp1=%.1f(fwhm=%.2f), pp2=%.1f(fwhm=%.2f), QFit:%f\n",
            (double)best1.pos, (double)best1.rel_fwhm, (double)best2.pos,
            (double)best2.rel_fwhm, (double)best_fit);
  add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, &best1);
  add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, &best2);
  if (s->flags & PK_OPT_KEEP_WIDE) {
    p->dublet |= PK_DECODED_WIDE;
    add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, p);
  }
}

void peak_analysis(search_t* s, float pp) {
  log_write("ANAL_PP", "Testing possible peak on %f...\n", (double)pp);
  PK_peak_t peak;
  memset(&peak, 0, sizeof peak);
  if (estimate_peak_params(s->work, s->nch, pp, s->fwhmCs, s->flags, &peak) != 0) return;
  if (PK_gauss(s->work, s->nch, &peak) != 0) {
    log_write("ANAL_PP2", "Gaussian fitting failed!\n");
    return;
  }
  if (peak.pos < 0.0f || peak.pos > (float)(s->nch - 1)) {
    log_write("ANAL_PP2", "Invalid peak position!\n");
    return;
  }
  log_write("ANAL_PP", "Peak pos:%.1f left:%d right:%d bg_a0:%f bg_a1:%f QFit:%f\n",
            (double)peak.pos, peak.left, peak.right, (double)peak.bg_a0, (double)peak.bg_a1,
            (double)peak.qfit);
  peak_area(s->work, s->nch, &peak);
  peak_rel_fwhm(&peak);
  float F = estimate_rel_fwhm(peak.pos, s->fwhmCs, s->nch, s->flags);
  float k = low_channel_factor(peak.pos);
  log_write("ANAL_PP", "Fwhm:%.1fch RelFwhm:%.2f%% [%d %d]\n", (double)peak.fwhm,
            (double)peak.rel_fwhm, peak.left, peak.right);
  if (s->flags & PK_OPT_CLASSIFY) {
    fwhm_bound_t b = calc_fwhm_bound(F, k);
    float r = peak.rel_fwhm;
    if (b.lo < r && r < b.hi) {
      log_write("ANAL_PP", "RelFwhm %.2f%% in range (%.2f,%.2f).\n", (double)r, (double)b.lo,
                (double)b.hi);
      peak.dublet = PK_SINGLET;
    } else if (b.lo < r && r < b.wide_hi) {
      log_write("ANAL_PP", "RelFwhm %.2f%% in range (%.2f,%.2f,%.2f).\n", (double)r,
                (double)b.lo, (double)b.hi, (double)b.wide_hi);
      peak.dublet = PK_LARGE_DUBLET;
    } else if (b.narrow_lo < r && r < b.hi) {
      log_write("ANAL_PP", "RelFwhm %.2f%% in range (%.2f,%.2f,%.2f).\n", (double)r,
                (double)b.lo, (double)b.hi, (double)b.wide_hi);
      peak.dublet = PK_NARROW_DUBLET;
    } else {
      log_write("ANAL_PP2", "RelFwhm %.2f%% is not in range (%.2f,%.2f,%.2f)!\n", (double)r,
                (double)b.lo, (double)b.hi, (double)b.wide_hi);
      return;
    }
  }
  if (peak_check_params(&peak, s->nch) != 0) return;
  if (peak.dublet == PK_SINGLET) {
    if (add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, &peak) == 0)
      log_write("ANAL_PP3", "Accepted as singlet.\n");
  } else if (peak.dublet == PK_LARGE_DUBLET) {
    log_write("ANAL_PP3", "Accepted as large dublet.\n");
    if (s->flags & PK_OPT_DECODE) {
      decode_dublet(s, &peak);
    } else {
      log_write("ANAL_PP3", "Decoding failed!\n");
      add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, &peak);
    }
  } else {
    log_write("ANAL_PP3", "Accepted as narrow dublet.\n");
    add_peak(s->peaks, &s->num_peaks, s->max_num_peaks, &peak);
  }
}

} // namespace

int estimate_peak_params(const float* work, int nch, float pp, float fwhmCs, int flags,
                         PK_peak_t* peak) {
  float F = estimate_rel_fwhm(pp, fwhmCs, nch, flags);
  float width = F / 100.0f * pp;
  if (!(width >= 2.0f)) width = 2.0f;
  int idel = round_int(0.3 * width);
  log_write("ANAL_PP", "width:%f idel:%d\n", (double)width, idel);

  int maxp = (int)pp;
  if (maxp < 0 || maxp >= nch) return -1;
  int ymax = (int)work[maxp];
  double k = maxp <= 29 ? 2.0 : 1.2;
  int ir1 = round_int(maxp - k * width);
  int ir2 = round_int(maxp + k * width);
  if (ir1 < 0) ir1 = 0;
  if (ir2 > nch - 1) ir2 = nch - 1;

  // Walk out from the top until the spectrum turns up again; weak peaks
  // (ymax <= 10) are too noisy for that and take the whole window.
  int left = ir1;
  for (int i = maxp - idel; i - 1 >= ir1; --i) {
    left = i;
    if (ymax > 10 && work[i - 1] >= work[i]) break;
  }
  int right = ir2;
  for (int i = maxp + idel; i + 1 <= ir2; ++i) {
    right = i;
    if (ymax > 10 && work[i] <= work[i + 1]) break;
  }
  if (right <= left) {
    log_write("ANAL_PP2", "Too narrow or too small,rejecting!\n");
    return -1;
  }

  float yl = (float)(int)work[left];
  float yr = (float)(int)work[right];
  float a1 = (yr - yl) / (float)(right - left);
  float a0 = yl - a1 * (float)left;
  float amplitude = work[maxp] - a0 - a1 * (float)maxp;
  auto half = [&](int c) { return a0 + a1 * (float)c + amplitude / 2.0f; };

  // Half-maximum crossings. Where the region ends before the spectrum falls
  // to half maximum, the region edge is the best bound there is, and no
  // sub-channel correction applies to it.
  int nl = left;
  float x1 = 0.0f;
  for (int i = maxp - 1; i >= left; --i) {
    if (work[i] < half(i)) {
      nl = i + 1;
      float num = work[nl] - half(nl);
      float den = (work[nl] - work[nl - 1]) - a1;
      x1 = den != 0.0f ? num / den : num;
      break;
    }
  }
  int nr = right;
  float x2 = 0.0f;
  for (int i = maxp + 1; i <= right; ++i) {
    if (work[i] < half(i)) {
      nr = i - 1;
      float num = work[nr] - half(nr);
      float den = (work[nr] - work[nr + 1]) + a1;
      x2 = den != 0.0f ? num / den : num;
      break;
    }
  }
  peak->ampl = amplitude;
  peak->fwhm = (float)(nr - nl) + x1 + x2;
  peak->pos = (float)maxp;
  peak->bg_a0 = a0;
  peak->bg_a1 = a1;
  peak->left = left;
  peak->right = right;
  log_write("ANAL_PP", "center:%.1f ampl:%f left:%d right:%d\n", (double)peak->pos,
            (double)amplitude, left, right);
  return 0;
}

int add_peak(PK_peak_t* peaks, int* num_peaks, int max_num_peaks, const PK_peak_t* peak) {
  // Two candidates on the flanks of one line fit to nearly the same centre;
  // a quarter of the listed line's width tells them from a neighbour.
  for (int i = 0; i < *num_peaks; ++i) {
    if (std::fabs(peaks[i].pos - peak->pos) < 0.25f * peaks[i].fwhm) {
      log_write("ANAL_PP2", "Rejected, already in list!\n");
      return -1;
    }
  }
  if (*num_peaks >= max_num_peaks) {
    log_write("ANAL_PP2", "Rejected, list full!\n");
    return -1;
  }
  peaks[(*num_peaks)++] = *peak;
  return 0;
}

void calc_energies(PK_peak_t* peaks, int num_peaks, const float* a3) {
  if (!peaks || !a3) return;
  for (int i = 0; i < num_peaks; ++i) peaks[i].energy = ch2ene(peaks[i].pos, a3[2], a3[1], a3[0]);
}

int PK_search_peaks(const int* spectrum, int nch, float fwhmCs, PK_peak_t* peaks,
                    int max_num_peaks, const float* a3, int flags) {
  if (!spectrum || nch < 1 || nch > PK_MAX_CHANNELS) return -1;
  if (!peaks || max_num_peaks < 0) max_num_peaks = 0;
  float work[PK_MAX_CHANNELS];
  float pp[PK_MAX_CANDIDATES];
  search_t s = {work, nch, fwhmCs, flags, peaks, 0, max_num_peaks};
  int passes = (flags & PK_OPT_SECOND_PASS) ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass == 0) {
      for (int i = 0; i < nch; ++i) work[i] = (float)spectrum[i];
    } else {
      // The continuum of the smoothed first pass, taken off the raw counts,
      // leaves lines that sat on steep continuum parts.
      PK_bg_spectrum(work, nch, peaks, s.num_peaks);
      for (int i = 0; i < nch; ++i) work[i] = (float)spectrum[i] - work[i];
    }
    PK_filter_avg(work, nch, 8.0f);
    PK_filter_gauss(work, nch);
    int num_pp = guess_peaks(work, nch, pp);
    for (int c = 0; c < num_pp; ++c) {
      peak_analysis(&s, pp[c]);
      log_write("ANAL_PP", "\n");
    }
  }
  calc_energies(peaks, s.num_peaks, a3);
  return s.num_peaks;
}
