// Event senders.
#include "comm/r52_events.h"

#include "comm/broadcast.h"
#include "main/status.h"

#include <cstring>

int R52_Send_Event(uint16_t code, const void* payload, int len, comm_write_data_t writer, int arg) {
  if (len < 0 || len > RLK_MAX_PAYLOAD) return -1;
  return RLK_send_command(code, static_cast<const uint8_t*>(payload), (uint16_t)len, 0, 0, writer,
                          arg);
}

void R52_fill_status(const status_t* st, R52_status_data* o) {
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

int R52_Send_Status_Event(const status_t* st, comm_write_data_t writer, int arg) {
  R52_status_data d;
  R52_fill_status(st, &d);
  return R52_Send_Event(R52_EVT_STATUS, &d, sizeof d, writer, arg);
}

int R52_Send_Keyboard_Event(int key, comm_write_data_t writer, int arg) {
  R52_keyboard_data d = {0, (uint32_t)key};
  return R52_Send_Event(R52_EVT_KEYBOARD, &d, sizeof d, writer, arg);
}

int R52_Send_Light_Sensor_Event(int intensity, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)intensity;
  return R52_Send_Event(R52_EVT_LIGHT_SENSOR, &v, sizeof v, writer, arg);
}

int R52_Send_Alarm_Event(int alarm_status, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)alarm_status;
  return R52_Send_Event(R52_EVT_ALARM, &v, sizeof v, writer, arg);
}

int R52_Send_Progress_Event(int id, int a0, int a1, int a2, int a3, comm_write_data_t writer,
                            int arg) {
  R52_progress_indication d = {(uint32_t)id, {(uint32_t)a0, (uint32_t)a1, (uint32_t)a2, (uint32_t)a3}};
  return R52_Send_Event(R52_EVT_PROGRESS, &d, sizeof d, writer, arg);
}

int R52_Send_Read_Indices_Progress(int percent) {
  return R52_Send_Progress_Event(R52_PROGRESS_READ_INDICES, percent, 0, 0, 0, broadcast_write, 0);
}

int R52_Send_Connman_Event(const char* path, const char* name, const char* property,
                           const char* value, comm_write_data_t writer, int arg) {
  R52_connman_data d;
  R52_copy_text(d.path, sizeof d.path, path);
  R52_copy_text(d.name, sizeof d.name, name);
  R52_copy_text(d.property, sizeof d.property, property);
  R52_copy_text(d.value, sizeof d.value, value);
  return R52_Send_Event(R52_EVT_CONNMAN, &d, sizeof d, writer, arg);
}

int R52_Send_Cs_Stab_Event(int result, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)result;
  return R52_Send_Event(R52_EVT_CS_STAB, &v, sizeof v, writer, arg);
}
