// The measurement callbacks: where front-end and simulator read-outs become
// measurement values. They run on the acquisition thread (or the simulator
// thread, never both): the 50 ms counter drives the rate sound, the
// one-second counter fills the totals record, sends it and feeds survey,
// background and alarms, and each spectrum goes through the spectrum
// pipeline.
#pragma once

#include "hw/gppcomm.h"
#include "math/spectrum.h"

struct cb_meas_t {
  total_t total; // the one-second totals record
  spectrum_t spect1024, spect256;
};

extern cb_meas_t cb_meas;

void cb_gpp_counter_event(gpp_counter_t* counter, int arg);
void cb_gpp_spect_event(gpp_spect_t* spect, int arg);
void cb_sim_spect_event(int live_time, int clock_time, int* data, int total, int seq_number, int arg);
void cb_sim_total_event(int total, int neutron, int arg);

// Counts over which the 50 ms rate sound starts, from the background in
// counts per second: round(b + sweep x sqrt(b)) with b per 50 ms.
int cb_rate_sound_threshold(float bg_cps, int sweep);
