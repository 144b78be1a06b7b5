// The store's records in their link form and back.
#include "store/db_wire.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps v within lo and hi by taking the larger of v and lo, then the smaller of that and hi; for
// example, clamp(-3, 0, 8) gives 0 and clamp(12, 0, 8) gives 8. If lo is greater than hi, the
// result is always hi.
int clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// Copies one GPS fix field by field. The count and time fields are converted to uint32_t, and
// latitude, longitude and altitude are assigned as they are.
void gps_out(const db_gps_data_t& g, R52_gps_data* w) {
  w->flags = (uint32_t)g.flags;
  w->satelittes = (uint32_t)g.satelittes;
  w->latitude = g.latitude;
  w->longitude = g.longitude;
  w->altitude = g.altitude;
  w->hour = (uint32_t)g.hour;
  w->minute = (uint32_t)g.minute;
  w->second = (uint32_t)g.second;
}

// Reads at most src_width bytes, and never more than DB_LOG_TEXT, so a source field that has no
// terminator still stops at its own width. The text is then terminated in a local buffer so that
// R52_copy_text always gets a C string. Text longer than DB_LOG_TEXT characters is cut to
// DB_LOG_TEXT characters before it is fitted into the destination width.
void text_out(char* dst, size_t width, const char* src, size_t src_width) {
  char tmp[DB_LOG_TEXT + 1];
  size_t n = strnlen(src, std::min(src_width, sizeof tmp - 1));
  memcpy(tmp, src, n);
  tmp[n] = 0;
  R52_copy_text(dst, width, tmp);
}

} // namespace

// Maps the wire sentinel R52_CALIB_RANK_NONE to -1 and passes every other rank through unchanged.
int db_wire_rank_in(uint16_t rank) { return rank == R52_CALIB_RANK_NONE ? -1 : rank; }

// Any negative rank becomes R52_CALIB_RANK_NONE, so a stored rank of -5 comes back from
// db_wire_rank_in as -1, not -5.
uint16_t db_wire_rank(int rank) { return rank < 0 ? R52_CALIB_RANK_NONE : (uint16_t)rank; }

void db_wire_spectrum(const db_spectrum_t* in, R52_spectrum_data* out) {
  // The input is copied into a local snapshot before out is cleared, and every field below is read
  // from that snapshot.
  db_spectrum_t s;
  memcpy(&s, in, sizeof s);
  memset(out, 0, sizeof *out);
  // nch is clamped to the range 0 to DB_NCH, so a stored nch of -4 goes out as 0. All DB_NCH
  // channels are still copied below, whatever nch says.
  out->nch = (uint32_t)clamp(s.nch, 0, DB_NCH);
  out->fwhm_cs137 = (uint16_t)s.fwhm_cs137;
  out->dose_rate = s.dose_rate;
  out->flags = (uint16_t)s.flags;
  out->clock_time = (uint32_t)s.clock_time;
  out->live_time = (uint32_t)s.live_time;
  out->total_cnt = (uint16_t)s.total_cnt;
  for (int i = 0; i < DB_NCH; ++i) out->spectrum[i] = (uint32_t)s.spectrum[i];
}

void db_wire_spectrum_in(const R52_spectrum_data* in, db_spectrum_t* out) {
  db_spectrum_t s;
  memset(&s, 0, sizeof s);
  uint32_t wire_nch = in->nch;
  // The count is capped while it is still unsigned, before the cast to int. A wire value such as
  // 4294967295 therefore becomes DB_NCH instead of a negative number.
  int nch = (int)std::min<uint32_t>(wire_nch, DB_NCH);
  s.nch = nch;
  s.fwhm_cs137 = in->fwhm_cs137;
  s.dose_rate = in->dose_rate;
  s.flags = in->flags;
  s.clock_time = in->clock_time;
  s.live_time = in->live_time;
  s.total_cnt = in->total_cnt;
  // Only the first nch channels are taken from the wire; the remaining channels stay zero from the
  // memset.
  for (int i = 0; i < nch; ++i) s.spectrum[i] = (int32_t)in->spectrum[i];
  // The record is built in a local and written to out in one copy at the end, so out never holds a
  // half-filled record.
  memcpy((void*)out, &s, sizeof s);
}

void db_wire_survey_entry(const db_survey_record_t* in, R52_survey_entry* out) {
  // Clearing first means any bytes that are not assigned below, including padding, go out as zero.
  memset(out, 0, sizeof *out);
  out->record_id = (uint32_t)in->record_id;
  out->timestamp = (uint32_t)in->timestamp;
  // The count is clamped, but the loop still converts all DB_SURVEY_SECONDS slots, including those
  // past num_seconds.
  out->num_seconds = clamp(in->num_seconds, 0, DB_SURVEY_SECONDS);
  for (int i = 0; i < DB_SURVEY_SECONDS; ++i) {
    out->note_id[i] = (uint32_t)in->note_id[i];
    out->flags[i] = (uint32_t)in->flags[i];
    out->gamma_total[i] = (uint32_t)in->gamma_total[i];
    out->gm_total[i] = (uint32_t)in->gm_total[i];
    out->neut_total[i] = (uint32_t)in->neut_total[i];
    out->dose[i] = in->dose[i];
    out->dose_rate[i] = in->dose_rate[i];
    gps_out(in->gps_data[i], &out->gps_data[i]);
  }
}

void db_wire_alarm_entry(const db_alarm_record_t* in, R52_alarm_entry* out) {
  memset(out, 0, sizeof *out);
  out->id = (uint32_t)in->id;
  out->record_id = (uint32_t)in->record_id;
  out->timestamp = (uint32_t)in->timestamp;
  out->alarm_mask = (uint32_t)in->alarm_mask;
  // The count is clamped to 0 to DB_ALARM_SECONDS, while the loop still fills every slot.
  out->num_survey_seconds = (uint32_t)clamp(in->num_survey_seconds, 0, DB_ALARM_SECONDS);
  out->note_id = (uint32_t)in->note_id;
  // The alarm carries one fix for the event itself in gps_data, and a separate fix for each second
  // in gps_data_s.
  gps_out(in->gps_data, &out->gps_data);
  for (int i = 0; i < DB_ALARM_SECONDS; ++i) {
    out->flags[i] = (uint32_t)in->flags[i];
    out->gamma_total[i] = (uint32_t)in->gamma_total[i];
    out->gm_total[i] = (uint32_t)in->gm_total[i];
    out->neut_total[i] = (uint32_t)in->neut_total[i];
    out->dose[i] = in->dose[i];
    out->dose_rate[i] = in->dose_rate[i];
    gps_out(in->gps_data_s[i], &out->gps_data_s[i]);
  }
}

void db_wire_log_entry(const db_log_record_t* in, R52_log_entry* out) {
  memset(out, 0, sizeof *out);
  out->record_id = (uint32_t)in->record_id;
  out->timestamp = (uint32_t)in->timestamp;
  out->type = (uint32_t)in->log_type;
  // Sizes come from both fields, so the text is bounded by the record's width on one side and the
  // entry's width on the other.
  text_out(out->text, sizeof out->text, in->text, sizeof in->text);
}

void db_wire_stab_entry(const db_stab_record_t* in, R52_stab_entry* out) {
  memset(out, 0, sizeof *out);
  out->record_id = (uint32_t)in->record_id;
  out->timestamp = (uint32_t)in->timestamp;
  out->result = (uint32_t)in->result;
  out->pattern = (uint32_t)in->pattern;
  out->selected_pp = in->selected_pp;
  out->found_pp = in->found_pp;
  out->hv_old = in->hv_old;
  out->hv_new = in->hv_new;
  out->gain_old = in->gain_old;
  out->gain_new = in->gain_new;
  // The embedded spectrum gets the same nch clamping as a stand-alone spectrum.
  db_wire_spectrum(&in->spect, &out->spect);
}

void db_wire_calib_entry(const db_calib_log_record_t* in, R52_calib_entry* out) {
  memset(out, 0, sizeof *out);
  out->record_id = (uint32_t)in->record_id;
  // The type is narrowed to 16 bits here, while the log entry carries its type as 32 bits.
  out->type = (uint16_t)in->log_type;
  out->timestamp = (uint32_t)in->timestamp;
  text_out(out->text, sizeof out->text, in->text, sizeof in->text);
}

void db_wire_assay_entry(const db_assay_record_t* in, R52_assay_entry* out) {
  memset(out, 0, sizeof *out);
  out->record_id = (uint32_t)in->record_id;
  out->timestamp = (uint32_t)in->timestamp;
  out->assay_time = (uint32_t)in->assay_time;
  out->note_id = (uint32_t)in->note_id;
  out->flags = (uint32_t)in->flags;
  out->dose = in->dose;
  out->dr = in->dr;
  gps_out(in->gps_data, &out->gps_data);
  const db_assay_results_t& r = in->result;
  R52_assay_results& w = out->results;
  // The component count is clamped to 0 to DB_ASSAY_COMPONENTS. The loop below still converts
  // every component slot.
  w.count = (uint16_t)clamp(r.count, 0, DB_ASSAY_COMPONENTS);
  text_out(w.method, sizeof w.method, r.method, sizeof r.method);
  w.q_of_fit = r.q_of_fit;
  w.gain_correction = r.gain_correction;
  w.dose = r.dose;
  w.dr = r.dr;
  for (int k = 0; k < DB_ASSAY_COMPONENTS; ++k) {
    text_out(w.results[k].name, sizeof w.results[k].name, r.results[k].name, sizeof r.results[k].name);
    text_out(w.results[k].unit, sizeof w.results[k].unit, r.results[k].unit, sizeof r.results[k].unit);
    w.results[k].value = r.results[k].value;
    w.results[k].corr = r.results[k].corr;
    // The limits are narrowed to float for the wire.
    w.results[k].det_limit = (float)r.results[k].det_limit;
    w.results[k].alarm_limit = (float)r.results[k].alarm_limit;
  }
  db_wire_spectrum(&in->spect, &out->spect);
  // Both spectra go through db_wire_spectrum, each with its own nch clamping.
  db_wire_spectrum(&in->spect256, &out->spect256);
}

void db_wire_calib_methods(const db_calib_method_record_t* in, R52_calibration_methods* out) {
  memset(out, 0, sizeof *out);
  text_out(out->update_method, sizeof out->update_method, in->update_method, sizeof in->update_method);
  out->unit_bg_enabled = (uint16_t)in->unit_bg_enabled;
  // Each of the DB_CALIB_RANKS method slots is converted, with six values and six ROI bounds in
  // each.
  for (int r = 0; r < DB_CALIB_RANKS; ++r) {
    const db_cal_method_t& m = in->method[r];
    R52_calib_methods& w = out->method[r];
    text_out(w.method_name, sizeof w.method_name, m.method_name, sizeof m.method_name);
    text_out(w.component, sizeof w.component, m.component, sizeof m.component);
    text_out(w.unit, sizeof w.unit, m.unit, sizeof m.unit);
    w.bg_value = m.bg_value;
    for (int k = 0; k < 6; ++k) w.value[k] = m.value[k];
    w.meas_time = (uint32_t)m.meas_time;
    w.calib_time = (uint32_t)m.calib_time;
    w.bg_time = (uint32_t)m.bg_time;
    w.rank = (uint16_t)m.rank;
    w.enabled = (uint16_t)m.enabled;
    w.spect_enabled = (uint16_t)m.spect_enabled;
    w.valid = (uint16_t)m.valid;
    w.correction_factor = m.correction_factor;
    for (int k = 0; k < 6; ++k) {
      w.roi_low[k] = m.roi_low[k];
      w.roi_high[k] = m.roi_high[k];
    }
    w.det_limit = m.det_limit;
    w.alarm_limit = m.alarm_limit;
  }
}

void db_wire_calib_methods_in(const R52_calibration_methods* in, db_calib_method_record_t* out) {
  // The cast to void* lets memset clear the struct. Every string then passes through text_out,
  // which also caps it at DB_LOG_TEXT characters.
  memset((void*)out, 0, sizeof *out);
  text_out(out->update_method, sizeof out->update_method, in->update_method, sizeof in->update_method);
  out->unit_bg_enabled = in->unit_bg_enabled;
  for (int r = 0; r < DB_CALIB_RANKS; ++r) {
    const R52_calib_methods& w = in->method[r];
    db_cal_method_t& m = out->method[r];
    text_out(m.method_name, sizeof m.method_name, w.method_name, sizeof w.method_name);
    text_out(m.component, sizeof m.component, w.component, sizeof w.component);
    text_out(m.unit, sizeof m.unit, w.unit, sizeof w.unit);
    m.bg_value = w.bg_value;
    for (int k = 0; k < 6; ++k) m.value[k] = w.value[k];
    // Wire times are unsigned and are cast to int for the store.
    m.meas_time = (int)w.meas_time;
    m.calib_time = (int)w.calib_time;
    m.bg_time = (int)w.bg_time;
    m.rank = w.rank;
    m.enabled = w.enabled;
    m.spect_enabled = w.spect_enabled;
    m.valid = w.valid;
    m.correction_factor = w.correction_factor;
    for (int k = 0; k < 6; ++k) {
      m.roi_low[k] = w.roi_low[k];
      m.roi_high[k] = w.roi_high[k];
    }
    m.det_limit = w.det_limit;
    m.alarm_limit = w.alarm_limit;
  }
}
