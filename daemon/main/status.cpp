// The status task: four times a second it gathers the instrument's state
// into the status record, sets the front-panel LEDs and sends the record to
// every client as the status event.
//
// One thread, woken by its event (an extra round on request) or after
// 250 ms. It is the only regular writer of the record; link commands read
// and write fields under the record's lock. Nothing that may wait holds the
// lock: the dose-calibration state, which needs the store (busy for up to
// its time-out), is read by the auxiliary task and only taken from there.
// A field whose source has not reported (a device that is missing or has no
// driver on this board) keeps its "not present" value and raises its
// system_status bit.
#include "main/status.h"
#include "main/status_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_events.h"
#include "log/log.h"
#include "etc/timeutil.h"
#include "hw/connman.h"
#include "hw/acq.h"
#include "hw/hw.h"
#include "hw/leds.h"
#include "main/aux.h"
#include "main/spect_proc.h"
#include "store/db.h"
#include "etc/params.h"
#include "math/alarm.h"
#include "math/bg.h"
#include "math/mixer.h"

#include <cstring>
#include <unistd.h>

status_t status;

namespace {

constexpr int ROUND_USEC = 250000;

// Battery, light, GPS and motion from the hardware supervisor's last poll.
void status_from_hw(status_t* st) {
  hw_readings_t h;
  hw_get(&hw, &h);
  st->bat_charger_status = 0;
  if (h.batchg_ok) {
    st->bat_charger_status = CHARGER_READABLE | (h.batchg_state.charging ? CHARGER_CHARGING : 0) |
                             (h.batchg_state.ac_status ? CHARGER_EXT_POWER : 0);
    st->bat_voltage = h.batchg_state.voltage;
    st->bat_gauge = h.batchg_state.gauge;
    st->bat_change_rate = h.batchg_state.crate;
  }
  st->lightsens_status = h.lightsens_ok;
  st->lightsens_int = h.lightsens_int;
  st->lightsens_mono = h.lightsens_mono;
  st->gps_alive = h.gps_alive;
  st->gps_power_status = h.gps_enabled;
  // Once it has been OK it stays so: a reading that fails now and then is
  // not a missing sensor.
  if (h.motionsens_ok) st->motionsens_status = 1;
  const motionsensor_t& m = h.motionsens_data;
  st->motionsens_accx = m.acc_x;
  st->motionsens_accy = m.acc_y;
  st->motionsens_accz = m.acc_z;
  st->motionsens_gyrx = m.gyr_x;
  st->motionsens_gyry = m.gyr_y;
  st->motionsens_gyrz = m.gyr_z;
  st->motionsens_magx = m.mag_x;
  st->motionsens_magy = m.mag_y;
  st->motionsens_magz = m.mag_z;
  st->motionsens_temp = m.temp;
  gps_coords_t c;
  st->gps_comm_status = hw_gps_coords(&hw, &c);
  st->gps_latitude = c.latitude;
  st->gps_longitude = c.longitude;
  st->gps_altitude = c.altitude;
  st->gps_satellites = c.num_sat;
  st->gps_hour = c.hour;
  st->gps_minute = c.minute;
  st->gps_second = c.second;
  st->gps_year = st->gps_month = st->gps_day = 0;
}

void status_round(status_t* st, unsigned* prev_alarm) {
  const public_t p = params_public();
  status_lock(st);
  date_time_t now;
  get_time(&now);
  st->hours = now.hour;
  st->minutes = now.minute;
  int colon = now.second % 2;
  bool second_changed = colon != st->colon;
  st->colon = colon;

  // Alarm word: the alarm module's, so every client sees the levels and
  // the horn as they are. The looping alarm sound follows the horn bit.
  unsigned alarm = (unsigned)alarm_status(&alarms);
  st->alarm = (int)alarm;
  int sound = status_alarm_sound_action(*prev_alarm, alarm, p.audio_mode);
  if (sound == ALARM_SOUND_START) mixer_playback_play(params.hal.alarm_snd_path, 1, MIXER_ID_ALARM);
  if (sound == ALARM_SOUND_STOP) mixer_playback_stop(MIXER_ID_ALARM);
  *prev_alarm = alarm;

  st->bt_status = bt_is_ok();
  st->usb_status = usb_is_connected();
  // Powered, connected and tethering come from the network manager.
  st->wifi_status = (wifi_is_ok() ? WIFI_PRESENT : 0) | connman_wifi_bits(&connman);
  st->wifi_signal = connman.signal;
  st->leds_status = leds_ok();
  st->gpp_status = acq_is_ok(&acq);
  st->stabilization_status = spect_proc_is_stabilized();
  st->bg_acq_perc = bg_gamma_get_perc(&bg);
  st->bg_avg_cps = bg_gamma_get_avg(&bg);
  st->db_status = db_writer_status(&db);

  if (st->status_delay <= STATUS_START_DELAY) {
    st->system_status = 0;
    ++st->status_delay;
  } else {
    status_mounts_t m = {is_mounted("/opt/cfg", nullptr, 0) == 1,
                         is_mounted("/opt/aux", nullptr, 0) == 1,
                         is_mounted("/opt/data", nullptr, 0) == 1};
    st->system_status = status_system_bits(st, &m);
  }

  status_from_hw(st);

  bool low_batt = (st->bat_charger_status & CHARGER_READABLE) && st->bat_gauge < 15.0f;
  leds_set(2, low_batt ? LED_BLINK0 : LED_OFF);
  leds_set(0, st->system_status ? LED_BLINK0 : LED_OFF);
  leds_set(1, (alarm & 0x0F) ? LED_BLINK0 : LED_OFF);
  leds_set(3, (alarm & 0xF0) ? LED_BLINK0 : LED_OFF);

  if (second_changed && colon == 1) st->dose_calib_status = p.calib_check ? aux_dose_calib_status(&aux) : 0;

  R52_Send_Status_Event(st, broadcast_write, 0);
  status_unlock(st);
}

void status_task(thread_t* t, void* arg) {
  status_t* st = static_cast<status_t*>(arg);
  log_write("STATUS", "Status thread started.\n");
  // A client may already be setting the record.
  status_lock(st);
  unsigned prev_alarm = (unsigned)st->alarm;
  status_unlock(st);
  for (;;) {
    int finished = 0;
    int rc = event_wait(&st->event, t, 0, ROUND_USEC, &finished);
    if (finished) break;
    if (rc < 0) {
      usleep(ROUND_USEC); // a broken wait must not spin
      continue;
    }
    status_round(st, &prev_alarm);
  }
  log_write("STATUS", "Status thread closed.\n");
}

} // namespace

int status_system_bits(const status_t* st, const status_mounts_t* m) {
  int bits = 0;
  if (!st->gpp_status) bits |= SYS_GPP_FAULT;
  if (!(st->bat_charger_status & CHARGER_READABLE)) bits |= SYS_CHARGER_FAULT;
  if (!st->gps_alive) bits |= SYS_GPS_FAULT;
  if (!st->lightsens_status) bits |= SYS_LIGHTSENS_FAULT;
  if (!st->motionsens_status) bits |= SYS_MOTIONSENS_FAULT;
  if (!st->leds_status) bits |= SYS_LEDS_FAULT;
  if (!st->wifi_status) bits |= SYS_NO_WIFI;
  if (!st->bt_status) bits |= SYS_NO_BT;
  if (!m->cfg) bits |= SYS_NO_CFG;
  if (!m->aux) bits |= SYS_NO_AUX;
  if (!m->data) bits |= SYS_NO_DATA;
  return bits;
}

int status_alarm_sound_action(unsigned prev, unsigned now, int audio_mode) {
  bool was = prev & ALARM_HORN_BIT, is = now & ALARM_HORN_BIT;
  // Any kind of alarm sounds, and a level rising with the horn is the
  // common case, not an exception.
  if (!was && is && audio_mode == 2) return ALARM_SOUND_START;
  // Stopping does not depend on the audio mode: a mode changed while the
  // horn sounds must not leave the sound looping.
  if (was && !is) return ALARM_SOUND_STOP;
  return ALARM_SOUND_NONE;
}

int status_init(status_t* st) {
  memset(st, 0, sizeof *st);
  pthread_mutex_init(&st->lock, nullptr);
  st->bg_acq_perc = 100.0f;
  if (event_create(&st->event) != 0) {
    log_error("Status event cannot be created!\n");
    return -1;
  }
  return thread_create(&st->thread, status_task, THREAD_STACK_SIZE, st);
}

void status_brodcast(status_t* st) { event_send(&st->event, 1); }

void status_lock(status_t* st) { pthread_mutex_lock(&st->lock); }

void status_unlock(status_t* st) { pthread_mutex_unlock(&st->lock); }

void status_shut(status_t* st) {
  status_lock(st);
  st->db_suspend = 1;
  status_unlock(st);
  event_send(&st->event, 1);
  usleep(10000);
  thread_shut(&st->thread);
  event_destroy(&st->event);
}
