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
  float live_time_s; // 0: not known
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

// Whether the dip between the maxima at a and b is one counting noise makes
// on a single top. A smoothed channel averages about as many channels as
// the moving average spans, so its noise is sqrt(y / span); lines that are
// resolved dip far deeper than three times that.
bool noise_dip(const search_t* s, float a, float b) {
  int from = (int)(a < b ? a : b), to = (int)(a < b ? b : a);
  float valley = s->work[from];
  for (int i = from + 1; i <= to; ++i)
    if (s->work[i] < valley) valley = s->work[i];
  float lower = s->work[(int)a] < s->work[(int)b] ? s->work[(int)a] : s->work[(int)b];
  float mid = 0.5f * (a + b);
  float span = 1.0f + 2.0f * 0.15f / 100.0f * estimate_rel_fwhm(mid, 8.0f, s->nch, 0) * mid;
  float noise = sqrtf((lower > 1.0f ? lower : 1.0f) / span);
  return lower - valley < 3.0f * noise;
}

// One line among the candidates: its highest maximum and the lowest and
// highest maxima that belong to it.
struct line_t {
  float top, lo, hi;
};

// Maxima closer to a higher one than the FWHM expected there are noise on
// one line's top, not lines of their own: a detector cannot separate them.
// Each line is headed by its highest maximum; the lines come out in
// ascending channel order, as the maxima do.
int group_maxima(const search_t* s, const float* pp, int num_pp, line_t* lines) {
  int order[PK_MAX_CANDIDATES];
  bool taken[PK_MAX_CANDIDATES];
  for (int i = 0; i < num_pp; ++i) {
    taken[i] = false;
    // Insertion by height, highest first; equal heights keep channel order.
    float y = s->work[(int)pp[i]];
    int j = i;
    for (; j > 0 && s->work[(int)pp[order[j - 1]]] < y; --j) order[j] = order[j - 1];
    order[j] = i;
  }
  bool head[PK_MAX_CANDIDATES];
  float lo[PK_MAX_CANDIDATES], hi[PK_MAX_CANDIDATES];
  for (int i = 0; i < num_pp; ++i) head[i] = false;
  for (int o = 0; o < num_pp; ++o) {
    int h = order[o];
    if (taken[h]) continue;
    taken[h] = true;
    head[h] = true;
    lo[h] = hi[h] = pp[h];
    float fwhm = estimate_rel_fwhm(pp[h], s->fwhmCs, s->nch, s->flags) / 100.0f * pp[h];
    for (int c = 0; c < num_pp; ++c) {
      if (taken[c] || std::fabs(pp[c] - pp[h]) >= fwhm || !noise_dip(s, pp[c], pp[h])) continue;
      taken[c] = true;
      if (pp[c] < lo[h]) lo[h] = pp[c];
      if (pp[c] > hi[h]) hi[h] = pp[c];
      log_write("ANAL_PP", "Maximum on %.0f belongs to the line on %.0f\n", (double)pp[c],
                (double)pp[h]);
    }
  }
  int n = 0;
  for (int i = 0; i < num_pp; ++i)
    if (head[i]) lines[n++] = {pp[i], lo[i], hi[i]};
  return n;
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
  return peak_check_params_lt(c, s->nch, s->live_time_s) == 0;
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

double significance(const PK_peak_t* p) {
  return p->area / sqrt((double)p->roi + (double)p->bg);
}

// A weak line takes the whole window, often far wider than the fitted line,
// and the continuum of its flanks drowns it. Where the region spans more
// than two fitted FWHM, its significance is judged on the line's core as
// well (the fitted centre +- 0.75 FWHM, where a Gaussian on a flat
// continuum stands out most), whichever shows it better. Only the judged
// copy takes the core's sums; the record keeps those of its region.
void judge_on_core(const search_t* s, PK_peak_t* judged) {
  if (!((float)(judged->right - judged->left) > 2.0f * judged->fwhm)) return;
  PK_peak_t core = *judged;
  core.left = (int)lround(judged->pos - 0.75f * judged->fwhm);
  core.right = (int)lround(judged->pos + 0.75f * judged->fwhm);
  if (core.left < judged->left) core.left = judged->left;
  if (core.right > judged->right) core.right = judged->right;
  if (core.right - core.left < 2) return;
  peak_area(s->work, s->nch, &core);
  if (significance(&core) <= significance(judged)) return;
  log_write("ANAL_PP", "Core [%d %d]: area:%d bg:%d roi:%d\n", core.left, core.right, core.area,
            core.bg, core.roi);
  judged->roi = core.roi;
  judged->bg = core.bg;
  judged->area = core.area;
}

void peak_analysis(search_t* s, float pp, float lo, float hi) {
  log_write("ANAL_PP", "Testing possible peak on %f...\n", (double)pp);
  PK_peak_t peak;
  memset(&peak, 0, sizeof peak);
  if (estimate_line_params(s->work, s->nch, pp, lo, hi, s->fwhmCs, s->flags, &peak) != 0) return;
  if (PK_gauss(s->work, s->nch, &peak) != 0) {
    log_write("ANAL_PP2", "Gaussian fitting failed!\n");
    return;
  }
  if (peak.pos < 0.0f || peak.pos > (float)(s->nch - 1)) {
    log_write("ANAL_PP2", "Invalid peak position!\n");
    return;
  }
  // A centre outside the fitted channels is no line of them but a slope the
  // Gaussian's flank was laid on (a region the spectrum's end cuts short may
  // hold only its line's left half).
  if (!(s->flags & PK_OPT_EACH_MAXIMUM) &&
      (peak.pos < (float)peak.left || (peak.pos > (float)peak.right && peak.right < s->nch - 1))) {
    log_write("ANAL_PP2", "Peak centre %.1f outside its region [%d %d]!\n", (double)peak.pos,
              peak.left, peak.right);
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
  PK_peak_t judged = peak;
  if (!(s->flags & PK_OPT_EACH_MAXIMUM)) judge_on_core(s, &judged);
  if (peak_check_params_lt(&judged, s->nch, s->live_time_s) != 0) return;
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
  return estimate_line_params(work, nch, pp, pp, pp, fwhmCs, flags, peak);
}

int estimate_line_params(const float* work, int nch, float pp, float lo, float hi, float fwhmCs,
                         int flags, PK_peak_t* peak) {
  float F = estimate_rel_fwhm(pp, fwhmCs, nch, flags);
  float width = F / 100.0f * pp;
  if (!(width >= 2.0f)) width = 2.0f;
  int idel = round_int(0.3 * width);
  log_write("ANAL_PP", "width:%f idel:%d\n", (double)width, idel);

  int maxp = (int)pp;
  if (maxp < 0 || maxp >= nch) return -1;
  int first = lo < pp ? (int)lo : maxp;
  int last = hi > pp ? (int)hi : maxp;
  int ymax = (int)work[maxp];
  double k = maxp <= 29 ? 2.0 : 1.2;
  int ir1 = round_int(maxp - k * width);
  int ir2 = round_int(maxp + k * width);
  if (ir1 < 0) ir1 = 0;
  if (ir2 > nch - 1) ir2 = nch - 1;

  // Walk out from the line's top until the spectrum turns up again; weak
  // peaks (ymax <= 10) are too noisy for that and take the whole window. A
  // top that noise split into several maxima is walked from its outermost
  // ones, so the dip between them does not end the region.
  int left = ir1;
  for (int i = first - idel; i - 1 >= ir1; --i) {
    left = i;
    if (ymax > 10 && work[i - 1] >= work[i]) break;
  }
  int right = ir2;
  for (int i = last + idel; i + 1 <= ir2; ++i) {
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
  return PK_search_peaks_lt(spectrum, nch, fwhmCs, peaks, max_num_peaks, a3, flags, 0.0f);
}

int PK_search_peaks_lt(const int* spectrum, int nch, float fwhmCs, PK_peak_t* peaks,
                       int max_num_peaks, const float* a3, int flags, float live_time_s) {
  if (!spectrum || nch < 1 || nch > PK_MAX_CHANNELS) return -1;
  if (!peaks || max_num_peaks < 0) max_num_peaks = 0;
  float work[PK_MAX_CHANNELS];
  float pp[PK_MAX_CANDIDATES];
  if (flags & PK_OPT_EACH_MAXIMUM || !(live_time_s > 0.0f)) live_time_s = 0.0f;
  search_t s = {work, nch, fwhmCs, flags, peaks, 0, max_num_peaks, live_time_s};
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
    if (flags & PK_OPT_EACH_MAXIMUM) {
      for (int c = 0; c < num_pp; ++c) {
        peak_analysis(&s, pp[c], pp[c], pp[c]);
        log_write("ANAL_PP", "\n");
      }
    } else {
      line_t lines[PK_MAX_CANDIDATES];
      int num_lines = group_maxima(&s, pp, num_pp, lines);
      for (int c = 0; c < num_lines; ++c) {
        peak_analysis(&s, lines[c].top, lines[c].lo, lines[c].hi);
        log_write("ANAL_PP", "\n");
      }
    }
  }
  calc_energies(peaks, s.num_peaks, a3);
  return s.num_peaks;
}
