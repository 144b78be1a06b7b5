// Gamma background estimator: the mean count rate of the place, learnt in
// an acquisition phase of bg_acquire seconds and then, optionally, followed
// slowly by a floating average.
//
// The acquisition thread feeds it once a second and suspends it while a
// gamma alarm is active; the status task and link commands read it, and a
// link command may ask for a new acquisition, which the acquisition thread
// starts at its next value. Every shared field is one atomic word.
#pragma once

#include <atomic>

struct bg_t {
  std::atomic<int> gamma_cur;      // seconds collected in the acquisition phase
  double gamma_summ;               // their counts (acquisition thread only)
  std::atomic<float> gamma_avg;    // counts per second
  std::atomic<int> gamma_suspend;  // 1 freezes the floating update
  std::atomic<int> reacquire;      // a new phase was asked for
};

extern bg_t bg;

void bg_init(bg_t* bg);
// One second's count. The acquisition phase lasts bg_acquire seconds (the
// parameter; below 1 taken as 1, so the phase always ends, and lowering it
// ends a running phase at once); float_bg_min > 0 makes the average float
// afterwards with a time constant of that many minutes.
void bg_gamma_add(bg_t* bg, int cps, float float_bg_min);
// Progress of the acquisition phase, 0..100; 100 once it is complete.
float bg_gamma_get_perc(bg_t* bg);
int bg_gamma_is_complete(bg_t* bg);
float bg_gamma_get_avg(bg_t* bg);
void bg_gamma_suspend(bg_t* bg, int suspend);
// Asks for a new acquisition phase; the old average stays until then.
void bg_reacquire(bg_t* bg);
