// Gamma background estimator.
#include "math/bg.h"

#include "etc/params.h"

// The single estimator that the alarm code suspends, resumes and reads the average from.
bg_t bg;

namespace {

// The parameter is read on every call, so a new bg_acquire applies from the next second.
int phase_len() {
  int len = params_public().bg_acquire;
  return len < 1 ? 1 : len;
}

} // namespace

void bg_init(bg_t* b) {
  b->gamma_cur = 0;
  b->gamma_summ = 0;
  b->gamma_avg = 0;
  b->gamma_suspend = 0;
  b->reacquire = 0;
}

void bg_gamma_add(bg_t* b, int cps, float float_bg_min) {
  // exchange reads and clears the request in one step, so a request made while this runs is kept
  // for the next second. The old gamma_avg stays until the new phase overwrites it.
  if (b->reacquire.exchange(0)) {
    b->gamma_cur = 0;
    b->gamma_summ = 0;
  }
  if (cps <= 0) return; // a second without counts is a dead detector, not a background
  if (b->gamma_cur < phase_len()) {
    b->gamma_summ += cps;
    int cur = b->gamma_cur + 1;
    // Running mean of the phase: 100, 110 and 120 cps over three seconds give 110.
    b->gamma_avg = (float)(b->gamma_summ / cur);
    b->gamma_cur = cur;
    return;
  }
  // Exponential average with a time constant of tau seconds. With float_bg_min 1, tau is 60, so an
  // average of 100 and a second of 160 give 101.
  if (float_bg_min > 0 && !b->gamma_suspend) {
    double tau = (double)float_bg_min * 60.0;
    b->gamma_avg = (float)((cps + (tau - 1) * b->gamma_avg) / tau);
  }
}

// A pending reacquire counts as incomplete, so no gamma alarm is raised against the old average.
int bg_gamma_is_complete(bg_t* b) { return !b->reacquire && b->gamma_cur >= phase_len(); }

float bg_gamma_get_perc(bg_t* b) {
  if (b->reacquire) return 0;
  int len = phase_len(), cur = b->gamma_cur;
  if (cur >= len) return 100.0f;
  return (float)cur * 100.0f / (float)len;
}

float bg_gamma_get_avg(bg_t* b) { return b->gamma_avg; }

void bg_gamma_suspend(bg_t* b, int suspend) { b->gamma_suspend = suspend ? 1 : 0; }

void bg_reacquire(bg_t* b) { b->reacquire = 1; }
