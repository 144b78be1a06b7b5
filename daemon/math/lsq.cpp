// Activity calculation. The etalons give, channel by channel, the net count
// rate one unit of each component produces (the responses); the sample's
// net spectrum is fitted with them by weighted least squares while a small
// gain factor is scanned to line the sample up with the calibration.
//
// Every input is checked first: a zero time, mass or etalon activity would
// divide by zero, and the caller keeps its previous results on any failure.
#include "math/lsq.h"

#include "log/log.h"

#include <cmath>
#include <cstring>

namespace {

#define LSQ_MAX_ALL_ROIS (LSQ_MAX_ROIS * (SAMPLE_MAX_COMPONENTS + 1))

const int kGridPoints = 50;
const double kNoFit = 60000.0; // a quality at or above this is no fit at all

double minutes(int64_t ms) { return (double)ms / 60000.0; }

bool positive(double v) { return v > 0.0 && std::isfinite(v); }

// The components (and their etalons) taking part in one fit.
struct selection_t {
  int n;
  int idx[SAMPLE_MAX_COMPONENTS]; // etalon / component index
};

struct fit_result_t {
  double coef[SAMPLE_MAX_COMPONENTS];
  double sd[SAMPLE_MAX_COMPONENTS];
  double q;
  double gain;
};

int validate(const sample_t* sample, const etalons_t* etalons, const selection_t& sel,
             const background_t* bg, int ch_cnt) {
  if (sel.n < 1 || sel.n > SAMPLE_MAX_COMPONENTS || ch_cnt < 1 || ch_cnt > LSQ_CHANNELS) return -1;
  if (sample->live_time <= 0 || bg->live_time <= 0 || !positive(sample->weight)) return -1;
  for (int j = 0; j < sel.n; ++j) {
    const etalon_t& e = etalons->etalons[sel.idx[j]];
    if (e.calib_live_time <= 0 || e.bg_live_time <= 0 || !positive(e.weight)) return -1;
    if (!positive(e.activity[sel.idx[j]])) return -1; // its own component
    for (int i = 0; i < sel.n; ++i)
      if (!std::isfinite(e.activity[sel.idx[i]])) return -1;
  }
  return 0;
}

bool region_valid(const roi_t& r, int nch) { return 0 <= r.from && r.from <= r.to && r.to <= nch - 1; }

int compress_ch(int ch, int reduce) {
  return reduce == 1 ? reduce_ch_tri(ch) : reduce == 2 ? reduce_ch_duo(ch) : ch;
}

// Spectrum as doubles, compressed when asked.
void load(const int* in, int ch_cnt, int reduce, double* tmp, double* out) {
  for (int i = 0; i < ch_cnt; ++i) (reduce ? tmp : out)[i] = in[i];
  if (reduce == 1) reduce_spc_tri(tmp, out);
  if (reduce == 2) reduce_spc_duo(tmp, out);
}

// Row layout of the one heap block of working spectra.
enum { ROW_SAMPLE, ROW_BG, ROW_RESCALED, ROW_TMP, ROW_FULL, ROW_FIRST_ETALON };

int fit(const sample_t* sample, const etalons_t* etalons, const selection_t& sel,
        const background_t* bg, const roi_t* rois_in, int num_rois, int ch_cnt, int reduce,
        fit_result_t* out, float* corrected_spec) {
  if (validate(sample, etalons, sel, bg, ch_cnt) != 0) return -1;
  if (num_rois < 0 || num_rois > LSQ_MAX_ALL_ROIS) return -1;
  if (ch_cnt != LSQ_CHANNELS || (reduce != 1 && reduce != 2)) reduce = 0;
  int nch = reduce == 1 ? LSQ_TRI_CHANNELS : reduce == 2 ? LSQ_DUO_CHANNELS : ch_cnt;
  int n = sel.n;

  // Regions in compressed channels; compression can make neighbours share a
  // channel, which must be fitted once.
  roi_t rois[LSQ_MAX_ALL_ROIS];
  for (int r = 0; r < num_rois; ++r) {
    if (!region_valid(rois_in[r], ch_cnt)) return -1;
    rois[r] = {compress_ch(rois_in[r].from, reduce), compress_ch(rois_in[r].to, reduce)};
    if (!region_valid(rois[r], nch)) return -1;
  }
  num_rois = roi_join_sort_n(rois, num_rois);
  int channels[LSQ_CHANNELS];
  int nfit = 0;
  for (int r = 0; r < num_rois; ++r)
    for (int c = rois[r].from; c <= rois[r].to; ++c) channels[nfit++] = c;
  if (nfit <= n) return -1; // no degrees of freedom left for an uncertainty

  matrix_t spectra, resp, work;
  if (alloc_matrix(&spectra, ROW_FIRST_ETALON + 2 * n, LSQ_CHANNELS) != 0) return -1;
  if (alloc_matrix(&resp, n, nfit) != 0) {
    free_matrix(&spectra);
    return -1;
  }
  if (alloc_matrix(&work, 2, nfit) != 0) { // weights and data of the sample fit
    free_matrix(&resp);
    free_matrix(&spectra);
    return -1;
  }
  auto row = [&](int r) { return spectra.data + (size_t)r * LSQ_CHANNELS; };
  double* tmp = row(ROW_TMP);
  load(sample->spec, ch_cnt, reduce, tmp, row(ROW_SAMPLE));
  load(bg->spec, ch_cnt, reduce, tmp, row(ROW_BG));
  for (int j = 0; j < n; ++j) {
    const etalon_t& e = etalons->etalons[sel.idx[j]];
    load(e.calib_spec, ch_cnt, reduce, tmp, row(ROW_FIRST_ETALON + 2 * j));
    load(e.bg_spec, ch_cnt, reduce, tmp, row(ROW_FIRST_ETALON + 2 * j + 1));
  }

  int result = -1;
  // Etalon matrix: A[i][j] = mass_j * T_cal,j / 1000 * activity of component i in etalon j.
  double A[SAMPLE_MAX_COMPONENTS * SAMPLE_MAX_COMPONENTS];
  double r_et[SAMPLE_MAX_COMPONENTS];
  for (int j = 0; j < n; ++j) {
    const etalon_t& e = etalons->etalons[sel.idx[j]];
    double t_cal = minutes(e.calib_live_time);
    r_et[j] = t_cal / minutes(e.bg_live_time);
    for (int i = 0; i < n; ++i) A[i * n + j] = e.weight * t_cal / 1000.0 * e.activity[sel.idx[i]];
  }
  double x[SAMPLE_MAX_COMPONENTS], sh[SAMPLE_MAX_COMPONENTS * SAMPLE_MAX_COMPONENTS],
      sd[SAMPLE_MAX_COMPONENTS], q;
  double t_s = minutes(sample->live_time);
  double r = t_s / minutes(bg->live_time);
  double mass = sample->weight * t_s / 1000.0;
  double lower = 0.94, upper = 1.06;
  bool have_best = false;
  double* wts = work.data;
  double* ys = work.data + nfit;
  double* sample_c = row(ROW_SAMPLE);
  double* bg_c = row(ROW_BG);
  double* resc = row(ROW_RESCALED);

  // Responses, channel by channel.
  for (int k = 0; k < nfit; ++k) {
    int c = channels[k];
    double y[SAMPLE_MAX_COMPONENTS], w[SAMPLE_MAX_COMPONENTS];
    for (int j = 0; j < n; ++j) {
      double cal = row(ROW_FIRST_ETALON + 2 * j)[c];
      double b = row(ROW_FIRST_ETALON + 2 * j + 1)[c];
      y[j] = cal - r_et[j] * b;
      double var = cal + r_et[j] * r_et[j] * b;
      w[j] = 1.0 / (var != 0.0 ? var : 1.0);
    }
    if (lst_sqr(n, n, A, w, y, x, sh, sd, nullptr, &q) != 0) goto done;
    for (int i = 0; i < n; ++i) resp.data[(size_t)i * nfit + k] = x[i];
  }

  out->q = kNoFit;
  for (int sweep = 0; sweep < 2; ++sweep) {
    double step = (upper - lower) / kGridPoints;
    for (int s = 0; s < kGridPoints; ++s) {
      double g = lower + s * step;
      int first_valid, end_valid;
      lsq_gain(sample_c, nch, g, resc, &first_valid, &end_valid);
      // Only channels that the re-scaled spectrum really covers are fitted;
      // the fit channels are ascending, so they are one run of columns.
      int p0 = 0, p1 = nfit;
      while (p0 < nfit && channels[p0] < first_valid) ++p0;
      while (p1 > p0 && channels[p1 - 1] >= end_valid) --p1;
      if (p1 - p0 <= n) continue;
      for (int k = p0; k < p1; ++k) {
        int c = channels[k];
        ys[k] = resc[c] - r * bg_c[c];
        double var = resc[c] + r * r * bg_c[c];
        wts[k] = 1.0 / (var > 1.0 ? var : 1.0);
      }
      if (lst_sqr_strided(n, p1 - p0, resp.data + p0, nfit, wts + p0, ys + p0, x, sh, sd, &q) != 0)
        goto done;
      if (q < out->q) {
        out->q = q;
        out->gain = g;
        for (int i = 0; i < n; ++i) {
          out->coef[i] = x[i];
          out->sd[i] = sd[i];
        }
        have_best = true;
      }
    }
    if (!have_best) goto done; // no grid point fitted
    // The second sweep refines around the best point of the first.
    lower = out->gain - step;
    upper = out->gain + step;
  }
  for (int i = 0; i < n; ++i) {
    out->coef[i] /= mass;
    out->sd[i] /= mass;
  }
  if (corrected_spec) {
    double* full = row(ROW_FULL);
    for (int i = 0; i < ch_cnt; ++i) tmp[i] = sample->spec[i];
    int first_valid, end_valid;
    lsq_gain(tmp, ch_cnt, out->gain, full, &first_valid, &end_valid);
    for (int i = 0; i < ch_cnt; ++i)
      corrected_spec[i] = (i >= first_valid && i < end_valid) ? (float)full[i] : 0.0f;
  }
  result = 0;
done:
  free_matrix(&work);
  free_matrix(&resp);
  free_matrix(&spectra);
  return result;
}

// Whether counts remain that neither the background nor the fitted
// components explain: the expected spectrum is the background plus each
// etalon's net spectrum scaled to the sample's activity, mass and time.
int check_unknown(const int* rescaled, const sample_t* work, const float* activity,
                  const etalons_t* etalons, const selection_t& sel, const background_t* bg,
                  int ch_cnt) {
  int expected[LSQ_CHANNELS];
  double t_s = minutes(work->live_time);
  for (int k = 0; k < ch_cnt; ++k) expected[k] = 0;
  double f[SAMPLE_MAX_COMPONENTS];
  for (int j = 0; j < sel.n; ++j) {
    const etalon_t& e = etalons->etalons[sel.idx[j]];
    double et_act = e.activity[sel.idx[j]];
    f[j] = activity[j] / et_act;
    log_write("LSQ", "EtAct   = %6.2f    SmpAct   = %6.2f        F    =   %6.2f\n", et_act,
              (double)activity[j], f[j]);
  }
  for (int k = 0; k < ch_cnt; ++k) {
    double v = bg->spec[k] * t_s / minutes(bg->live_time);
    for (int j = 0; j < sel.n; ++j) {
      const etalon_t& e = etalons->etalons[sel.idx[j]];
      double t_cal = minutes(e.calib_live_time);
      double net = e.calib_spec[k] - e.bg_spec[k] * t_cal / minutes(e.bg_live_time);
      double part = net * (t_s / t_cal) * f[j] * (work->weight / e.weight);
      if (part > 0.0) v += part;
    }
    expected[k] = v < 2e9 ? (int)v : 2000000000;
  }
  if (check_act_over_bg(rescaled, work->live_time, expected, work->live_time, ch_cnt)) {
    log_write("LSQ", "Unknown nuclide!\n");
    return 1;
  }
  return 0;
}

} // namespace

int calc_activity(sample_t* sample, const etalons_t* etalons, const background_t* bg,
                  const rois_t* rois, int ch_cnt, float* gain_correction, float* corrected_spec,
                  int reduce) {
  if (!sample || !etalons || !bg || !rois || rois->num < 0 || rois->num > LSQ_MAX_ROIS) return -1;
  if (etalons->num < 1 || etalons->num > SAMPLE_MAX_COMPONENTS) return -1;
  selection_t sel;
  sel.n = etalons->num;
  for (int i = 0; i < sel.n; ++i) sel.idx[i] = i;
  fit_result_t res;
  if (fit(sample, etalons, sel, bg, rois->rois, rois->num, ch_cnt, reduce, &res, corrected_spec) != 0)
    return -1;
  for (int i = 0; i < sel.n; ++i) {
    sample->activity[i] = (float)res.coef[i];
    sample->act_sd[i] = (float)res.sd[i];
  }
  sample->q_of_fit = (float)res.q;
  if (gain_correction) *gain_correction = (float)res.gain;
  return 0;
}

int lsq_calc_activity(sample_t* sample, const etalons_t* etalons, const background_t* bg,
                      const rois_t* rois, int ch_cnt, int adaptive_matrix, int check_summ_act,
                      int check_summ_norm_act, int reduction) {
  if (!sample || !etalons || !bg || etalons->num < 1 || etalons->num > SAMPLE_MAX_COMPONENTS ||
      ch_cnt < 1 || ch_cnt > LSQ_CHANNELS || (rois && (rois->num < 0 || rois->num > LSQ_MAX_ROIS))) {
    log_write("LSQ", "LSQ error:%d\n", -1);
    return -1;
  }
  int num = etalons->num;
  for (int j = 0; j < num; ++j)
    if (etalons->etalons[j].rois.num < 0 || etalons->etalons[j].rois.num > LSQ_MAX_ROIS) {
      log_write("LSQ", "LSQ error:%d\n", -1);
      return -1;
    }
  int used[SAMPLE_MAX_COMPONENTS];
  for (int i = 0; i < num; ++i) used[i] = 1;

  sample_t work; // the work copies are large stack objects (about 16 KB together)
  float corrected[LSQ_CHANNELS];
  int rescaled[LSQ_CHANNELS];
  selection_t sel = {0, {0}};
  fit_result_t res;
  int above_limit = 0, unknown = 0;
  float summ_act = 0.0f, summ_norm = 0.0f, gain = 1.0f;
  int part_above[SAMPLE_MAX_COMPONENTS] = {0};
  int passes = adaptive_matrix ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    selection_t s = {0, {0}};
    for (int i = 0; i < num; ++i)
      if (used[i]) s.idx[s.n++] = i;
    if (s.n == 0) break; // nothing detected: no second fit to make
    sel = s;
    roi_t all[LSQ_MAX_ALL_ROIS];
    int nroi = 0;
    for (int j = 0; j < sel.n; ++j) {
      const rois_t& er = etalons->etalons[sel.idx[j]].rois;
      for (int r = 0; r < er.num; ++r) all[nroi++] = er.rois[r];
    }
    if (rois)
      for (int r = 0; r < rois->num; ++r) all[nroi++] = rois->rois[r];
    // Every region must be valid before joining can hide a bad one.
    for (int r = 0; r < nroi; ++r)
      if (!region_valid(all[r], ch_cnt)) {
        log_write("LSQ", "LSQ error:%d\n", -1);
        return -1;
      }
    nroi = roi_join_sort_n(all, nroi);

    work = *sample;
    if (fit(&work, etalons, sel, bg, all, nroi, ch_cnt, reduction, &res, corrected) != 0) {
      log_write("LSQ", "LSQ error:%d\n", -1);
      return -1;
    }
    float alarm[SAMPLE_MAX_COMPONENTS];
    int64_t add[SAMPLE_MAX_COMPONENTS];
    for (int m = 0; m < sel.n; ++m) {
      work.activity[m] = (float)res.coef[m];
      work.act_sd[m] = (float)res.sd[m];
      alarm[m] = etalons->alarm_limit[sel.idx[m]];
      add[m] = etalons->etalons[sel.idx[m]].add_to_summ;
    }
    work.summ_limit = sample->summ_limit;
    above_limit = check_partial_limit(&work, alarm, sel.n);
    above_limit |= check_summary_limit(&work, alarm, add, sel.n, check_summ_act, check_summ_norm_act);
    for (int m = 0; m < sel.n; ++m) part_above[m] = work.part_above_limit[m];
    summ_act = work.summ_act;
    summ_norm = work.summ_norm_act;
    gain = (float)res.gain;
    // Judged afresh on every pass and every call.
    unknown = 0;
    if (check_act_over_bg(work.spec, work.live_time, bg->spec, bg->live_time, ch_cnt)) {
      for (int k = 0; k < ch_cnt; ++k) rescaled[k] = (int)corrected[k];
      unknown = check_unknown(rescaled, &work, work.activity, etalons, sel, bg, ch_cnt);
    }
    if (pass == 0 && adaptive_matrix)
      for (int m = 0; m < sel.n; ++m)
        if (work.activity[m] < etalons->det_limit[sel.idx[m]]) used[sel.idx[m]] = 0;
  }

  for (int i = 0; i < num; ++i) {
    int m = -1;
    for (int k = 0; k < sel.n; ++k)
      if (sel.idx[k] == i && used[i]) m = k;
    if (m < 0) {
      sample->activity[i] = 0.0f;
      sample->act_sd[i] = 0.0f;
      sample->part_above_limit[i] = 0;
      sample->below_det[i] = 1;
      continue;
    }
    sample->activity[i] = (float)res.coef[m];
    sample->act_sd[i] = (float)res.sd[m];
    sample->part_above_limit[i] = part_above[m];
    sample->below_det[i] =
        sample->activity[i] < etalons->det_limit[i] || sample->act_sd[i] > sample->activity[i];
  }
  sample->q_of_fit = (float)res.q;
  sample->summ_act = summ_act;
  sample->summ_norm_act = summ_norm;
  sample->above_limit = above_limit;
  sample->gain_correction = gain;
  sample->unknown_nuclide = unknown;
  log_write("LSQ", "Above limit:%x\n", above_limit);
  return 0;
}
