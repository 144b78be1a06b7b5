// The hardware supervisor.
#include "hw/hw.h"

#include "etc/fsutil.h"
#include "etc/params.h"
#include "etc/sysroot.h"
#include "hw/bitmap.h"
#include "hw/board_emul.h"
#include "hw/display.h"
#include "hw/i2c_emul.h"
#include "hw/leds.h"
#include "hw/tca6507.h"
#include "log/log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

hw_t hw;

namespace {

// Time given to the receiver after power-on before hw_prepare probes its byte count.
constexpr int GPS_WAKE_USEC = 300000;

void all_leds(int state) {
  for (int i = 0; i < LEDS_NUM; ++i) leds_set(i, state);
}

void set_readings(hw_t* h, const hw_readings_t& r) {
  std::lock_guard<std::mutex> l(h->lock);
  // The whole record is replaced under the lock, so hw_get never sees half of a pass.
  h->r = r;
}

void display_setup(hw_t* h) {
  if (!h->disp.spi) return;
  // The display needs both its setup and display-on to succeed; if either fails, the backlight is
  // left as it was.
  if (ili9341_setup(&h->disp, ILI9341_VARIANT_DEFAULT) != 0 || ili934x_display_on(&h->disp) != 0) {
    log_error("Display set-up failed!\n");
    return;
  }
  ili934x_backlight_enable(&h->disp, 1);
}

void show_welcome(hw_t* h) {
  if (!h->disp.spi) return;
  // One zeroed 16-bit value per pixel, so any area the bitmap does not draw stays 0.
  uint16_t* buffer = static_cast<uint16_t*>(calloc(ILI934X_WIDTH * ILI934X_HEIGHT, sizeof(uint16_t)));
  if (!buffer) return;
  char bmp[PATH_MAX];
  // The bitmap path from the hal parameters is resolved under the root directory. If that fails,
  // the blank buffer is shown.
  if (sysroot_path(params.hal.welcome_bmp_path, bmp, sizeof bmp) == 0) Bitmap_Draw(buffer, 0, 0, bmp);
  if (ili9341_setup(&h->disp, ILI9341_VARIANT_DEFAULT) != 0 || ili934x_flip_buffer(&h->disp, buffer) != 0 ||
      ili934x_display_on(&h->disp) != 0)
    log_error("Welcome screen cannot be shown!\n");
  // The backlight is switched on even when the setup failed, and the welcome callback runs in any
  // case once the buffer exists.
  ili934x_backlight_enable(&h->disp, 1);
  free(buffer);
  if (h->cb.welcome) h->cb.welcome(h->cb.arg);
}

void check_contrast(hw_t* h, hw_readings_t* r) {
  const public_t p = params_public();
  // This uses the lightsens_int held in r, which keeps the previous value when this pass's read
  // failed.
  int mono = hw_contrast_mode(r->lightsens_mono, r->lightsens_int, p.contrast, p.lightint_thr1, p.lightint_thr2);
  if (mono == r->lightsens_mono) return;
  r->lightsens_mono = mono;
  log_write("HW_DBG", "Monochromatic mode changed:%d\n", mono);
  // The callback fires only on a change, after r has been updated.
  if (h->cb.light) h->cb.light(mono, h->cb.arg);
}

void hw_task(thread_t* t, void* arg) {
  hw_t* h = static_cast<hw_t*>(arg);
  log_write("HW", "Hardware handling thread started.\n");
  hw_prepare(h);
  for (;;) {
    int finished = 0;
    // Waits at most HW_POLL_USEC, so a pass runs about every 200 ms. An event_send from
    // hw_request_display_setup ends the wait early.
    int rc = event_wait(&h->wake, t, 0, HW_POLL_USEC, &finished);
    if (finished) break;
    if (rc < 0) {
      usleep(HW_POLL_USEC); // a broken wait must not spin
      continue;
    }
    // While the board is going down the loop only waits, but it still leaves when the thread is
    // told to finish.
    if (h->cb.is_dying && h->cb.is_dying()) continue;
    // exchange(0) takes the request and clears it in one step, so a request made during the setup
    // is kept for the next pass.
    if (h->display_request.exchange(0)) display_setup(h);
    hw_process(h);
  }
  // The LEDs are switched off once the thread is told to finish.
  all_leds(LED_OFF);
  leds_update();
  log_write("HW", "Harware handling thread closed.\n");
}

} // namespace

int hw_contrast_mode(int mono, int lux, int contrast, int thr1, int thr2) {
  // A contrast of 0 or 1 forces the mode; any other value switches by light level with hysteresis.
  if (contrast == 0) return 0;
  if (contrast == 1) return 1;
  int low = thr1 < thr2 ? thr1 : thr2, high = thr1 < thr2 ? thr2 : thr1;
  // The thresholds may be given in either order. With 50 and 100, mono mode stays until lux falls
  // below 50 and colour stays until lux rises above 100, so a reading of 70 keeps either mode.
  if (mono) return lux < low ? 0 : 1;
  return lux > high ? 1 : 0;
}

int hw_open(hw_t* h, const hw_callbacks_t* cb) {
  h->cb = *cb;
  h->running = 0;
  h->low_batt_readings = 0;
  h->power_off_asked = 0;
  h->display_request = 0;
  {
    std::lock_guard<std::mutex> l(h->lock);
    memset(&h->r, 0, sizeof h->r);
  }
  const hal_t& hal = params.hal;
  h->emulated = 0;
  if (hal.board_emulator[0]) {
    if (board_emul_start(hal.board_emulator, hal.uinput_path) == 0)
      h->emulated = 1;
    else
      log_error("Emulated board '%s' cannot be started!\n", hal.board_emulator);
  }
  if (spi_init(&h->disp_spi, DISPLAY_SPI_BUS, DISPLAY_SPI_CS, 0, ILI934X_SPI_HZ) != 0)
    log_write("HW", "No display controller.\n");
  if (i2c_init(&h->aux, BOARD_I2C_AUX) != 0) log_error("I2C bus %d cannot be opened!\n", BOARD_I2C_AUX);
  if (i2c_init(&h->batt, BOARD_I2C_BATT) != 0) log_error("I2C bus %d cannot be opened!\n", BOARD_I2C_BATT);
  tca6507_init(&h->batt);
  gps_init(&h->gps, &h->aux);
  lightsens_init(&h->light, &h->batt);
  batchg_init(&h->batchg, &h->batt);
  if (motionsens_init(&h->motion, &h->aux) != 0) log_error("Failed to setup MPU9150\n");
  // Without an open SPI descriptor the display is bound with no bus (nullptr).
  ili934x_init(&h->disp, h->disp_spi.spi_file ? &h->disp_spi : nullptr, "BL_EN");
  all_leds(LED_OFF);
  // Always returns 0, because device failures are only logged.
  return 0;
}

int hw_init(hw_t* h, const hw_callbacks_t* cb) {
  hw_open(h, cb);
  uinput_init(&h->uinput, params.hal.uinput_path, cb->key, cb->arg);
  if (event_create(&h->wake) != 0 ||
      thread_create(&h->thread, hw_task, THREAD_STACK_SIZE, h) != 0) {
    log_error("Hardware handling thread cannot be started!\n");
    return -1;
  }
  // running is set only after the event and the thread are both created. hw_shut and
  // hw_request_display_setup check it before touching either one.
  h->running = 1;
  return 0;
}

void hw_shut(hw_t* h) {
  if (h->running) {
    // The thread is stopped before the event it waits on is destroyed.
    thread_shut(&h->thread);
    event_destroy(&h->wake);
    h->running = 0;
  }
  uinput_shut(&h->uinput);
  tca6507_shut();
  ili934x_deinit(&h->disp);
  i2c_deinit(&h->aux);
  i2c_deinit(&h->batt);
  spi_deinit(&h->disp_spi);
  if (h->emulated) board_emul_stop();
  h->emulated = 0;
}

void hw_prepare(hw_t* h) {
  hw_readings_t r;
  hw_get(h, &r);
  // Until the probe below has run, the readings report the receiver as alive.
  r.gps_alive = 1;
  set_readings(h, r);
  all_leds(LED_ON);
  leds_update();

  char mark[PATH_MAX];
  // The mark lives under /tmp. The picture is shown only while the mark file is absent, and the
  // file is created afterwards, so it appears once per boot.
  if (sysroot_path(HW_WELCOME_MARK, mark, sizeof mark) == 0 && access(mark, F_OK) != 0) {
    show_welcome(h);
    fs_make_parent_dirs(mark);
    // Only the file's existence matters; nothing is written to it.
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    else log_error("Cannot create %s!\n", mark);
  }

  // The receiver is powered on for the probe whatever the gps_enable parameter says, and is then
  // set to that parameter.
  gps_enable(&h->gps, 1);
  usleep(GPS_WAKE_USEC);
  int alive = gps_alive(&h->gps);
  gps_enable(&h->gps, params_public().gps_enable);
  // The readings are re-read before writing, so only gps_alive changes in the stored record.
  hw_get(h, &r);
  r.gps_alive = alive;
  set_readings(h, r);

  all_leds(LED_OFF);
  leds_update();
}

void hw_process(hw_t* h) {
  hw_readings_t r;
  hw_get(h, &r);
  r.leds_ok = leds_update() == 0;

  batchg_state_t b;
  r.batchg_ok = batchg_get_state(&h->batchg, &b) == 0;
  if (r.batchg_ok) {
    r.batchg_state = b;
    log_write("HW_DBG", "Voltage:%.2fmV Gauge: %.2f%% Change Rate:%.2f%%/H AC:%d Charging:%d\r\n", b.voltage, b.gauge,
              b.crate, b.ac_status, b.charging);
  }
  // A failed read, or a gauge of exactly 0, does not count as low and resets the run.
  bool low = r.batchg_ok && b.gauge != 0 && b.gauge < params.hal.low_batt_thrsh;
  h->low_batt_readings = low ? h->low_batt_readings + 1 : 0;
  // HW_LOW_BATT_READINGS consecutive low passes (25 × 200 ms, about 5 s) ask for power-off.
  // power_off_asked limits this to one request until hw_open runs again.
  if (h->low_batt_readings >= HW_LOW_BATT_READINGS && !h->power_off_asked) {
    h->power_off_asked = 1;
    log_write("HW", "Battery at %.2f%%, below %d%%: powering off.\n", b.gauge, params.hal.low_batt_thrsh);
    if (h->cb.power_off) h->cb.power_off(h->cb.arg);
  }

  int lux = 0;
  r.lightsens_ok = lightsens_get(&h->light, &lux) == 0;
  if (r.lightsens_ok) {
    r.lightsens_int = lux;
    log_write("HW_DBG", "Light intensity:%d\r\n", lux);
  }
  check_contrast(h, &r);

  motionsensor_t m;
  r.motionsens_ok = motionsensor_get(&h->motion, &m) == 0;
  if (r.motionsens_ok) r.motionsens_data = m;

  // The enable state is read from the line on each pass, so a change made through hw_set_gps_power
  // on another thread is seen here.
  r.gps_enabled = gps_is_enabled(&h->gps);
  int n = gps_poll(&h->gps, r.gps_enabled);
  // gps_ok is also 1 when nothing was waiting (n = 0).
  r.gps_ok = n >= 0;
  // The readings are stored once at the end, so readers see every field from the same pass.
  set_readings(h, r);
}

void hw_get(hw_t* h, hw_readings_t* out) {
  std::lock_guard<std::mutex> l(h->lock);
  *out = h->r;
}

int hw_gps_coords(hw_t* h, gps_coords_t* out) { return gps_get_coords(&h->gps, out); }

int hw_set_gps_power(hw_t* h, int on) { return gps_enable(&h->gps, on); }

void hw_request_display_setup(hw_t* h) {
  // The flag is set before the wake-up so the woken thread finds it. Without a running thread the
  // request is only recorded.
  h->display_request = 1;
  if (h->running) event_send(&h->wake, 1);
}

void hw_prepare_to_die(hw_t* h) {
  // Switches LEDs 0 to 6 off in this order, with one update at the end.
  for (int i : {2, 1, 0, 3, 4, 5, 6}) leds_set(i, LED_OFF);
  leds_update();
  if (h->disp.spi) {
    ili934x_display_off(&h->disp);
    ili934x_backlight_enable(&h->disp, 0);
  }
}
