// The instrument's stored records in the export formats.
#include "exp_records.h"

#include "exp_json.h"
#include "exp_csv.h"
#include "exp_text.h"
#include "exp_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The record's text fields need not end in NUL, so at most width bytes are read.
std::string text_field(const char* s, size_t width) { return std::string(s, strnlen(s, width)); }

// A fixed number as CSV text; empty when not finite.
std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "";
  char t[64];
  snprintf(t, sizeof t, "%.*f", decimals, v);
  return t;
}

// Gives empty text for non-finite values, which leaves a blank CSV cell.
std::string float_text(float v) { return std::isfinite(v) ? exp_number_text((double)v) : ""; }

std::string time_of_day(const R52_gps_data& g) {
  // Out-of-range clock fields give an empty cell. A second of 60 is allowed, as for a leap second.
  if (g.hour > 23 || g.minute > 59 || g.second > 60) return "";
  char t[16];
  snprintf(t, sizeof t, "%02u:%02u:%02u", g.hour, g.minute, g.second);
  return t;
}

// Copies of packed fields: the records are packed and their members may not
// be bound to references.
template <typename T> T get(const T& v) { return v; }

} // namespace

// Non-finite or out-of-range coordinates and the exact point 0,0 all count as no fix.
bool exp_gps_has_fix(const R52_gps_data& g) {
  const float lat = g.latitude, lon = g.longitude;
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0f || std::fabs(lon) > 180.0f) return false;
  return !(lat == 0.0f && lon == 0.0f);
}

// The mask holds four 4-bit groups, from bit 0: gamma, neutron, dose rate, dose. The highest set
// bit of a group gives its level. Worked example: 0x61 has gamma group 1, giving L1, and neutron
// group 6 (binary 110), giving 32 - 29 = 3, so the result is "gamma L1, neutron L3". Bit 30 adds
// "horn", and a mask with none of these gives "none".
std::string exp_alarm_text(uint32_t mask) {
  static const char* kinds[] = {"gamma", "neutron", "dose rate", "dose"};
  std::string out;
  for (int k = 0; k < 4; ++k) {
    uint32_t levels = (mask >> (4 * k)) & 0xF;
    if (!levels) continue;
    if (!out.empty()) out += ", ";
    // levels is nonzero here, as __builtin_clz requires.
    out += std::string(kinds[k]) + " L" + std::to_string(32 - __builtin_clz(levels));
  }
  if (mask & (1u << 30)) out += out.empty() ? "horn" : ", horn";
  return out.empty() ? "none" : out;
}

int exp_spectrum_from_wire(const R52_spectrum_data& w, long long start_s, long long known_seconds,
                           exp_spectrum_t* s, std::string* why) {
  const uint32_t nch = w.nch;
  // The channel count is checked before any element of spectrum is read.
  if (nch == 0 || nch > R52_SPECTRUM_CHANNELS) {
    *why = "the spectrum has " + std::to_string(nch) + " channels, not 1 to " + std::to_string(R52_SPECTRUM_CHANNELS);
    return -1;
  }
  // The times are checked before *s is touched, so on failure the caller's spectrum is unchanged.
  if (exp_check_link_times(w.live_time, w.clock_time, known_seconds, why) != 0) return -1;
  *s = exp_spectrum_t{};
  s->counts.resize(nch);
  for (uint32_t i = 0; i < nch; ++i) s->counts[i] = get(w.spectrum[i]);
  s->live_us = w.live_time;
  s->real_us = w.clock_time;
  s->start_s = start_s;
  float a3[3];
  // memcpy copies the packed coefficients into an aligned local array.
  memcpy(a3, (const void*)w.a3, sizeof a3);
  // A calibration is kept only when its linear term is positive and all three terms are finite;
  // otherwise has_cal stays false.
  if (a3[1] > 0.0f && std::isfinite(a3[0]) && std::isfinite(a3[1]) && std::isfinite(a3[2])) {
    for (int k = 0; k < 3; ++k) s->cal[k] = a3[k];
    s->has_cal = true;
  }
  return 0;
}

int exp_assay_measurement(const R52_assay_entry& e, exp_measurement_t* m, std::string* why) {
  *m = exp_measurement_t{};
  const long long start = e.timestamp;
  const long long seconds = e.assay_time;
  // Both spectra of the record go in, spect then spect256. Either failing fails the whole assay.
  for (const R52_spectrum_data* w : {&e.spect, &e.spect256}) {
    exp_spectrum_t s;
    std::string what;
    if (exp_spectrum_from_wire(*w, start, seconds, &s, &what) != 0) {
      *why = "assay " + std::to_string(get(e.record_id)) + ": " + what;
      return -1;
    }
    m->spectra.push_back(std::move(s));
  }
  m->description = "assay " + std::to_string(get(e.record_id)) + " of " + std::to_string(seconds) + " s";
  const R52_assay_results& r = e.results;
  m->method = text_field(r.method, sizeof r.method);
  if (m->method.empty()) m->method = "unnamed";
  m->quality_of_fit = get(r.q_of_fit);
  // The stored count is capped at R52_MAX_ASSAY_RESULTS; a negative count gives no nuclides.
  const int count = std::min<int>(get(r.count), R52_MAX_ASSAY_RESULTS);
  for (int k = 0; k < count; ++k) {
    const R52_assay_result& c = r.results[k];
    exp_nuclide_t n;
    n.name = text_field(c.name, sizeof c.name);
    n.unit = text_field(c.unit, sizeof c.unit);
    n.value = get(c.value);
    const float sd = c.corr;
    // A negative or non-finite uncertainty becomes -1, which exp_n42_write treats as absent.
    n.uncertainty = std::isfinite(sd) && sd >= 0 ? sd : -1.0;
    n.below_detection_limit = get(c.det_limit) != 0.0f;
    n.above_alarm_limit = get(c.alarm_limit) != 0.0f;
    m->nuclides.push_back(n);
  }
  if (exp_gps_has_fix(e.gps_data)) m->position = {true, get(e.gps_data.latitude), get(e.gps_data.longitude), get(e.gps_data.altitude)};
  return 0;
}

int exp_stab_measurement(const R52_stab_entry& e, exp_measurement_t* m, std::string* why) {
  *m = exp_measurement_t{};
  exp_spectrum_t s;
  std::string what;
  // The record is stamped when stored, at the end of its spectrum.
  if (exp_spectrum_from_wire(e.spect, EXP_UNKNOWN, EXP_UNKNOWN, &s, &what) != 0) {
    *why = "stabilisation " + std::to_string(get(e.record_id)) + ": " + what;
    return -1;
  }
  // The real time is subtracted in whole seconds, rounded. For example, timestamp 1000 with
  // real_us 2600000 gives (2600000 + 500000) / 1000000 = 3, so the start is 997.
  s.start_s = (long long)get(e.timestamp) - (s.real_us + 500000) / 1000000;
  m->spectra.push_back(std::move(s));
  m->measurement_class = "Background";
  m->description = "stabilisation " + std::to_string(get(e.record_id)) + ", result " +
                   std::to_string((int32_t)get(e.result)) + ", high voltage " + std::to_string(get(e.hv_old)) +
                   " to " + std::to_string(get(e.hv_new)) + ", gain " + exp_number_text(get(e.gain_old)) + " to " +
                   exp_number_text(get(e.gain_new));
  return 0;
}

std::string exp_survey_geojson(const std::vector<R52_survey_entry>& surveys) {
  ExpJson j;
  j.begin_object().key("type").value("FeatureCollection").key("features").begin_array();
  for (const R52_survey_entry& e : surveys) {
    // The second count is clamped to 0..R52_SURVEY_SECONDS before indexing the per-second arrays.
    const int n = std::clamp<int>(get(e.num_seconds), 0, R52_SURVEY_SECONDS);
    for (int i = 0; i < n; ++i) {
      const R52_gps_data& g = e.gps_data[i];
      j.begin_object().key("type").value("Feature").key("geometry");
      // Seconds without a fix keep their Feature with a null geometry. GeoJSON orders coordinates
      // as longitude, latitude, altitude.
      if (exp_gps_has_fix(g)) {
        j.begin_object().key("type").value("Point").key("coordinates").begin_array();
        j.fixed(get(g.longitude), 7).fixed(get(g.latitude), 7).fixed(get(g.altitude), 1);
        j.end_array().end_object();
      } else {
        j.null();
      }
      j.key("properties").begin_object();
      j.key("record_id").value(get(e.record_id)).key("second").value(i);
      // The record timestamp is taken as the first second, so second i is timestamp + i.
      j.key("time").value(exp_datetime_text((long long)get(e.timestamp) + i));
      j.key("dose_rate_nGy_h").value((double)get(e.dose_rate[i]));
      j.key("dose_nGy").value((double)get(e.dose[i]));
      j.key("gamma_cps").value(get(e.gamma_total[i]));
      j.key("gm_counts").value(get(e.gm_total[i]));
      j.key("neutron_counts").value(get(e.neut_total[i]));
      j.key("satellites").value(get(g.satelittes));
      // note_id appears only when nonzero, unlike in the CSV where 0 is written.
      if (get(e.note_id[i])) j.key("note_id").value(get(e.note_id[i]));
      j.end_object().end_object();
    }
  }
  j.end_array().end_object();
  return j.text() + "\n";
}

std::string exp_survey_csv(const std::vector<R52_survey_entry>& surveys) {
  std::string o = "record_id,second,time,latitude,longitude,altitude_m,satellites,dose_rate_nGy_h,dose_nGy,"
                  "gamma_cps,gm_counts,neutron_counts,flags,note_id\n";
  for (const R52_survey_entry& e : surveys) {
    const int n = std::clamp<int>(get(e.num_seconds), 0, R52_SURVEY_SECONDS);
    for (int i = 0; i < n; ++i) {
      const R52_gps_data& g = e.gps_data[i];
      const bool fix = exp_gps_has_fix(g);
      // Location cells stay empty without a fix; the row still carries the counts.
      o += std::to_string(get(e.record_id)) + "," + std::to_string(i) + "," +
           exp_datetime_text((long long)get(e.timestamp) + i) + "," + (fix ? fixed(get(g.latitude), 7) : "") + "," +
           (fix ? fixed(get(g.longitude), 7) : "") + "," + (fix ? fixed(get(g.altitude), 1) : "") + "," +
           std::to_string(get(g.satelittes)) + "," + float_text(get(e.dose_rate[i])) + "," +
           float_text(get(e.dose[i])) + "," + std::to_string(get(e.gamma_total[i])) + "," +
           std::to_string(get(e.gm_total[i])) + "," + std::to_string(get(e.neut_total[i])) + "," +
           std::to_string(get(e.flags[i])) + "," + std::to_string(get(e.note_id[i])) + "\n";
    }
  }
  return o;
}

std::string exp_alarm_csv(const std::vector<R52_alarm_entry>& alarms) {
  std::string o = "record_id,alarm_time,alarm_mask,alarm,alarm_latitude,alarm_longitude,note_id,history_second,"
                  "gps_time,latitude,longitude,altitude_m,dose_rate_nGy_h,dose_nGy,gamma_cps,gm_counts,"
                  "neutron_counts,flags\n";
  for (const R52_alarm_entry& e : alarms) {
    const bool afix = exp_gps_has_fix(e.gps_data);
    char mask[16];
    // The mask is written as 8 hex digits, and its decoded text is quoted because it contains
    // commas.
    snprintf(mask, sizeof mask, "0x%08x", get(e.alarm_mask));
    const std::string head = std::to_string(get(e.record_id)) + "," + exp_datetime_text(get(e.timestamp)) + "," +
                             mask + ",\"" + exp_alarm_text(get(e.alarm_mask)) + "\"," +
                             (afix ? fixed(get(e.gps_data.latitude), 7) : "") + "," +
                             (afix ? fixed(get(e.gps_data.longitude), 7) : "") + "," + std::to_string(get(e.note_id));
    // The history length is capped at R52_ALARM_SECONDS before indexing.
    const int n = (int)std::min<uint32_t>(get(e.num_survey_seconds), R52_ALARM_SECONDS);
    // An alarm with no history still gets one row: its head followed by 11 empty cells, one per
    // history column.
    if (n == 0) o += head + ",,,,,,,,,,,\n";
    // The history runs up to the moment the record was written, oldest
    // first; each second keeps the GPS time of day when it had a fix.
    for (int i = 0; i < n; ++i) {
      const R52_gps_data& g = e.gps_data_s[i];
      const bool fix = exp_gps_has_fix(g);
      o += head + "," + std::to_string(i) + "," + (fix ? time_of_day(g) : "") + "," +
           (fix ? fixed(get(g.latitude), 7) : "") + "," + (fix ? fixed(get(g.longitude), 7) : "") + "," +
           (fix ? fixed(get(g.altitude), 1) : "") + "," + float_text(get(e.dose_rate[i])) + "," +
           float_text(get(e.dose[i])) + "," + std::to_string(get(e.gamma_total[i])) + "," +
           std::to_string(get(e.gm_total[i])) + "," + std::to_string(get(e.neut_total[i])) + "," +
           std::to_string(get(e.flags[i])) + "\n";
    }
  }
  return o;
}
