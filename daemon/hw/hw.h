// The hardware supervisor: owner of the slow peripherals (LEDs, battery
// gauge and charger, light sensor, motion sensor, GPS receiver, the
// display of the welcome screen and the key input).
//
// hw_init binds the devices in a fixed order, starts the key-input thread
// and then the supervisor thread. The supervisor runs a start-up pass once
// (LED test, welcome picture on the first start since boot, GPS check) and
// then polls the devices every 200 ms, keeping the readings in `hw`. It is
// the only writer of the readings; other threads copy them whole with
// hw_get under the record's lock, and the GPS fix with hw_gps_coords. Work
// that talks to the display is done on the supervisor thread too: a link
// command only asks for it and wakes the thread.
#pragma once

#include "etc/thread.h"
#include "hw/batchg.h"
#include "hw/gps.h"
#include "hw/i2c.h"
#include "hw/ili934x.h"
#include "hw/lightsens.h"
#include "hw/motionsens.h"
#include "hw/spi.h"
#include "hw/uinput.h"

#include <atomic>
#include <mutex>

// Consecutive low readings (of 200 ms) before the battery powers the
// instrument off: a single low reading is a load peak, not an empty cell.
#define HW_LOW_BATT_READINGS 25
#define HW_POLL_USEC 200000
#define HW_WELCOME_MARK "/tmp/daemon"

struct hw_readings_t {
  int leds_ok;
  int batchg_ok;
  batchg_state_t batchg_state;
  int lightsens_ok;
  int lightsens_int;
  int lightsens_mono;
  int gps_alive;
  int gps_ok;
  int gps_enabled;
  int motionsens_ok;
  motionsensor_t motionsens_data;
};

struct hw_callbacks_t {
  uinput_key_event_t key;          // every input event of the key device
  void (*light)(int mono, int arg); // the monochromatic mode changed
  void (*power_off)(int arg);       // the battery is empty: stop in order and power off
  int (*is_dying)();                // 1 once the board is going down: no more polling
  void (*welcome)(int arg);         // the welcome picture is up (its sound starts here)
  int arg;
};

struct hw_t {
  thread_t thread;
  event_t wake;
  std::mutex lock; // guards r
  hw_readings_t r;
  hw_callbacks_t cb;
  i2c_t aux, batt;
  spi_t disp_spi;
  ili934x_t disp;
  batchg_t batchg;
  lightsens_t light;
  motionsens_t motion;
  gps_t gps;
  uinput_t uinput;
  int emulated;      // the emulated board runs
  int low_batt_readings;
  int power_off_asked;
  std::atomic<int> display_request; // a display set-up waits for the supervisor
  int running;
};

extern hw_t hw;

// Binds the devices (the emulated board first where the hal parameter
// board_emulator names one) without starting threads; 0. Failures of single
// devices are logged and leave them "not OK".
int hw_open(hw_t* h, const hw_callbacks_t* cb);
// hw_open, then the key-input thread and the supervisor thread; 0 or -1.
int hw_init(hw_t* h, const hw_callbacks_t* cb);
// Stops the threads and closes the buses; safe after a failed init.
void hw_shut(hw_t* h);

// The supervisor's start-up pass and one poll pass (the thread runs them;
// tests call them directly on an opened record).
void hw_prepare(hw_t* h);
void hw_process(hw_t* h);

// A copy of the readings, taken whole.
void hw_get(hw_t* h, hw_readings_t* out);
// The last GPS fix, consistent: GPS_NO_COMM, GPS_NO_FIX or GPS_FIX.
int hw_gps_coords(hw_t* h, gps_coords_t* out);
// Switches the GPS receiver on or off; 0 or -1.
int hw_set_gps_power(hw_t* h, int on);
// Asks the supervisor to set the display controller up again and switch
// it on; returns at once.
void hw_request_display_setup(hw_t* h);
// The board goes down: LEDs off, display and backlight off.
void hw_prepare_to_die(hw_t* h);
// The contrast switch: the new monochromatic mode for a light reading.
int hw_contrast_mode(int mono, int lux, int contrast, int thr1, int thr2);
