// Link commands of the parameter record: the public parameters both ways,
// the factory defaults and the serial number. Each answers before it saves,
// so a slow file system never delays the reply.
#include "main/params_cmds.h"

#include "comm/r52_cmds.h"
#include "etc/config.h"
#include "log/log.h"
#include "etc/params.h"
#include "store/db.h"

#include <cstring>

namespace {

void save_params(int flags) {
  params_save(&params, params_files.secret, params_files.public_, params_files.hal,
              params_files.public_default, flags);
}

void R52_Proc_GetSerial(const R52_request_t* r) {
  char serial[8];
  memcpy(serial, params.secret.serial, sizeof serial);
  R52_Reply(r, serial, sizeof serial);
}

void R52_Proc_SetSerial(const R52_request_t* r) {
  char serial[sizeof params.secret.serial];
  memcpy(serial, r->data, 8);
  // Always 'B', although the client's probe accepts only serials starting
  // with 'C': kept as the instrument has always done it.
  serial[0] = 'B';
  serial[8] = 0;
  memcpy(params.secret.serial, serial, sizeof serial);
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_SECRET);
}

void R52_Proc_GetParams(const R52_request_t* r) {
  R52_params w;
  R52_params_from_public(&params.public_, &w);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetParams(const R52_request_t* r) {
  R52_params w = R52_payload_as<R52_params>(r);
  R52_params_to_public(&w, &params.public_);
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_PUBLIC);
  db_write_log_text(&db, DB_LOG_SYSTEM, "Parameters updated.");
}

void R52_Proc_SetDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_save_defaults(&params, params_files.public_default, params_files.public_,
                       params_files.secret, params_files.hal);
}

void R52_Proc_LoadDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_load_defaults(&params, params_files.public_default, params_files.public_,
                       params_files.secret, params_files.hal);
}

} // namespace

void params_cmds_register() {
  R52_Cmds_Register(R52_CMD_GET_SERIAL, R52_Proc_GetSerial, 0);
  R52_Cmds_Register(R52_CMD_SET_SERIAL, R52_Proc_SetSerial, 8);
  R52_Cmds_Register(R52_CMD_GET_PARAMS, R52_Proc_GetParams, 0);
  R52_Cmds_Register(R52_CMD_SET_PARAMS, R52_Proc_SetParams, sizeof(R52_params));
  R52_Cmds_Register(R52_CMD_SET_DEFAULT_PARAMS, R52_Proc_SetDefaultParams, 0);
  R52_Cmds_Register(R52_CMD_LOAD_DEFAULT_PARAMS, R52_Proc_LoadDefaultParams, 0);
}

void R52_params_from_public(const public_t* p, R52_params* w) {
  memset(w, 0, sizeof *w);
  w->dose_units = (uint16_t)p->dr_units;
  w->record_survey = (uint16_t)p->record_survey;
  w->welcome_bmp_custom = (uint32_t)p->welcome_bmp_custom;
  w->assay_time = (uint32_t)p->assay_time;
  w->contrast = (uint16_t)p->contrast;
  w->usb_mode = (uint16_t)p->usb_mode;
  w->gps_enable = (uint16_t)p->gps_enable;
  w->lightint_thr1 = (uint32_t)p->lightint_thr1;
  w->lightint_thr2 = (uint32_t)p->lightint_thr2;
  w->bg_const = (uint32_t)p->bg_const;
  w->bg_acquire_len = (uint16_t)p->bg_acquire;
  w->bg_floating = (uint16_t)p->bg_floating;
  w->gamma_alarm_status = (uint16_t)p->gamma_alarm_status;
  w->gamma_alarm_threshold_l1 = (uint32_t)p->gamma_alarm_threshold_l1;
  w->gamma_alarm_threshold_count = (uint32_t)p->gamma_alarm_threshold_count;
  w->gamma_alarm_threshold_l2 = (uint32_t)p->gamma_alarm_threshold_l2;
  w->gamma_alarm_threshold_l3 = (uint32_t)p->gamma_alarm_threshold_l3;
  w->gamma_alarm_threshold_l4 = (uint32_t)p->gamma_alarm_threshold_l4;
  w->dose_alarm_status = (uint16_t)p->dose_alarm_status;
  w->dose_alarm_threshold_l1 = p->dose_alarm_threshold_l1;
  w->dose_alarm_unit = (uint32_t)p->dose_alarm_unit;
  w->dose_rate_alarm_status = (uint16_t)p->dose_rate_alarm_status;
  w->dose_rate_alarm_threshold_l1 = p->dose_rate_alarm_threshold_l1;
  w->dose_rate_alarm_threshold_count = (uint32_t)p->dose_rate_alarm_threshold_count;
  w->dose_rate_alarm_unit = (uint32_t)p->dose_rate_alarm_unit;
  w->dose_alarm_threshold_l2 = p->dose_alarm_threshold_l2;
  w->dose_alarm_threshold_l3 = p->dose_alarm_threshold_l3;
  w->dose_alarm_threshold_l4 = p->dose_alarm_threshold_l4;
  w->dose_rate_alarm_threshold_l2 = p->dose_rate_alarm_threshold_l2;
  w->dose_rate_alarm_threshold_l3 = p->dose_rate_alarm_threshold_l3;
  w->dose_rate_alarm_threshold_l4 = p->dose_rate_alarm_threshold_l4;
  w->neutron_alarm_status = (uint16_t)p->neutron_alarm_status;
  w->neutron_alarm_threshold_l1 = (uint32_t)p->neutron_alarm_threshold_l1;
  w->neutron_alarm_filter_len = (uint32_t)p->neutron_alarm_filter_len;
  w->neutron_alarm_threshold_l2 = (uint32_t)p->neutron_alarm_threshold_l2;
  w->neutron_alarm_threshold_l3 = (uint32_t)p->neutron_alarm_threshold_l3;
  w->neutron_alarm_threshold_l4 = (uint32_t)p->neutron_alarm_threshold_l4;
  w->audio_volume = (uint16_t)p->audio_volume;
  w->audio_mode = (uint16_t)p->audio_mode;
  w->audio_sweep_threshold = (uint16_t)p->audio_sweep_threshold;
  w->calib_check = (uint32_t)p->calib_check;
  w->calib_period = (uint32_t)p->calib_period;
  w->nai2gm_dt_switch = p->nai2gm_dt_switch;
  w->gm_dead_time = p->gm_dead_time;
  w->nai_dr_calib = p->nai_dr_calib;
  w->nai_dr_nominal = p->nai_dr_nominal;
  w->nai_dr_units = (uint16_t)p->nai_dr_units;
  w->gm_dr_calib = p->gm_dr_calib;
  w->gm_dr_nominal = p->gm_dr_nominal;
  w->gm_dr_units = (uint16_t)p->gm_dr_units;
  w->automatic_mode = (uint32_t)p->automatic_mode;
  w->neut_min_diff = (uint32_t)p->neut_min_diff;
  w->neut_min_pos_ampl = (uint32_t)p->neut_min_pos_ampl;
  w->neut_min_neg_ampl = (uint32_t)p->neut_min_neg_ampl;
  w->neut_min_pos_rise_time = (uint32_t)p->neut_min_pos_rise_time;
  w->neut_min_pos_fall_time = (uint32_t)p->neut_min_pos_fall_time;
  w->neut_min_neg_rise_time = (uint32_t)p->neut_min_neg_rise_time;
  w->neut_min_neg_tail1 = (uint32_t)p->neut_min_neg_tail1;
  w->neut_min_neg_tail2 = (uint32_t)p->neut_min_neg_tail2;
  w->neut_min_neg_tail3 = (uint32_t)p->neut_min_neg_tail3;
  w->neut_max_diff = (uint32_t)p->neut_max_diff;
  w->neut_max_pos_ampl = (uint32_t)p->neut_max_pos_ampl;
  w->neut_max_neg_ampl = (uint32_t)p->neut_max_neg_ampl;
  w->neut_max_pos_rise_time = (uint32_t)p->neut_max_pos_rise_time;
  w->neut_max_pos_fall_time = (uint32_t)p->neut_max_pos_fall_time;
  w->neut_max_neg_rise_time = (uint32_t)p->neut_max_neg_rise_time;
  w->neut_max_neg_tail1 = (uint32_t)p->neut_max_neg_tail1;
  w->neut_max_neg_tail2 = (uint32_t)p->neut_max_neg_tail2;
  w->neut_max_neg_tail3 = (uint32_t)p->neut_max_neg_tail3;
  R52_copy_text(w->manual_mode_passphrase, sizeof w->manual_mode_passphrase,
                p->manual_mode_passphrase);
  w->active_meas_method = (uint32_t)p->active_meas_method;
}

void R52_params_to_public(const R52_params* w, public_t* p) {
  // ident_time is not taken; u16 fields are zero-extended.
  p->dr_units = w->dose_units;
  p->record_survey = w->record_survey;
  p->welcome_bmp_custom = (int)w->welcome_bmp_custom;
  p->assay_time = (int)w->assay_time;
  p->contrast = w->contrast;
  p->usb_mode = w->usb_mode;
  p->gps_enable = w->gps_enable;
  p->lightint_thr1 = (int)w->lightint_thr1;
  p->lightint_thr2 = (int)w->lightint_thr2;
  p->bg_const = (int)w->bg_const;
  p->bg_acquire = w->bg_acquire_len;
  p->bg_floating = w->bg_floating;
  p->gamma_alarm_status = w->gamma_alarm_status;
  p->gamma_alarm_threshold_l1 = (int)w->gamma_alarm_threshold_l1;
  p->gamma_alarm_threshold_count = (int)w->gamma_alarm_threshold_count;
  p->gamma_alarm_threshold_l2 = (int)w->gamma_alarm_threshold_l2;
  p->gamma_alarm_threshold_l3 = (int)w->gamma_alarm_threshold_l3;
  p->gamma_alarm_threshold_l4 = (int)w->gamma_alarm_threshold_l4;
  p->dose_alarm_status = w->dose_alarm_status;
  p->dose_alarm_threshold_l1 = w->dose_alarm_threshold_l1;
  p->dose_alarm_unit = (int)w->dose_alarm_unit;
  p->dose_rate_alarm_status = w->dose_rate_alarm_status;
  p->dose_rate_alarm_threshold_l1 = w->dose_rate_alarm_threshold_l1;
  p->dose_rate_alarm_threshold_count = (int)w->dose_rate_alarm_threshold_count;
  p->dose_rate_alarm_unit = (int)w->dose_rate_alarm_unit;
  p->dose_alarm_threshold_l2 = w->dose_alarm_threshold_l2;
  p->dose_alarm_threshold_l3 = w->dose_alarm_threshold_l3;
  p->dose_alarm_threshold_l4 = w->dose_alarm_threshold_l4;
  p->dose_rate_alarm_threshold_l2 = w->dose_rate_alarm_threshold_l2;
  p->dose_rate_alarm_threshold_l3 = w->dose_rate_alarm_threshold_l3;
  p->dose_rate_alarm_threshold_l4 = w->dose_rate_alarm_threshold_l4;
  p->neutron_alarm_status = w->neutron_alarm_status;
  p->neutron_alarm_threshold_l1 = (int)w->neutron_alarm_threshold_l1;
  p->neutron_alarm_filter_len = (int)w->neutron_alarm_filter_len;
  p->neutron_alarm_threshold_l2 = (int)w->neutron_alarm_threshold_l2;
  p->neutron_alarm_threshold_l3 = (int)w->neutron_alarm_threshold_l3;
  p->neutron_alarm_threshold_l4 = (int)w->neutron_alarm_threshold_l4;
  p->audio_volume = w->audio_volume;
  p->audio_mode = w->audio_mode;
  p->audio_sweep_threshold = w->audio_sweep_threshold;
  p->calib_check = (int)w->calib_check;
  p->calib_period = (int)w->calib_period;
  p->nai2gm_dt_switch = w->nai2gm_dt_switch;
  p->gm_dead_time = w->gm_dead_time;
  p->nai_dr_calib = w->nai_dr_calib;
  p->nai_dr_nominal = w->nai_dr_nominal;
  p->nai_dr_units = w->nai_dr_units;
  p->gm_dr_calib = w->gm_dr_calib;
  p->gm_dr_nominal = w->gm_dr_nominal;
  p->gm_dr_units = w->gm_dr_units;
  p->automatic_mode = (int)w->automatic_mode;
  p->neut_min_diff = (int)w->neut_min_diff;
  p->neut_min_pos_ampl = (int)w->neut_min_pos_ampl;
  p->neut_min_neg_ampl = (int)w->neut_min_neg_ampl;
  p->neut_min_pos_rise_time = (int)w->neut_min_pos_rise_time;
  p->neut_min_pos_fall_time = (int)w->neut_min_pos_fall_time;
  p->neut_min_neg_rise_time = (int)w->neut_min_neg_rise_time;
  p->neut_min_neg_tail1 = (int)w->neut_min_neg_tail1;
  p->neut_min_neg_tail2 = (int)w->neut_min_neg_tail2;
  p->neut_min_neg_tail3 = (int)w->neut_min_neg_tail3;
  p->neut_max_diff = (int)w->neut_max_diff;
  p->neut_max_pos_ampl = (int)w->neut_max_pos_ampl;
  p->neut_max_neg_ampl = (int)w->neut_max_neg_ampl;
  p->neut_max_pos_rise_time = (int)w->neut_max_pos_rise_time;
  p->neut_max_pos_fall_time = (int)w->neut_max_pos_fall_time;
  p->neut_max_neg_rise_time = (int)w->neut_max_neg_rise_time;
  p->neut_max_neg_tail1 = (int)w->neut_max_neg_tail1;
  p->neut_max_neg_tail2 = (int)w->neut_max_neg_tail2;
  p->neut_max_neg_tail3 = (int)w->neut_max_neg_tail3;
  char pass[sizeof p->manual_mode_passphrase];
  memcpy(pass, w->manual_mode_passphrase, sizeof pass - 1);
  pass[sizeof pass - 1] = 0;
  // A passphrase the parameter file could not hold unchanged is refused.
  if (config_str_storable(pass, (int)sizeof p->manual_mode_passphrase))
    R52_copy_text(p->manual_mode_passphrase, sizeof p->manual_mode_passphrase, pass);
  else
    log_error("Passphrase not taken: it cannot be stored\n");
  p->active_meas_method = (int)w->active_meas_method;
}
