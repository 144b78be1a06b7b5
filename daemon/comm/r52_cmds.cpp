// The command dispatcher and the handlers of the link's own commands.
//
// Each handler runs on the requesting client's command thread. The reply is
// written before any consequence: a restart, a power-off, a file save or an
// event caused by the command.
#include "comm/r52_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_bulk.h"
#include "comm/r52_events.h"
#include "etc/config.h"
#include "log/log.h"
#include "etc/timeutil.h"
#include "hw/leds.h"
#include "store/db.h"
#include "main/heartbeat.h"
#include "main/params.h"
#include "main/status.h"
#include "main/versions.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr int FIRST_CODE = 8001;
constexpr int LAST_CODE = 8600;

struct cmd_entry_t {
  R52_handler_t handler;
  int min_len;
};

struct dispatcher_t {
  cmd_entry_t table[LAST_CODE - FIRST_CODE + 1];
  std::atomic<int> inhibit_mixer;
  std::atomic<int> inhibit_alarm;
};

dispatcher_t dispatcher;

template <typename T> T payload_as(const R52_request_t* r) {
  T v;
  memcpy(&v, r->data, sizeof v);
  return v;
}

uint32_t payload_u32(const R52_request_t* r) { return payload_as<uint32_t>(r); }

void save_params(int flags) {
  params_save(&params, params_files.secret, params_files.public_, params_files.hal,
              params_files.public_default, flags);
}

// ---- Common layer -----------------------------------------------------------

void R52_Proc_GetVersions(const R52_request_t* r) {
  static_assert(sizeof(R52_versions) == sizeof(versions_t));
  R52_versions v;
  memcpy(&v, &versions, sizeof v);
  R52_Reply(r, &v, sizeof v);
}

void R52_Proc_GetTime(const R52_request_t* r) {
  date_time_t t;
  get_time(&t);
  R52_date_time w = {(uint32_t)t.year, (uint32_t)t.month,  (uint32_t)t.day,
                     (uint32_t)t.hour, (uint32_t)t.minute, (uint32_t)t.second};
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetTime(const R52_request_t* r) {
  R52_date_time w = payload_as<R52_date_time>(r);
  unsigned f[6] = {w.year, w.month, w.day, w.hour, w.minute, w.second};
  int rc = set_time(f, params.hal.rtc_path);
  if (rc == SET_TIME_INVALID)
    log_error("Set time refused: %u-%u-%u %u:%u:%u\n", w.year, w.month, w.day, w.hour, w.minute,
              w.second);
  R52_Reply(r, nullptr, 0, (uint8_t)rc);
}

void R52_Proc_GetSerial(const R52_request_t* r) {
  char serial[8];
  memcpy(serial, params.secret.serial, sizeof serial);
  R52_Reply(r, serial, sizeof serial);
}

void R52_Proc_SetGuiSerial(const R52_request_t* r) {
  // Only the bytes received, and never more than the field holds.
  char text[sizeof versions.gui];
  int n = r->len < (int)sizeof text - 1 ? r->len : (int)sizeof text - 1;
  memcpy(text, r->data, (size_t)n);
  text[n] = 0;
  versions_set_gui_ver(&versions, text);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_GetEventFilter(const R52_request_t* r) {
  R52_event_filter f = {(uint32_t)__atomic_load_n(&r->ctx->event_filter, __ATOMIC_RELAXED), 0};
  R52_Reply(r, &f, sizeof f);
}

void R52_Proc_SetEventFilter(const R52_request_t* r) {
  __atomic_store_n(&r->ctx->event_filter, (int)payload_u32(r), __ATOMIC_RELAXED);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_GetInhibition(const R52_request_t* r) {
  R52_inhibition w = {(uint16_t)dispatcher.inhibit_mixer, (uint16_t)dispatcher.inhibit_alarm};
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetInhibition(const R52_request_t* r) {
  R52_inhibition w = payload_as<R52_inhibition>(r);
  dispatcher.inhibit_mixer = w.mixer;
  dispatcher.inhibit_alarm = w.alarm;
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_Restart(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  heartbeat_terminate(TERM_REBOOT);
}

void R52_Proc_EmulateKey(const R52_request_t* r) {
  uint32_t key = payload_u32(r);
  R52_Reply(r, nullptr, 0);
  R52_Send_Keyboard_Event((int)key, broadcast_write, 0);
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

// ---- Parameters and status --------------------------------------------------

void R52_Proc_GetParams(const R52_request_t* r) {
  R52_params w;
  R52_params_from_public(&params.public_, &w);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetParams(const R52_request_t* r) {
  R52_params w = payload_as<R52_params>(r);
  R52_params_to_public(&w, &params.public_);
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_PUBLIC);
  db_write_log_text(&db, DB_LOG_SYSTEM, "Parameters updated.");
}

void R52_Proc_GetStatus(const R52_request_t* r) {
  R52_status_data w;
  status_lock(&status);
  R52_fill_status(&status, &w);
  status_unlock(&status);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_GetGpsPower(const R52_request_t* r) {
  status_lock(&status);
  uint32_t v = (uint32_t)status.gps_power_status;
  status_unlock(&status);
  R52_Reply(r, &v, sizeof v);
}

void R52_Proc_SetStatus(const R52_request_t* r) {
  R52_status_data w = payload_as<R52_status_data>(r);
  status_t* s = &status;
  status_lock(s);
  s->system_status = w.system_status;
  s->gpp_status = w.gpp_status;
  s->usb_status = w.usb_status;
  s->bt_status = w.bt_status;
  s->wifi_status = w.wifi_status;
  s->record_survey = (int)w.record_survey;
  s->alarm = (int)w.alarm;
  s->stabilization_status = (int)w.stabilization_status;
  s->hours = w.hours;
  s->minutes = w.minutes;
  s->colon = w.colon;
  s->bat_charger_status = (int)w.bat_charger_status;
  s->bat_voltage = w.bat_voltage;
  s->bat_gauge = w.bat_gauge;
  s->bat_change_rate = w.bat_change_rate;
  s->gps_power_status = (int)w.gps_power_status;
  s->gps_comm_status = (int)w.gps_comm_status;
  s->gps_latitude = w.gps_latitude;
  s->gps_longitude = w.gps_longitude;
  s->gps_altitude = w.gps_altitude;
  s->gps_satellites = (int)w.gps_satellites;
  s->gps_hour = (int)w.gps_hour;
  s->gps_minute = (int)w.gps_minute;
  s->gps_second = (int)w.gps_second;
  s->lightsens_status = (int)w.lightsens_status;
  s->lightsens_int = (int)w.lightsens_int;
  s->lightsens_mono = (int)w.lightsens_mono;
  s->bg_acq_perc = w.bg_acq_perc;
  s->bg_avg_cps = w.bg_avg_cps;
  s->db_status = w.db_status;
  s->db_suspend = w.db_suspend;
  s->dose_calib_status = (int)w.dose_calib_status;
  status_unlock(s);
  R52_Reply(r, nullptr, 0);
  status_lock(s);
  R52_Send_Status_Event(s, broadcast_write, 0);
  status_unlock(s);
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

void R52_Proc_SetLeds(const R52_request_t* r) {
  uint32_t mask = payload_u32(r);
  leds_set(4, (mask & 0xFE00) ? LED_ON : LED_OFF);
  leds_set(5, (mask & 0x01E0) ? LED_ON : LED_OFF);
  leds_set(6, (mask & 0x001F) ? LED_ON : LED_OFF);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_RecordSurvey(const R52_request_t* r) {
  status_lock(&status);
  status.record_survey = (int)payload_u32(r);
  status_unlock(&status);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_PowerOff(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  heartbeat_terminate(TERM_POWER_OFF);
}

// Commands that only answer.
void R52_Proc_ReplyOnly(const R52_request_t* r) { R52_Reply(r, nullptr, 0); }

struct builtin_t {
  uint16_t code;
  R52_handler_t handler;
  int min_len;
};

const builtin_t builtins[] = {
    {R52_CMD_GET_VERSIONS, R52_Proc_GetVersions, 0},
    {R52_CMD_GET_TIME, R52_Proc_GetTime, 0},
    {R52_CMD_SET_TIME, R52_Proc_SetTime, sizeof(R52_date_time)},
    {R52_CMD_GET_SERIAL, R52_Proc_GetSerial, 0},
    {R52_CMD_SET_GUI_SERIAL, R52_Proc_SetGuiSerial, 0},
    {R52_CMD_GET_EVENT_FILTER, R52_Proc_GetEventFilter, 0},
    {R52_CMD_SET_EVENT_FILTER, R52_Proc_SetEventFilter, 4},
    {R52_CMD_GET_INHIBITION, R52_Proc_GetInhibition, 0},
    {R52_CMD_SET_INHIBITION, R52_Proc_SetInhibition, sizeof(R52_inhibition)},
    {R52_CMD_RESTART, R52_Proc_Restart, 0},
    {R52_CMD_EMULATE_KEY, R52_Proc_EmulateKey, 4},
    {R52_CMD_SET_SERIAL, R52_Proc_SetSerial, 8},
    {R52_CMD_GET_PARAMS, R52_Proc_GetParams, 0},
    {R52_CMD_SET_PARAMS, R52_Proc_SetParams, sizeof(R52_params)},
    {R52_CMD_GET_STATUS, R52_Proc_GetStatus, 0},
    {R52_CMD_GET_GPS_POWER, R52_Proc_GetGpsPower, 0},
    {R52_CMD_SET_STATUS, R52_Proc_SetStatus, sizeof(R52_status_data)},
    {R52_CMD_SET_DEFAULT_PARAMS, R52_Proc_SetDefaultParams, 0},
    {R52_CMD_LOAD_DEFAULT_PARAMS, R52_Proc_LoadDefaultParams, 0},
    {R52_CMD_SET_LEDS, R52_Proc_SetLeds, 4},
    {R52_CMD_GET_LEDS, R52_Proc_ReplyOnly, 0},
    {R52_CMD_STOP_ACCUMULATED_SPECTRUM, R52_Proc_ReplyOnly, 0},
    {R52_CMD_RECORD_SURVEY, R52_Proc_RecordSurvey, 4},
    {R52_CMD_POWER_OFF, R52_Proc_PowerOff, 0},
    {R52_CMD_WELCOME, R52_Proc_ReplyOnly, 0},
    {R52_CMD_TX_BUFF_INFO, R52_Proc_TxBuffInfo, 4},
    {R52_CMD_TX_BUFF_PREPARE, R52_Proc_TxBuffPrepare, sizeof(R52_tx_buff_prepare_req)},
    {R52_CMD_TX_BUFF_GET, R52_Proc_TxBuffGet, sizeof(R52_tx_buff_get_req)},
    {R52_CMD_SET_ADC_PARAM, R52_Proc_ReplyOnly, 0},
};

std::once_flag builtins_once;

// The built-in handlers go in first, so a subsystem may replace one.
void load_builtins() {
  std::call_once(builtins_once, [] {
    for (const builtin_t& b : builtins) dispatcher.table[b.code - FIRST_CODE] = {b.handler, b.min_len};
  });
}

} // namespace

int R52_Cmds_Register(uint16_t code, R52_handler_t handler, int min_len) {
  if (code < FIRST_CODE || code > LAST_CODE || min_len < 0) return -1;
  load_builtins();
  dispatcher.table[code - FIRST_CODE] = {handler, min_len};
  return 0;
}

int R52_Reply(const R52_request_t* req, const void* payload, int len, uint8_t error,
              uint16_t status_word) {
  return RLK_send_command((uint16_t)(req->cmd + R52_REPLY_OFFSET),
                          static_cast<const uint8_t*>(payload), (uint16_t)len, status_word, error,
                          req->write_resp, req->arg);
}

int R52_Cmds_Process(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t write_resp, int arg) {
  load_builtins();
  uint16_t code = frame->hdr.cmd;
  const cmd_entry_t* e =
      code >= FIRST_CODE && code <= LAST_CODE ? &dispatcher.table[code - FIRST_CODE] : nullptr;
  if (!e || !e->handler) {
    log_error("Unknown command:%x\n", code);
    return 0;
  }
  R52_request_t req = {ctx, code, frame->data, RLK_payload_len(frame), write_resp, arg};
  if (req.len < e->min_len) {
    log_error("Command %u ignored: payload of %d bytes, %d expected\n", code, req.len, e->min_len);
    return 0;
  }
  e->handler(&req);
  return 0;
}

int cb_comm_data_event(const uint8_t* data, int len, void* context, comm_write_data_t write_resp,
                       int arg) {
  return RLK_process_data(data, len, static_cast<RLK_context_t*>(context), R52_Cmds_Process,
                          write_resp, arg);
}

void R52_get_inhibition(int* mixer, int* alarm) {
  *mixer = dispatcher.inhibit_mixer;
  *alarm = dispatcher.inhibit_alarm;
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
