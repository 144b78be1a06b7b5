// The status record, refreshed four times a second by the status task and
// sent to every client as the status event.
#pragma once

#include "etc/thread.h"

// system_status bits (all 0 during the start-up delay).
#define SYS_GPP_FAULT 0x002
#define SYS_CHARGER_FAULT 0x004
#define SYS_GPS_FAULT 0x008
#define SYS_LIGHTSENS_FAULT 0x010
#define SYS_MOTIONSENS_FAULT 0x020
#define SYS_LEDS_FAULT 0x040
#define SYS_NO_WIFI 0x080
#define SYS_NO_BT 0x100
#define SYS_NO_CFG 0x200
#define SYS_NO_AUX 0x400 // firmware commands refuse
#define SYS_NO_DATA 0x800

// wifi_status bits.
#define WIFI_PRESENT 1
#define WIFI_POWERED 2
#define WIFI_CONNECTED 4
#define WIFI_TETHERING 8

// bat_charger_status bits.
#define CHARGER_READABLE 1
#define CHARGER_CHARGING 2
#define CHARGER_EXT_POWER 4

// dose_calib_status bits.
#define DOSE_CALIB_NONE 1
#define DOSE_CALIB_EXPIRED 4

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
