// Limit checks of the assay results and the search for counts that the
// background does not explain. Reported on the "LSQ" level.
#include "log/log.h"
#include "math/lsq.h"

#include <cmath>

// Flags each component whose activity plus one standard deviation exceeds its alarm limit. A limit
// of zero or below skips that component: its flag stays 0 and it adds no bit. Example: activity 8,
// sd 3, limit 10 gives a ratio of 1.1, so it is flagged.
int check_partial_limit(sample_t* sample, const float* alarm_limit, int n) {
  int bits = 0;
  log_write("LSQ", "Partial limit check:\n");
  for (int i = 0; i < n; ++i) {
    sample->part_above_limit[i] = 0;
    float limit = alarm_limit[i];
    log_write("LSQ", "%f\n", (double)limit);
    if (limit > 0.0f) {
      float ratio = (sample->activity[i] + sample->act_sd[i]) / limit;
      sample->part_above_limit[i] = ratio > 1.0f;
      if (sample->part_above_limit[i]) bits |= LSQ_ABOVE_PARTIAL;
      log_write("LSQ", "   activity = %f act_sd = %f alarm limit  = %f above limit = %d\n",
                (double)sample->activity[i], (double)sample->act_sd[i], (double)limit,
                sample->part_above_limit[i]);
    }
  }
  return bits;
}

// Only components with a positive limit and a non-zero add_to_summ count. summ adds activity + sd;
// norm adds that term divided by its limit. Both totals are stored even when neither check is on.
// Example: 4 + 1 with limit 10 and 2 + 1 with limit 5 give summ 8 and norm 0.5 + 0.6 = 1.1, which
// sets the normalised bit.
int check_summary_limit(sample_t* sample, const float* alarm_limit, const int64_t* add_to_summ,
                        int n, int check_summ, int check_norm) {
  log_write("LSQ", "Summary limit check:\n");
  float summ = 0.0f, norm = 0.0f;
  for (int i = 0; i < n; ++i) {
    log_write("LSQ", "   %d:", i);
    if (alarm_limit[i] > 0.0f && add_to_summ[i]) {
      float s = sample->activity[i] + sample->act_sd[i];
      summ += s;
      norm += s / alarm_limit[i];
      log_write("LSQ", "added.\n");
    } else {
      log_write("LSQ", "supressed.\n");
    }
  }
  sample->summ_act = summ;
  sample->summ_norm_act = norm;
  int bits = 0;
  if (check_summ && summ > sample->summ_limit) bits |= LSQ_ABOVE_SUMMARY;
  if (check_norm && norm > 1.0f) bits |= LSQ_ABOVE_NORMALISED;
  log_write("LSQ", "   summary act:%.4f (limit=%.4f)\n", (double)summ, (double)sample->summ_limit);
  log_write("LSQ", "   norm. summary activity:%.4f\n", (double)norm);
  log_write("LSQ", "   above limit: %d\n", bits);
  return bits;
}

int check_act_over_bg(const int* spec, int64_t live_time, const int* ref, int64_t ref_live_time,
                      int ch_cnt) {
  // Without both live times the scale cannot be formed, so no line is reported.
  if (ref_live_time <= 0 || live_time <= 0) return 0;
  double scale = (double)live_time / (double)ref_live_time;
  int result = 0;
  for (int c = 3; c < ch_cnt - 1; ++c) {
    // Windows as wide as the resolution (about 1.19 * sqrt(c) channels each side).
    double w = (118.65 / sqrt((double)c)) * c / 100.0;
    // w grows as 1.1865 * sqrt(c). At c = 4, w is about 2.37, c - w is about 1.63, so the window
    // is skipped. At c = 5, w is about 2.65, giving the window 2..7.
    if (c - w < 2.0) continue;
    int from = (int)(c - w);
    int to = (int)(c + w);
    // The window end only grows with c, so once it passes ch_cnt every later one does too.
    if (to > ch_cnt) break;
    double roi = 0.0, bg = 0.0;
    for (int i = from; i < to && i <= ch_cnt - 2; ++i) {
      roi += spec[i];
      bg += ref[i] * scale;
    }
    // Ten standard deviations either way: only a clear line counts.
    if (bg != 0.0 && bg > 40.0 && roi - 10.0 * sqrt(roi) > bg + 10.0 * sqrt(roi)) {
      log_write("LSQ", "from   = %d    to   =%d    ", from, to);
      log_write("LSQ", "roi   = %d    bg   = %d\n", (int)roi, (int)bg);
      result = 1;
      // With the loop's increment, the search resumes just past this window, so one line is logged
      // once.
      c = to;
    }
  }
  return result;
}
