// Where the measurement will feed parts of the daemon that are not built
// yet: the survey ring, the alarms, the rate sound and the accumulated
// spectra. Each call site is in its place in the one-second order; these
// do nothing until their module exists, and nothing pretends otherwise.
#pragma once

struct spectrum_t;

// Survey ring: one second with the dose values in Gy.
inline void pending_survey_add(int gamma_total, int gm_total, int neut_ok, float acc_dose_gy, float dose_rate_gy) {
  (void)gamma_total, (void)gm_total, (void)neut_ok, (void)acc_dose_gy, (void)dose_rate_gy;
}
// Alarm checks of one second; neutron only where a neutron count exists.
inline void pending_alarm_add_gamma(int gamma_total) { (void)gamma_total; }
inline void pending_alarm_add_neutron(int neut_ok) { (void)neut_ok; }
inline void pending_alarm_add_dose_rate(float dose_rate) { (void)dose_rate; }
inline void pending_alarm_add_dose(float acc_dose) { (void)acc_dose; }
inline void pending_alarm_check_save() {}
// Tone generator of the rate sound.
inline void pending_mixer_generator_set_value(int value) { (void)value; }
// Accumulated spectra recorded for clients (type 0: 1024 channels, 1: 256).
inline void pending_accspect_add(spectrum_t* s, int cs, int type) { (void)s, (void)cs, (void)type; }
