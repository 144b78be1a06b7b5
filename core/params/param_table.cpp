// The table of public parameters and the conversions it drives.
#include "params/param_table.h"

#include "log/log.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

template <typename T> constexpr param_type_t record_type() {
  if constexpr (std::is_same_v<T, float>) return PARAM_FLOAT;
  else if constexpr (std::is_array_v<T>) return PARAM_TEXT;
  else return PARAM_INT;
}

template <typename T> constexpr param_wire_t wire_type() {
  if constexpr (std::is_same_v<T, float>) return PARAM_WIRE_F32;
  else if constexpr (std::is_same_v<T, uint16_t>) return PARAM_WIRE_U16;
  else if constexpr (std::is_same_v<T, uint32_t>) return PARAM_WIRE_U32;
  else return PARAM_WIRE_TEXT;
}

// Ranges. Settings chosen from a list take its indices; counts, lengths and
// times are at least 1 where the measurement divides by them, counts from
// them, or sizes a buffer with them; factors that multiply a measurement are
// positive. The upper bounds are what the instrument can use, with room.
#define R_FLAG 0.0, 1.0
#define R_UNIT 0.0, 2.0         // dose units: 0 Gy, 1 Sv, 2 R
#define R_ALARM_UNIT 0.0, 8.0   // gray, sievert and roentgen, three prefixes each
#define R_CONTRAST 0.0, 2.0     // colour, monochromatic, automatic
#define R_USB_MODE 0.0, 3.0     // direct, Ethernet, serial, USB
#define R_AUDIO_MODE 0.0, 2.0   // silent, frequency sweep, alarm sound
#define R_VOLUME 0.0, 100.0     // percent
#define R_SIGMA 0.0, 100.0      // multiples of the background's square root
#define R_GAMMA_LEVEL 1.0, 100.0
#define R_SECONDS_IN_ROW 1.0, 3600.0 // consecutive seconds above a threshold
#define R_NEUTRON_LEVEL 1.0, 100000.0 // neutrons a second, averaged
#define R_NEUTRON_FILTER 1.0, 128.0   // the moving average holds 128 values
// Dose and dose-rate thresholds and nominal rates, on the daemon's scale
// (nGy, nGy/h; nSv, µR): 0.01 up to 999.9 of the largest unit (R/h) with room.
#define R_DOSE_LEVEL 0.01, 1e10
// Calibration factors (dose rate per weighted count rate): positive, and
// large enough that the file's six decimals keep three digits.
#define R_CALIB 0.0001, 1e9
#define R_DEAD_TIME 0.0, 0.999  // a fraction; the GM rate divides by 1 - it
#define R_DT_SWITCH 0.0, 1.0    // dead-time fraction
#define R_LIGHT 0.0, 1000000.0  // light intensity, beyond the sensor's 188 000 lux
#define R_IDENT_TIME 0.0, 3600.0
#define R_ASSAY_TIME 1.0, 86400.0
#define R_BG_CONST 1.0, 1440.0  // minutes; the floating average divides by it
#define R_BG_ACQUIRE 1.0, 3600.0 // seconds; the acquisition percent divides by it
#define R_ALARM_DELAY 1.0, 3600.0
#define R_ALARM_LENGTH 1.0, 300.0 // seconds of survey history; the ring holds 300
#define R_STAB_SECONDS 1.0, 86400.0
#define R_STAB_EXPIRE 1.0, 604800.0
#define R_CALIB_PERIOD 0.0, (double)INT_MAX // seconds; checked in 64 bits
#define R_METHOD 0.0, (double)R52_MAX_CALIB_METHOD_NAMES // 0: none, else a method
// Neutron pulse-shape limits: features of 16-bit samples (amplitudes, tail
// levels and the noise level, negative for the negative lobe) and times in
// samples; limits derived as the mean +- a few standard deviations stay
// well within these.
#define R_NEUT_LEVEL -1048576.0, 1048576.0
#define R_NEUT_TIME 0.0, 65535.0
#define R_TEXT 0.0, 0.0

#define FIELD(f) record_type<decltype(public_t::f)>(), offsetof(public_t, f), sizeof(public_t::f)
#define WIRE(w) wire_type<decltype(R52_params::w)>(), offsetof(R52_params, w), sizeof(R52_params::w)
// A parameter of the file carried by the link under the same name, or
// under another name in the link's record.
#define ROW(f, range) {#f, FIELD(f), WIRE(f), range, PARAM_IN_FILE}
#define ROW_AS(f, w, range) {#f, FIELD(f), WIRE(w), range, PARAM_IN_FILE}
// A parameter of the file the link does not carry.
#define FILE_ONLY(f, range) {#f, FIELD(f), PARAM_WIRE_NONE, 0, 0, range, PARAM_IN_FILE}
// A parameter of the file under a key of its own (a field name too long
// for the file's key column).
#define ROW_KEY(key, f, range) {key, FIELD(f), WIRE(f), range, PARAM_IN_FILE}
// A setting the link carries that is kept in memory only.
#define LINK_ONLY(f, range) {#f, FIELD(f), WIRE(f), range, 0}

} // namespace

const param_field_t param_fields[] = {
    FILE_ONLY(ident_time, R_IDENT_TIME),
    ROW(assay_time, R_ASSAY_TIME),
    ROW(lightint_thr1, R_LIGHT),
    ROW(lightint_thr2, R_LIGHT),
    ROW_AS(dr_units, dose_units, R_UNIT),
    ROW(contrast, R_CONTRAST),
    ROW(usb_mode, R_USB_MODE),
    ROW(bg_floating, R_FLAG),
    ROW(bg_const, R_BG_CONST),
    ROW(gps_enable, R_FLAG),
    ROW_AS(bg_acquire, bg_acquire_len, R_BG_ACQUIRE),
    ROW(gamma_alarm_status, R_FLAG),
    ROW(gamma_alarm_threshold_l1, R_GAMMA_LEVEL),
    ROW(gamma_alarm_threshold_l2, R_GAMMA_LEVEL),
    ROW(gamma_alarm_threshold_l3, R_GAMMA_LEVEL),
    ROW(gamma_alarm_threshold_l4, R_GAMMA_LEVEL),
    ROW(dose_alarm_status, R_FLAG),
    ROW(dose_alarm_threshold_l1, R_DOSE_LEVEL),
    ROW(dose_alarm_threshold_l2, R_DOSE_LEVEL),
    ROW(dose_alarm_threshold_l3, R_DOSE_LEVEL),
    ROW(dose_alarm_threshold_l4, R_DOSE_LEVEL),
    ROW(dose_rate_alarm_status, R_FLAG),
    ROW(dose_rate_alarm_threshold_l1, R_DOSE_LEVEL),
    ROW(dose_rate_alarm_threshold_l2, R_DOSE_LEVEL),
    ROW(dose_rate_alarm_threshold_l3, R_DOSE_LEVEL),
    ROW(dose_rate_alarm_threshold_l4, R_DOSE_LEVEL),
    ROW(neutron_alarm_status, R_FLAG),
    ROW(neutron_alarm_threshold_l1, R_NEUTRON_LEVEL),
    ROW(neutron_alarm_threshold_l2, R_NEUTRON_LEVEL),
    ROW(neutron_alarm_threshold_l3, R_NEUTRON_LEVEL),
    ROW(neutron_alarm_threshold_l4, R_NEUTRON_LEVEL),
    ROW(neutron_alarm_filter_len, R_NEUTRON_FILTER),
    ROW(audio_volume, R_VOLUME),
    ROW(audio_mode, R_AUDIO_MODE),
    ROW(audio_sweep_threshold, R_SIGMA),
    ROW(gm_dead_time, R_DEAD_TIME),
    ROW(nai2gm_dt_switch, R_DT_SWITCH),
    ROW(nai_dr_calib, R_CALIB),
    ROW(nai_dr_nominal, R_DOSE_LEVEL),
    ROW(nai_dr_units, R_UNIT),
    ROW(gm_dr_calib, R_CALIB),
    ROW(gm_dr_nominal, R_DOSE_LEVEL),
    ROW(gm_dr_units, R_UNIT),
    FILE_ONLY(alarm_delay, R_ALARM_DELAY),
    FILE_ONLY(alarm_length, R_ALARM_LENGTH),
    ROW(neut_min_diff, R_NEUT_LEVEL),
    ROW(neut_min_pos_ampl, R_NEUT_LEVEL),
    ROW(neut_min_neg_ampl, R_NEUT_LEVEL),
    ROW(neut_min_pos_rise_time, R_NEUT_TIME),
    ROW(neut_min_pos_fall_time, R_NEUT_TIME),
    ROW(neut_min_neg_rise_time, R_NEUT_TIME),
    ROW(neut_min_neg_tail1, R_NEUT_LEVEL),
    ROW(neut_min_neg_tail2, R_NEUT_LEVEL),
    ROW(neut_min_neg_tail3, R_NEUT_LEVEL),
    ROW(neut_max_diff, R_NEUT_LEVEL),
    ROW(neut_max_pos_ampl, R_NEUT_LEVEL),
    ROW(neut_max_neg_ampl, R_NEUT_LEVEL),
    ROW(neut_max_pos_rise_time, R_NEUT_TIME),
    ROW(neut_max_pos_fall_time, R_NEUT_TIME),
    ROW(neut_max_neg_rise_time, R_NEUT_TIME),
    ROW(neut_max_neg_tail1, R_NEUT_LEVEL),
    ROW(neut_max_neg_tail2, R_NEUT_LEVEL),
    ROW(neut_max_neg_tail3, R_NEUT_LEVEL),
    FILE_ONLY(stab_period, R_STAB_SECONDS),
    FILE_ONLY(stab_timeout, R_STAB_SECONDS),
    FILE_ONLY(stab_expire, R_STAB_EXPIRE),
    FILE_ONLY(cs_calib_timeout, R_STAB_SECONDS),
    ROW(welcome_bmp_custom, R_FLAG),
    ROW(calib_period, R_CALIB_PERIOD),
    ROW(calib_check, R_FLAG),
    ROW(automatic_mode, R_FLAG),
    ROW(manual_mode_passphrase, R_TEXT),
    ROW(active_meas_method, R_METHOD),
    // Kept at the end of the file: a file written before they were kept
    // there has none of them, and they keep their built-in values.
    ROW(gamma_alarm_threshold_count, R_SECONDS_IN_ROW),
    ROW(dose_alarm_unit, R_ALARM_UNIT),
    ROW_KEY("dose_rate_alarm_thr_count", dose_rate_alarm_threshold_count, R_SECONDS_IN_ROW),
    ROW(dose_rate_alarm_unit, R_ALARM_UNIT),
    LINK_ONLY(record_survey, R_FLAG),
};

const int param_field_count = (int)(sizeof param_fields / sizeof param_fields[0]);

const param_field_t* param_field_find(const char* key) {
  for (const param_field_t& f : param_fields)
    if (strcmp(f.key, key) == 0) return &f;
  return nullptr;
}

int param_text_storable(const char* text, int size) {
  if (!text || (int)strnlen(text, (size_t)size) >= size) return 0;
  return strpbrk(text, "\";\r\n") == nullptr;
}

void params_to_wire(const public_t* p, R52_params* w) {
  memset(w, 0, sizeof *w);
  const char* rec = reinterpret_cast<const char*>(p);
  char* out = reinterpret_cast<char*>(w);
  for (const param_field_t& f : param_fields) {
    const char* from = rec + f.offset;
    char* to = out + f.wire_offset;
    int i;
    switch (f.wire) {
    case PARAM_WIRE_NONE: break;
    case PARAM_WIRE_U16: {
      memcpy(&i, from, sizeof i);
      uint16_t v = (uint16_t)i;
      memcpy(to, &v, sizeof v);
      break;
    }
    case PARAM_WIRE_U32: {
      memcpy(&i, from, sizeof i);
      uint32_t v = (uint32_t)i;
      memcpy(to, &v, sizeof v);
      break;
    }
    case PARAM_WIRE_F32: memcpy(to, from, sizeof(float)); break;
    case PARAM_WIRE_TEXT: R52_copy_text(to, f.wire_size, from); break;
    }
  }
}

int param_value_ok(const param_field_t* f, double v) {
  if (!std::isfinite(v)) return 0;
  switch (f->type) {
  case PARAM_INT: return v == std::floor(v) && v >= f->min && v <= f->max;
  case PARAM_FLOAT: {
    // As the record holds it: a float at a bound counts as the bound.
    if (std::fabs(v) > (double)FLT_MAX) return 0;
    float x = (float)v;
    return x >= (float)f->min && x <= (float)f->max;
  }
  case PARAM_TEXT: return 0;
  }
  return 0;
}

void param_range_text(const param_field_t* f, char* out, size_t size) {
  if (f->type == PARAM_FLOAT)
    snprintf(out, size, "%g..%g", f->min, f->max);
  else
    snprintf(out, size, "%.0f..%.0f", f->min, f->max);
}

int params_from_wire(const R52_params* w, public_t* p) {
  const char* in = reinterpret_cast<const char*>(w);
  char* rec = reinterpret_cast<char*>(p);
  int refused = 0;
  for (const param_field_t& f : param_fields) {
    const char* from = in + f.wire_offset;
    char* to = rec + f.offset;
    char sent[32], range[48];
    double v = 0;
    switch (f.wire) {
    case PARAM_WIRE_NONE: continue;
    case PARAM_WIRE_U16: {
      uint16_t u;
      memcpy(&u, from, sizeof u);
      v = u;
      snprintf(sent, sizeof sent, "%u", (unsigned)u);
      break;
    }
    case PARAM_WIRE_U32: {
      // The int's bits: a negative limit arrives as its two's complement.
      uint32_t u;
      memcpy(&u, from, sizeof u);
      v = (int32_t)u;
      snprintf(sent, sizeof sent, "%d", (int32_t)u);
      break;
    }
    case PARAM_WIRE_F32: {
      float x;
      memcpy(&x, from, sizeof x);
      v = x;
      snprintf(sent, sizeof sent, "%g", (double)x);
      break;
    }
    case PARAM_WIRE_TEXT: {
      // The link's field need not be terminated; the record's must be.
      char text[64];
      size_t n = f.wire_size < sizeof text ? f.wire_size : sizeof text - 1;
      n = n < f.size ? n : f.size - 1;
      memcpy(text, from, n);
      text[n] = 0;
      if (param_text_storable(text, (int)f.size)) {
        R52_copy_text(to, f.size, text);
      } else {
        // The text itself is not logged: it is a passphrase.
        log_error("Parameter %s refused: a text the parameter file cannot hold; the previous one kept\n", f.key);
        ++refused;
      }
      continue;
    }
    }
    if (!param_value_ok(&f, v)) {
      param_range_text(&f, range, sizeof range);
      log_error("Parameter %s refused: %s is not in %s; the previous value kept\n", f.key, sent, range);
      ++refused;
      continue;
    }
    if (f.type == PARAM_FLOAT) {
      float x = (float)v;
      memcpy(to, &x, sizeof x);
    } else {
      int i = (int)v;
      memcpy(to, &i, sizeof i);
    }
  }
  return refused;
}
