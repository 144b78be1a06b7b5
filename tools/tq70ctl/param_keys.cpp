#include "param_keys.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double U16_MAX = 65535;
constexpr double INT_MAX_ = 2147483647; // the daemon keeps every number in an int
constexpr double UNIT_MAX = 2;          // 0 Gy, 1 Sv, 2 R
constexpr double FLT = 3.4e38;

#define U16(name) {#name, PARAM_U16, offsetof(R52_params, name), 2, 0, U16_MAX}
#define U32(name) {#name, PARAM_U32, offsetof(R52_params, name), 4, 0, INT_MAX_}
#define F32(name) {#name, PARAM_F32, offsetof(R52_params, name), 4, -FLT, FLT}
#define UNIT16(name) {#name, PARAM_U16, offsetof(R52_params, name), 2, 0, UNIT_MAX}
#define UNIT32(name) {#name, PARAM_U32, offsetof(R52_params, name), 4, 0, UNIT_MAX}

const std::vector<param_key_t> keys = {
    U32(assay_time),
    U32(lightint_thr1),
    U32(lightint_thr2),
    {"dr_units", PARAM_U16, offsetof(R52_params, dose_units), 2, 0, UNIT_MAX},
    U16(contrast),
    U16(usb_mode),
    U16(bg_floating),
    U32(bg_const),
    U16(gps_enable),
    {"bg_acquire", PARAM_U16, offsetof(R52_params, bg_acquire_len), 2, 0, U16_MAX},
    U16(gamma_alarm_status),
    U32(gamma_alarm_threshold_l1),
    U32(gamma_alarm_threshold_l2),
    U32(gamma_alarm_threshold_l3),
    U32(gamma_alarm_threshold_l4),
    U16(dose_alarm_status),
    F32(dose_alarm_threshold_l1),
    F32(dose_alarm_threshold_l2),
    F32(dose_alarm_threshold_l3),
    F32(dose_alarm_threshold_l4),
    U16(dose_rate_alarm_status),
    F32(dose_rate_alarm_threshold_l1),
    F32(dose_rate_alarm_threshold_l2),
    F32(dose_rate_alarm_threshold_l3),
    F32(dose_rate_alarm_threshold_l4),
    U16(neutron_alarm_status),
    U32(neutron_alarm_threshold_l1),
    U32(neutron_alarm_threshold_l2),
    U32(neutron_alarm_threshold_l3),
    U32(neutron_alarm_threshold_l4),
    U32(neutron_alarm_filter_len),
    U16(audio_volume),
    U16(audio_mode),
    U16(audio_sweep_threshold),
    F32(gm_dead_time),
    F32(nai2gm_dt_switch),
    F32(nai_dr_calib),
    F32(nai_dr_nominal),
    UNIT16(nai_dr_units),
    F32(gm_dr_calib),
    F32(gm_dr_nominal),
    UNIT16(gm_dr_units),
    U32(neut_min_diff),
    U32(neut_min_pos_ampl),
    U32(neut_min_neg_ampl),
    U32(neut_min_pos_rise_time),
    U32(neut_min_pos_fall_time),
    U32(neut_min_neg_rise_time),
    U32(neut_min_neg_tail1),
    U32(neut_min_neg_tail2),
    U32(neut_min_neg_tail3),
    U32(neut_max_diff),
    U32(neut_max_pos_ampl),
    U32(neut_max_neg_ampl),
    U32(neut_max_pos_rise_time),
    U32(neut_max_pos_fall_time),
    U32(neut_max_neg_rise_time),
    U32(neut_max_neg_tail1),
    U32(neut_max_neg_tail2),
    U32(neut_max_neg_tail3),
    U32(welcome_bmp_custom),
    U32(calib_period),
    U32(calib_check),
    U32(automatic_mode),
    {"manual_mode_passphrase", PARAM_TEXT, offsetof(R52_params, manual_mode_passphrase), 32, 0, 0},
    U32(active_meas_method),
    // Kept in memory only (no file key), but carried by the link.
    U16(record_survey),
    U32(gamma_alarm_threshold_count),
    UNIT32(dose_alarm_unit),
    U32(dose_rate_alarm_threshold_count),
    UNIT32(dose_rate_alarm_unit),
};

const char* const not_on_link[] = {"ident_time",  "alarm_delay",  "alarm_length",    "stab_period",
                                   "stab_timeout", "stab_expire", "cs_calib_timeout"};

} // namespace

const std::vector<param_key_t>& param_keys() { return keys; }

bool param_key_not_on_link(const std::string& key) {
  for (const char* k : not_on_link)
    if (key == k) return true;
  return false;
}

const param_key_t* param_key_find(const std::string& key) {
  for (const param_key_t& k : keys)
    if (key == k.key) return &k;
  return nullptr;
}

std::string param_get(const R52_params& p, const param_key_t& k) {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(&p) + k.offset;
  char text[64];
  switch (k.kind) {
  case PARAM_U16: {
    uint16_t v;
    memcpy(&v, at, 2);
    snprintf(text, sizeof text, "%u", v);
    break;
  }
  case PARAM_U32: {
    uint32_t v;
    memcpy(&v, at, 4);
    snprintf(text, sizeof text, "%u", v);
    break;
  }
  case PARAM_F32: {
    float v;
    memcpy(&v, at, 4);
    snprintf(text, sizeof text, "%g", v);
    break;
  }
  case PARAM_TEXT: return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), k.width));
  }
  return text;
}

int param_set(R52_params& p, const param_key_t& k, const std::string& text, std::string* message) {
  uint8_t* at = reinterpret_cast<uint8_t*>(&p) + k.offset;
  char range[96];
  if (k.kind == PARAM_TEXT) {
    if (text.size() > k.width - 1) {
      snprintf(range, sizeof range, "%s takes at most %zu characters", k.key, k.width - 1);
      *message = range;
      return -2;
    }
    R52_copy_text(reinterpret_cast<char*>(at), k.width, text.c_str());
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || errno == ERANGE || !std::isfinite(v) ||
      (k.kind != PARAM_F32 && v != std::floor(v))) {
    *message = "'" + text + "' is not " + (k.kind == PARAM_F32 ? "a number" : "a whole number") + " (" +
               k.key + ")";
    return -1;
  }
  if (v < k.min || v > k.max) {
    if (k.kind == PARAM_F32)
      snprintf(range, sizeof range, "value %s out of range for %s", text.c_str(), k.key);
    else
      snprintf(range, sizeof range, "value %s out of range for %s (%.0f..%.0f)", text.c_str(), k.key, k.min,
               k.max);
    *message = range;
    return -2;
  }
  if (k.kind == PARAM_U16) {
    uint16_t u = (uint16_t)v;
    memcpy(at, &u, 2);
  } else if (k.kind == PARAM_U32) {
    uint32_t u = (uint32_t)v;
    memcpy(at, &u, 4);
  } else {
    float f = (float)v;
    memcpy(at, &f, 4);
  }
  return 0;
}
