// The table of public parameters and the conversions it drives.
#include "params/param_table.h"

#include "log/log.h"

#include <cfloat>
#include <climits>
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

// Ranges: what the link's field can carry into the daemon's int (a u32
// above INT_MAX would turn negative), and the three dose units (0 Gy, 1 Sv,
// 2 R).
#define R_U16 0.0, 65535.0
#define R_U32 0.0, (double)INT_MAX
#define R_INT 0.0, (double)INT_MAX
#define R_F32 -(double)FLT_MAX, (double)FLT_MAX
#define R_UNIT 0.0, 2.0
#define R_TEXT 0.0, 0.0

#define FIELD(f) record_type<decltype(public_t::f)>(), offsetof(public_t, f), sizeof(public_t::f)
#define WIRE(w) wire_type<decltype(R52_params::w)>(), offsetof(R52_params, w), sizeof(R52_params::w)
// A parameter of the file carried by the link under the same name, or
// under another name in the link's record.
#define ROW(f, range) {#f, FIELD(f), WIRE(f), range, PARAM_IN_FILE}
#define ROW_AS(f, w, range) {#f, FIELD(f), WIRE(w), range, PARAM_IN_FILE}
// A parameter of the file the link does not carry.
#define FILE_ONLY(f, range) {#f, FIELD(f), PARAM_WIRE_NONE, 0, 0, range, PARAM_IN_FILE}
// A setting the link carries that is kept in memory only.
#define LINK_ONLY(f, range) {#f, FIELD(f), WIRE(f), range, 0}

} // namespace

const param_field_t param_fields[] = {
    FILE_ONLY(ident_time, R_INT),
    ROW(assay_time, R_U32),
    ROW(lightint_thr1, R_U32),
    ROW(lightint_thr2, R_U32),
    ROW_AS(dr_units, dose_units, R_UNIT),
    ROW(contrast, R_U16),
    ROW(usb_mode, R_U16),
    ROW(bg_floating, R_U16),
    ROW(bg_const, R_U32),
    ROW(gps_enable, R_U16),
    ROW_AS(bg_acquire, bg_acquire_len, R_U16),
    ROW(gamma_alarm_status, R_U16),
    ROW(gamma_alarm_threshold_l1, R_U32),
    ROW(gamma_alarm_threshold_l2, R_U32),
    ROW(gamma_alarm_threshold_l3, R_U32),
    ROW(gamma_alarm_threshold_l4, R_U32),
    ROW(dose_alarm_status, R_U16),
    ROW(dose_alarm_threshold_l1, R_F32),
    ROW(dose_alarm_threshold_l2, R_F32),
    ROW(dose_alarm_threshold_l3, R_F32),
    ROW(dose_alarm_threshold_l4, R_F32),
    ROW(dose_rate_alarm_status, R_U16),
    ROW(dose_rate_alarm_threshold_l1, R_F32),
    ROW(dose_rate_alarm_threshold_l2, R_F32),
    ROW(dose_rate_alarm_threshold_l3, R_F32),
    ROW(dose_rate_alarm_threshold_l4, R_F32),
    ROW(neutron_alarm_status, R_U16),
    ROW(neutron_alarm_threshold_l1, R_U32),
    ROW(neutron_alarm_threshold_l2, R_U32),
    ROW(neutron_alarm_threshold_l3, R_U32),
    ROW(neutron_alarm_threshold_l4, R_U32),
    ROW(neutron_alarm_filter_len, R_U32),
    ROW(audio_volume, R_U16),
    ROW(audio_mode, R_U16),
    ROW(audio_sweep_threshold, R_U16),
    ROW(gm_dead_time, R_F32),
    ROW(nai2gm_dt_switch, R_F32),
    ROW(nai_dr_calib, R_F32),
    ROW(nai_dr_nominal, R_F32),
    ROW(nai_dr_units, R_UNIT),
    ROW(gm_dr_calib, R_F32),
    ROW(gm_dr_nominal, R_F32),
    ROW(gm_dr_units, R_UNIT),
    FILE_ONLY(alarm_delay, R_INT),
    FILE_ONLY(alarm_length, R_INT),
    ROW(neut_min_diff, R_U32),
    ROW(neut_min_pos_ampl, R_U32),
    ROW(neut_min_neg_ampl, R_U32),
    ROW(neut_min_pos_rise_time, R_U32),
    ROW(neut_min_pos_fall_time, R_U32),
    ROW(neut_min_neg_rise_time, R_U32),
    ROW(neut_min_neg_tail1, R_U32),
    ROW(neut_min_neg_tail2, R_U32),
    ROW(neut_min_neg_tail3, R_U32),
    ROW(neut_max_diff, R_U32),
    ROW(neut_max_pos_ampl, R_U32),
    ROW(neut_max_neg_ampl, R_U32),
    ROW(neut_max_pos_rise_time, R_U32),
    ROW(neut_max_pos_fall_time, R_U32),
    ROW(neut_max_neg_rise_time, R_U32),
    ROW(neut_max_neg_tail1, R_U32),
    ROW(neut_max_neg_tail2, R_U32),
    ROW(neut_max_neg_tail3, R_U32),
    FILE_ONLY(stab_period, R_INT),
    FILE_ONLY(stab_timeout, R_INT),
    FILE_ONLY(stab_expire, R_INT),
    FILE_ONLY(cs_calib_timeout, R_INT),
    ROW(welcome_bmp_custom, R_U32),
    ROW(calib_period, R_U32),
    ROW(calib_check, R_U32),
    ROW(automatic_mode, R_U32),
    ROW(manual_mode_passphrase, R_TEXT),
    ROW(active_meas_method, R_U32),
    LINK_ONLY(record_survey, R_U16),
    LINK_ONLY(gamma_alarm_threshold_count, R_U32),
    LINK_ONLY(dose_alarm_unit, R_UNIT),
    LINK_ONLY(dose_rate_alarm_threshold_count, R_U32),
    LINK_ONLY(dose_rate_alarm_unit, R_UNIT),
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

int params_from_wire(const R52_params* w, public_t* p) {
  const char* in = reinterpret_cast<const char*>(w);
  char* rec = reinterpret_cast<char*>(p);
  int rc = 0;
  for (const param_field_t& f : param_fields) {
    const char* from = in + f.wire_offset;
    char* to = rec + f.offset;
    int i;
    switch (f.wire) {
    case PARAM_WIRE_NONE: break;
    case PARAM_WIRE_U16: {
      uint16_t v;
      memcpy(&v, from, sizeof v);
      i = v;
      memcpy(to, &i, sizeof i);
      break;
    }
    case PARAM_WIRE_U32: {
      uint32_t v;
      memcpy(&v, from, sizeof v);
      i = (int)v;
      memcpy(to, &i, sizeof i);
      break;
    }
    case PARAM_WIRE_F32: memcpy(to, from, sizeof(float)); break;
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
        log_error("Parameter %s not taken: it cannot be stored\n", f.key);
        rc = -1;
      }
      break;
    }
    }
  }
  return rc;
}
