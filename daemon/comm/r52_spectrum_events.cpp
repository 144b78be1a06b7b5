// Event senders of the measurement.
#include "comm/r52_spectrum_events.h"

#include "link/r52_codes.h"
#include "comm/r52_events.h"
#include "math/spectrum.h"

#include <cstring>

void R52_fill_spectrum(const spectrum_t* s, int type, int sec, int num_sec, R52_spectrum_event* out) {
  // Zeroing the whole record first sends padding and any field not set below as 0.
  memset(out, 0, sizeof *out);
  out->type = (uint16_t)type;
  R52_spectrum_data* d = &out->spectrum;
  d->nch = (uint32_t)s->nch;
  d->fwhm_cs137 = (uint16_t)s->fwhm_cs137;
  // The uint16_t fields wrap above 65535: a seq_number of 65536 goes out as 0.
  d->seq_number = (uint16_t)s->seq_number;
  d->dose_rate = s->dose_rate;
  d->flags = (uint16_t)s->flags;
  d->geiger_total = (uint32_t)s->geiger_total;
  d->neutron_total = (uint32_t)s->neutron_total;
  d->dr_summ = s->dr_summ;
  d->cs_calib_status = (uint32_t)s->cs_calib_status;
  d->cs_calib_result = (uint32_t)s->cs_calib_result;
  // For live spectra, sec and num_sec are 0, so both sample counters read 0.
  d->act_sample = (uint32_t)sec;
  d->total_sample = (uint32_t)num_sec;
  d->clock_time = (uint32_t)s->clock_time;
  d->live_time = (uint32_t)s->live_time;
  d->total_cnt = (uint16_t)s->total_cnt;
  // Exactly R52_SPECTRUM_CHANNELS values are copied, whatever nch says.
  for (int i = 0; i < R52_SPECTRUM_CHANNELS; ++i) d->spectrum[i] = (uint32_t)s->spectrum[i];
}

void R52_fill_total(const total_t* t, R52_total_data* out) {
  // As with the spectrum, zeroing first makes padding go out as 0.
  memset(out, 0, sizeof *out);
  out->flags = (uint16_t)t->flags;
  out->gamma_total = (uint32_t)t->gamma_total;
  out->gm_total = (uint32_t)t->gm_total;
  out->neut_all = (uint32_t)t->neut_all;
  out->neut_ok = (uint32_t)t->neut_ok;
  out->gamma_20hz = (uint32_t)t->gamma_20hz;
  out->dose_rate = t->dose_rate;
  out->acc_dose = t->acc_dose;
  out->dose_rate_nai = t->dose_rate_nai;
  out->dose_rate_gm = t->dose_rate_gm;
  // dose_units is carried as a float, unlike the integer counters above.
  out->dose_units = (float)t->dose_units;
}

int R52_Send_Spectrum_Event(const spectrum_t* s, int type, int sec, int num_sec, comm_write_data_t writer, int arg) {
  R52_spectrum_event e;
  R52_fill_spectrum(s, type, sec, num_sec, &e);
  // The full record size is sent, so every spectrum event has the same length.
  return R52_Send_Event(R52_EVT_SPECTRUM, &e, sizeof e, writer, arg);
}

int R52_Send_Total_Event(const total_t* t, comm_write_data_t writer, int arg) {
  R52_total_data d;
  R52_fill_total(t, &d);
  return R52_Send_Event(R52_EVT_TOTAL, &d, sizeof d, writer, arg);
}
