// The status record, refreshed four times a second by the status task and
// sent to every client as the status event.
#pragma once

#include "etc/thread.h"
#include "link/r52_codes.h"

// Status rounds after start during which system_status stays 0 (about 13 s).
#define STATUS_START_DELAY 50

#define ALARM_HORN_BIT (1u << 30)

struct status_t {
  int system_status;
  int usb_status;
  int bt_status;
  int wifi_status;
  int leds_status;
  int alarm;
  int stabilization_status;
  int hours;
  int minutes;
  int colon;
  int wifi_signal;
  int hw_status;
  int bat_charger_status;
  float bat_voltage;
  float bat_gauge;
  float bat_change_rate;
  int gpp_status;
  float gpp_HV;
  float gpp_5V5;
  int gps_alive;
  int gps_power_status;
  int gps_comm_status;
  float gps_latitude;
  float gps_longitude;
  float gps_altitude;
  int gps_satellites;
  int gps_hour;
  int gps_minute;
  int gps_second;
  int gps_year;
  int gps_month;
  int gps_day;
  int lightsens_status;
  int lightsens_int;
  int lightsens_mono;
  float bg_acq_perc;
  float bg_avg_cps;
  int record_survey;
  int motionsens_status;
  float motionsens_accx, motionsens_accy, motionsens_accz;
  float motionsens_gyrx, motionsens_gyry, motionsens_gyrz;
  float motionsens_magx, motionsens_magy, motionsens_magz;
  int motionsens_temp;
  int db_status;
  int db_suspend;
  int dose_calib_status;
  int status_delay;
  event_t event;
  thread_t thread;
  // Guards every field above: the status task publishes a whole round under
  // it and link commands read or change fields under it, so a client never
  // gets a half-updated record.
  pthread_mutex_t lock;
};

extern status_t status;

int status_init(status_t* st);
// An immediate extra round (and status event).
void status_brodcast(status_t* st);
void status_shut(status_t* st);
// Hold the record while reading or changing fields from another thread.
void status_lock(status_t* st);
void status_unlock(status_t* st);

// The presence inputs of one round, gathered by the status task.
struct status_mounts_t {
  int cfg, aux, data; // 1 when mounted
};
// system_status bits for a record and the mount state (after the delay).
int status_system_bits(const status_t* st, const status_mounts_t* m);

// What the looping alarm sound should do when the alarm word changes.
#define ALARM_SOUND_NONE 0
#define ALARM_SOUND_START 1
#define ALARM_SOUND_STOP 2
int status_alarm_sound_action(unsigned prev_alarm, unsigned alarm, int audio_mode);
