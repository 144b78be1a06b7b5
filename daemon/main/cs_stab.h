// Cs stabilisation: an operator-started procedure that accumulates spectra
// of a Cs-137 check source until gain control finds the 662 keV line at its
// nominal channel, steering high voltage and digital gain on the way.
//
// Threads: the link commands (start, stop) run on the clients' command
// threads and only leave a request under the pipeline's command lock; the
// acquisition thread takes it at the start of its next second and owns
// everything else. While it runs, the rate sound and the gamma alarms are
// inhibited; when it fails or is stopped, the operating point it started
// from and the inhibition the user had are put back.
#pragma once

#include "math/gain_params.h"
#include "math/spectrum.h"

#include <atomic>

// Cs-stabilisation event results.
#define CS_STAB_EVT_DONE 1
#define CS_STAB_EVT_FAILED 2

// Gain-control type: Cs-137 line, digital gain within [0.95, 1.05], the
// measured resolution kept.
#define CS_STAB_GAIN_TYPE 23

struct cs_stab_t {
  std::atomic<int> request; // the latest command not yet taken (SPECT_REQ_*)
  std::atomic<int> active;  // running, or a start waiting to be taken
  // acquisition thread
  int running;
  int sec;    // seconds since the start
  int settle; // spectra still measured at the previous operating point
  spectrum_t acc[2]; // 1024 and 256 channels
  gain_params_t start_point;
  int user_mixer, user_alarm; // the inhibition before the start
  int gain_runs;              // gain-control steps taken
  // Set by any thread when the client whose inhibition is parked in
  // user_mixer / user_alarm has left: that choice is not put back.
  std::atomic<int> user_mixer_gone, user_alarm_gone;
};

extern cs_stab_t cs_stab;

void cs_stab_init(cs_stab_t* cs);
// 0, or -1 when refused: an assay or an accumulated spectrum is running,
// whose spectra a moving operating point would spoil. A start while it runs
// starts it afresh.
int cs_stab_start(cs_stab_t* cs);
void cs_stab_stop(cs_stab_t* cs);
// Running or about to.
int cs_stab_is_active(const cs_stab_t* cs);
// The client that set the inhibition now parked by a run has left (any
// thread): the run ends with 0 in its place, so a vanished client cannot
// keep the alarms silent through a stabilisation.
void cs_stab_inhibition_owner_left(cs_stab_t* cs, int mixer, int alarm);
// One second (acquisition thread).
void cs_stab_step(cs_stab_t* cs, const spectrum_t* spect1024, const spectrum_t* spect256);
