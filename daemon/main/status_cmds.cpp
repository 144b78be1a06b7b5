// Link commands and the event of the status record.
#include "main/status_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "main/status.h"

#include <cstring>

// Zeroes the whole wire struct first, so any wire field not set below goes out as 0 and no stack
// bytes leak into the frame. Casts keep only the low 16 or 32 bits of each int. The caller must
// hold the record's lock.
void status_to_wire(const status_t* st, R52_status_data* o) {
  memset(o, 0, sizeof *o);
  o->system_status = (uint16_t)st->system_status;
  o->gpp_status = (uint16_t)st->gpp_status;
  o->usb_status = (uint16_t)st->usb_status;
  o->bt_status = (uint16_t)st->bt_status;
  o->wifi_status = (uint16_t)st->wifi_status;
  o->record_survey = (uint32_t)st->record_survey;
  o->alarm = (uint32_t)st->alarm;
  o->stabilization_status = (uint32_t)st->stabilization_status;
  o->hours = (uint16_t)st->hours;
  o->minutes = (uint16_t)st->minutes;
  o->colon = (uint16_t)st->colon;
  o->wifi_signal = (uint32_t)st->wifi_signal;
  o->bat_charger_status = (uint32_t)st->bat_charger_status;
  o->bat_voltage = st->bat_voltage;
  o->bat_gauge = st->bat_gauge;
  o->bat_change_rate = st->bat_change_rate;
  o->gps_power_status = (uint32_t)st->gps_power_status;
  o->gps_comm_status = (uint32_t)st->gps_comm_status;
  o->gps_latitude = st->gps_latitude;
  o->gps_longitude = st->gps_longitude;
  o->gps_altitude = st->gps_altitude;
  o->gps_satellites = (uint32_t)st->gps_satellites;
  o->gps_hour = (uint32_t)st->gps_hour;
  o->gps_minute = (uint32_t)st->gps_minute;
  o->gps_second = (uint32_t)st->gps_second;
  o->lightsens_status = (uint32_t)st->lightsens_status;
  o->lightsens_int = (uint32_t)st->lightsens_int;
  o->lightsens_mono = (uint32_t)st->lightsens_mono;
  o->bg_acq_perc = st->bg_acq_perc;
  o->bg_avg_cps = st->bg_avg_cps;
  o->db_status = (uint16_t)st->db_status;
  o->db_suspend = (uint16_t)st->db_suspend;
  o->dose_calib_status = (uint32_t)st->dose_calib_status;
}

// The caller holds the record's lock, as status_round and R52_Proc_SetStatus do. The result is
// R52_Send_Event's.
int R52_Send_Status_Event(const status_t* st, comm_write_data_t writer, int arg) {
  R52_status_data d;
  status_to_wire(st, &d);
  return R52_Send_Event(R52_EVT_STATUS, &d, sizeof d, writer, arg);
}

namespace {

// Copies under the lock and replies after releasing it, so a slow client write never holds up the
// status task's round.
void R52_Proc_GetStatus(const R52_request_t* r) {
  R52_status_data w;
  status_lock(&status);
  status_to_wire(&status, &w);
  status_unlock(&status);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_GetGpsPower(const R52_request_t* r) {
  status_lock(&status);
  uint32_t v = (uint32_t)status.gps_power_status;
  status_unlock(&status);
  R52_Reply(r, &v, sizeof v);
}

// The status task rewrites most of these fields at its next round, within 250 ms. record_survey
// and db_suspend are not rewritten there and keep the value set here. Setting record_survey here
// changes only the record, not the survey ring.
void R52_Proc_SetStatus(const R52_request_t* r) {
  R52_status_data w = R52_payload_as<R52_status_data>(r);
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
  // The reply is sent without the lock held. The record is then read again under the lock, so any
  // change made by another thread in between shows in the event sent to every client.
  R52_Reply(r, nullptr, 0);
  status_lock(s);
  R52_Send_Status_Event(s, broadcast_write, 0);
  status_unlock(s);
}

} // namespace

void status_cmds_register() {
  R52_Cmds_Register(R52_CMD_GET_STATUS, R52_Proc_GetStatus, 0);
  R52_Cmds_Register(R52_CMD_GET_GPS_POWER, R52_Proc_GetGpsPower, 0);
  R52_Cmds_Register(R52_CMD_SET_STATUS, R52_Proc_SetStatus, sizeof(R52_status_data));
}
