// The measurement callbacks.
#include "main/cb_meas.h"

#include "comm/broadcast.h"
#include "comm/r52_spectrum_events.h"
#include "etc/params.h"
#include "main/spect_proc.h"
#include "main/accspect.h"
#include "math/alarm.h"
#include "math/bg.h"
#include "math/dose.h"
#include "math/mixer.h"
#include "math/survey.h"

#include <cmath>
#include <cstring>

cb_meas_t cb_meas;

namespace {

void rate_sound(const gpp_counter_t* c) {
  // Until the background is known there is nothing to compare with.
  if (!bg_gamma_is_complete(&bg)) return;
  const public_t p = params_public();
  int value = 0;
  if (p.audio_mode == 1) {
    // bg_gamma_get_avg is passed as counts per second; the threshold converts it to one 50 ms
    // window.
    int over = c->gamma_ok - cb_rate_sound_threshold(bg_gamma_get_avg(&bg), p.audio_sweep_threshold);
    value = over > 0 ? over : 0;
  }
  mixer_generator_set_value(value);
}

// The totals event and the consumers of one second; neutron only from a
// source that counts neutrons.
void one_second(total_t* t, bool with_neutron) {
  const public_t p = params_public();
  // flags carry the display unit, so clients read the accumulated dose and the rate in that unit.
  t->flags = p.dr_units;
  t->acc_dose = dose_get_acc_dose(p.dr_units);
  t->dose_rate = dose_get_dose_rate(p.dr_units);
  R52_Send_Total_Event(t, broadcast_write, 0);
  float dose_gy = dose_get_acc_dose(DOSE_UNITS_GY), rate_gy = dose_get_dose_rate(DOSE_UNITS_GY);
  survey_add(&survey, t->gamma_total, t->gm_total, t->neut_ok, dose_gy, rate_gy);
  // The constant reaches the background only with bg_floating set; otherwise 0 is passed.
  bg_gamma_add(&bg, t->gamma_total, p.bg_floating ? (float)p.bg_const : 0.0f);
  alarm_add_gamma(&alarms, t->gamma_total);
  // The front-end path passes false and never writes neut_ok, so survey_add gets whatever that
  // field already holds.
  if (with_neutron) alarm_add_neutron(&alarms, t->neut_ok);
  // Thresholds are on the gray scale: the comparison never depends on the
  // unit the display shows.
  alarm_add_dose_rate(&alarms, rate_gy);
  alarm_add_dose(&alarms, dose_gy);
  alarm_check_save(&alarms);
}

void spectrum_header(spectrum_t* s, int nch, int64_t clock_time, int64_t live_time, int total, int seq) {
  // Clears every field not set below, so nothing from the previous spectrum leaks into this one.
  memset(s, 0, sizeof *s);
  s->nch = nch;
  s->clock_time = clock_time;
  s->live_time = live_time;
  s->total_cnt = total;
  s->seq_number = seq;
}

} // namespace

int cb_rate_sound_threshold(float bg_cps, int sweep) {
  // At 400 cps, b is 20 per 50 ms; with sweep 3 this gives 20 + 3 × 4.47 = 33.4, rounded to 33. A
  // background of zero or less gives 0 plus nothing.
  double b = bg_cps > 0 ? bg_cps / 20.0 : 0.0;
  return (int)std::lround(b + sweep * std::sqrt(b));
}

void cb_gpp_counter_event(gpp_counter_t* counter, int) {
  // Counter types other than the 50 ms and the one-second ones are ignored.
  if (counter->type == GPP_COUNTER_50MS) {
    rate_sound(counter);
    return;
  }
  if (counter->type != GPP_COUNTER_1S) return;
  total_t* t = &cb_meas.total;
  t->gamma_total = counter->gamma_ok;
  one_second(t, false);
}

void cb_gpp_spect_event(gpp_spect_t* sp, int) {
  spectrum_t* a = &cb_meas.spect1024;
  spectrum_t* b = &cb_meas.spect256;
  spectrum_header(a, SPECTRUM_CHANNELS, sp->clock_time, sp->live_time, sp->total, sp->seq_number);
  spectrum_header(b, SPECTRUM_CHANNELS_SQR, sp->clock_time, sp->live_time, sp->total, sp->seq_number);
  memcpy(a->spectrum, sp->spect_lin, sizeof sp->spect_lin);
  memcpy(b->spectrum, sp->spect_sqr, sizeof sp->spect_sqr);
  spect_proc_do(a, b);
}

void cb_sim_spect_event(int live_time, int clock_time, int* data, int total, int seq_number, int) {
  spectrum_t* a = &cb_meas.spect1024;
  spectrum_t* b = &cb_meas.spect256;
  spectrum_header(a, SPECTRUM_CHANNELS, clock_time, live_time, total, seq_number);
  spectrum_header(b, SPECTRUM_CHANNELS_SQR, clock_time, live_time, total, seq_number);
  memcpy(a->spectrum, data, sizeof(int) * SPECTRUM_CHANNELS);
  // Each of the 256 channels sums four adjacent input channels: b[1] = data[4] + data[5] + data[6]
  // + data[7].
  for (int k = 0; k < SPECTRUM_CHANNELS_SQR; ++k)
    b->spectrum[k] = data[4 * k] + data[4 * k + 1] + data[4 * k + 2] + data[4 * k + 3];
  spect_proc_do(a, b);
}

void cb_sim_total_event(int total, int neutron, int) {
  total_t* t = &cb_meas.total;
  t->gamma_total = total;
  // Only the simulator supplies neutron counts, so only this path feeds the neutron alarm.
  t->neut_ok = neutron;
  one_second(t, true);
}
