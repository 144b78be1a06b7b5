// The public parameters: their record, and the one table that says, for each,
// its key in the parameter file, where it sits in the record and in the
// link's parameter record, its type and the values it may take. The
// parameter files, the link's get/set commands and tq70ctl all read this
// table, so a new parameter is one row plus its fields in the two records.
#pragma once

#include "link/r52_wire.h"

#include <cstddef>

struct public_t {
  int ident_time;
  int assay_time;
  int lightint_thr1;
  int lightint_thr2;
  int dr_units;
  int record_survey;
  int contrast;
  int usb_mode;
  int bg_floating;
  int bg_const;
  int gps_enable;
  int bg_acquire;
  int gamma_alarm_status;
  int gamma_alarm_threshold_l1;
  int gamma_alarm_threshold_l2;
  int gamma_alarm_threshold_l3;
  int gamma_alarm_threshold_l4;
  int gamma_alarm_threshold_count;
  int dose_alarm_status;
  float dose_alarm_threshold_l1;
  float dose_alarm_threshold_l2;
  float dose_alarm_threshold_l3;
  float dose_alarm_threshold_l4;
  int dose_alarm_unit;
  int dose_rate_alarm_status;
  float dose_rate_alarm_threshold_l1;
  float dose_rate_alarm_threshold_l2;
  float dose_rate_alarm_threshold_l3;
  float dose_rate_alarm_threshold_l4;
  int dose_rate_alarm_threshold_count;
  int dose_rate_alarm_unit;
  int neutron_alarm_status;
  int neutron_alarm_threshold_l1;
  int neutron_alarm_threshold_l2;
  int neutron_alarm_threshold_l3;
  int neutron_alarm_threshold_l4;
  int neutron_alarm_filter_len;
  int audio_volume;
  int audio_mode;
  int audio_sweep_threshold;
  float nai_dr_calib;
  float nai_dr_nominal;
  int nai_dr_units;
  float gm_dr_calib;
  float gm_dr_nominal;
  int gm_dr_units;
  int alarm_delay;
  int alarm_length;
  float gm_dead_time;
  float nai2gm_dt_switch;
  int neut_min_diff;
  int neut_min_pos_ampl;
  int neut_min_neg_ampl;
  int neut_min_pos_rise_time;
  int neut_min_pos_fall_time;
  int neut_min_neg_rise_time;
  int neut_min_neg_tail1;
  int neut_min_neg_tail2;
  int neut_min_neg_tail3;
  int neut_max_diff;
  int neut_max_pos_ampl;
  int neut_max_neg_ampl;
  int neut_max_pos_rise_time;
  int neut_max_pos_fall_time;
  int neut_max_neg_rise_time;
  int neut_max_neg_tail1;
  int neut_max_neg_tail2;
  int neut_max_neg_tail3;
  int welcome_bmp_custom;
  int calib_period;
  int calib_check;
  int automatic_mode;
  char manual_mode_passphrase[32];
  int active_meas_method;
  int stab_period;
  int stab_timeout;
  int stab_expire;
  int cs_calib_timeout;
};

enum param_type_t { PARAM_INT, PARAM_FLOAT, PARAM_TEXT };
enum param_wire_t { PARAM_WIRE_NONE, PARAM_WIRE_U16, PARAM_WIRE_U32, PARAM_WIRE_F32, PARAM_WIRE_TEXT };

// Row flags.
#define PARAM_IN_FILE 1 // written to and read from the parameter files

struct param_field_t {
  const char* key;
  param_type_t type;
  size_t offset; // in public_t
  size_t size;
  param_wire_t wire; // PARAM_WIRE_NONE: not carried by the link
  size_t wire_offset; // in R52_params
  size_t wire_size;
  // The values it may take, bounds included (numbers). Float bounds are
  // multiples of 0.000001, so that a value in range stays in range when the
  // parameter file writes it with six decimals and reads it back.
  double min, max;
  int flags;
};

// Every public parameter: first those of the file, in the file's order.
extern const param_field_t param_fields[];
extern const int param_field_count;

// The row of key, or null.
const param_field_t* param_field_find(const char* key);

// Whether text can be written to a parameter file and read back unchanged:
// shorter than size, and none of the characters that end a value.
int param_text_storable(const char* text, int size);

// Whether v is a value of the field: finite, whole for an integer, within
// [min, max] (compared as the field's type holds it).
int param_value_ok(const param_field_t* f, double v);
// The field's range as text ("0..2", "0.0001..1e+09").
void param_range_text(const param_field_t* f, char* out, size_t size);

// The link's parameter record from the public record: every carried field,
// the rest (reserved words, ident_time) zero. A u32 field carries the int's
// bits (a negative limit travels as its two's complement).
void params_to_wire(const public_t* p, R52_params* w);
// The public record from the link's, field by field: a value out of its
// field's range, or a text the parameter file could not hold, is not taken
// (the field keeps what p held, and the refusal is logged with the key and
// the number). Returns the number of fields refused, 0 when all were taken.
int params_from_wire(const R52_params* w, public_t* p);
