// The peripheral drivers and the supervisor against the emulated board's
// register models, with values set through the model files.
#include "board_fixture.h"
#include "board_files.h"
#include "hw/batchg.h"
#include "hw/gpio.h"
#include "hw/i2c_emul.h"
#include "hw/leds.h"
#include "hw/lightsens.h"
#include "hw/motionsens.h"
#include "hw/tca6507.h"
#include "hw/uinput.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <linux/input.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

using Board = BoardFixture;

// Voltage, state of charge and rate from the gauge's registers:
// VCELL x 78.125 uV x 2, SOC high byte + low byte / 256, CRATE signed x 0.208.
TEST_F(Board, BatteryFromGaugeRegisters) {
  struct Case {
    const char* regs;
    float mv, percent, rate;
  } cases[] = {
      {"25600 0x3A80 0xFFF6", 4000.0f, 58.5f, -2.08f},
      {"0xC350 0x6340 25", 7812.5f, 99.25f, 5.2f},
      {"0 0x0100 0", 0.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regs);
    set("max17049", c.regs);
    hw_readings_t r = poll();
    ASSERT_EQ(1, r.batchg_ok);
    EXPECT_FLOAT_EQ(c.mv, r.batchg_state.voltage);
    EXPECT_FLOAT_EQ(c.percent, r.batchg_state.gauge);
    EXPECT_NEAR(c.rate, r.batchg_state.crate, 1e-5);
  }
}

TEST_F(Board, ChargerLinesAndAGaugeOfAnotherVersion) {
  // Line 17 is active low (external power), line 18 active high.
  write_file(root.file("sys/class/gpio/gpio17/value"), "0");
  write_file(root.file("sys/class/gpio/gpio18/value"), "1");
  hw_readings_t r = poll();
  EXPECT_EQ(1, r.batchg_state.ac_status);
  EXPECT_EQ(1, r.batchg_state.charging);
  write_file(root.file("sys/class/gpio/gpio17/value"), "1");
  write_file(root.file("sys/class/gpio/gpio18/value"), "0");
  r = poll();
  EXPECT_EQ(0, r.batchg_state.ac_status);
  EXPECT_EQ(0, r.batchg_state.charging);
  set("max17049", "25600 0x3A80 0 0x0012");
  EXPECT_EQ(0, poll().batchg_ok);
  i2c_emul_set_absent(BOARD_I2C_BATT, BOARD_ADDR_MAX17049, 1);
  set("max17049", "25600 0x3A80 0");
  EXPECT_EQ(0, poll().batchg_ok);
}

// A low battery powers off only after several seconds of low readings (the
// supervisor reads every 200 ms), and only once; a good reading between
// starts the count again.
TEST_F(Board, LowBatteryPowersOffAfterSustainedLowReadings) {
  const int four_seconds = 20, six_seconds = 30;
  set("max17049", "25600 0x0100 0"); // 1 %, below the threshold of 2 %
  for (int i = 0; i < four_seconds; ++i) poll();
  EXPECT_EQ(0, power_offs());
  set("max17049", "25600 0x3200 0"); // 50 %
  poll();
  set("max17049", "25600 0x0100 0");
  for (int i = 0; i < four_seconds; ++i) poll();
  EXPECT_EQ(0, power_offs());
  for (int i = four_seconds; i < six_seconds; ++i) poll();
  EXPECT_EQ(1, power_offs());
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(1, power_offs());
  // A gauge that reads 0 % is not believed.
  hw.power_off_asked = 0;
  hw.low_batt_readings = 0;
  set("max17049", "25600 0 0");
  for (int i = 0; i < six_seconds; ++i) poll();
  EXPECT_EQ(1, power_offs());
}

// Light sensor register 0x03: lux = 2^exponent x mantissa x 0.4. With the
// thresholds 300 and 600 the monochromatic mode switches on above 600 and
// off below 300, with one event each way and none in between.
TEST_F(Board, LightCrossesThresholdsBothWaysWithOneEventEach) {
  EXPECT_EQ(256, max44007_lux(0x6A));
  EXPECT_EQ(512, max44007_lux(0x7A));
  EXPECT_EQ(1024, max44007_lux(0x8A));
  EXPECT_EQ(0, max44007_lux(0x70));
  const struct {
    int reg, lux, mono;
  } steps[] = {{0x6A, 256, 0}, {0x7A, 512, 0}, {0x8A, 1024, 1}, {0x8A, 1024, 1},
               {0x7A, 512, 1}, {0x6A, 256, 0}, {0x7A, 512, 0}, {0x6A, 256, 0}};
  for (const auto& s : steps) {
    set("max44007", std::to_string(s.reg));
    hw_readings_t r = poll();
    ASSERT_EQ(1, r.lightsens_ok);
    EXPECT_EQ(s.lux, r.lightsens_int);
    EXPECT_EQ(s.mono, r.lightsens_mono) << "at " << s.lux << " lux";
  }
  EXPECT_EQ((std::vector<int>{1, 0}), light_events());
}

TEST(Contrast, ForcedModesAndHysteresis) {
  // mono, lux, contrast, thr1, thr2 -> mode
  const int cases[][6] = {
      {0, 5000, 0, 300, 600, 0}, {1, 0, 1, 300, 600, 1},    {0, 450, 2, 300, 600, 0},
      {1, 450, 2, 300, 600, 1},  {0, 601, 2, 600, 300, 1},  {1, 299, 2, 600, 300, 0},
      {0, 600, 2, 300, 600, 0},  {1, 300, 2, 300, 600, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c[5], hw_contrast_mode(c[0], c[1], c[2], c[3], c[4]))
        << "mono " << c[0] << " lux " << c[1] << " contrast " << c[2];
}

TEST_F(Board, MotionFromSensorRegisters) {
  // ax ay az temp gx gy gz mx my mz
  set("mpu9150", "8192 -16384 16384 340 131 -262 0 100 -100 0x1F00");
  hw_readings_t r = poll();
  ASSERT_EQ(1, r.motionsens_ok);
  const motionsensor_t& m = r.motionsens_data;
  EXPECT_FLOAT_EQ(0.5f, m.acc_x);
  EXPECT_FLOAT_EQ(-1.0f, m.acc_y);
  EXPECT_FLOAT_EQ(1.0f, m.acc_z);
  EXPECT_FLOAT_EQ(1.0f, m.gyr_x);
  EXPECT_FLOAT_EQ(-2.0f, m.gyr_y);
  EXPECT_EQ(36, m.temp);
  EXPECT_FLOAT_EQ(30.0f, m.mag_x);
  EXPECT_FLOAT_EQ(-30.0f, m.mag_y);
  EXPECT_FLOAT_EQ((0xF00 - 4096) * 0.3f, m.mag_z);
  i2c_emul_set_absent(BOARD_I2C_AUX, BOARD_ADDR_AK8975, 1);
  motionsensor_t out;
  EXPECT_EQ(-3, motionsensor_get(&hw.motion, &out));
  i2c_emul_set_absent(BOARD_I2C_AUX, BOARD_ADDR_MPU9150, 1);
  EXPECT_EQ(-4, motionsensor_get(&hw.motion, &out));
  EXPECT_EQ(0, poll().motionsens_ok);
}

// Masks of the LED driver: on = select2; blinking = select2 and select1,
// with select0 for bank 1.
TEST(LedDriver, SelectMasks) {
  const struct {
    int states[7];
    uint8_t sel[3];
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
      {{1, 1, 1, 1, 1, 1, 1}, {0, 0, 0x7F}},
      {{2, 0, 3, 0, 0, 0, 1}, {0x04, 0x05, 0x45}},
  };
  for (const auto& c : cases) {
    uint8_t sel[3];
    tca6507_masks(c.states, 7, sel);
    EXPECT_EQ(c.sel[0], sel[0]);
    EXPECT_EQ(c.sel[1], sel[1]);
    EXPECT_EQ(c.sel[2], sel[2]);
  }
}

// The LED table is pushed to the driver in one write; the index is bounded.
TEST_F(Board, LedTableReachesTheDriverAndIsBounded) {
  EXPECT_EQ(-1, leds_set(8, LED_ON));
  EXPECT_EQ(-1, leds_set(-1, LED_ON));
  EXPECT_EQ(0, leds_set(7, LED_ON)); // kept, never pushed
  EXPECT_EQ(0, leds_set(0, LED_ON));
  EXPECT_EQ(0, leds_set(3, LED_BLINK1));
  hw_readings_t r = poll();
  EXPECT_EQ(1, r.leds_ok);
  uint8_t sel[3];
  int writes = 0;
  i2c_emul_led_selects(sel, &writes);
  EXPECT_EQ(0x08, sel[0]);
  EXPECT_EQ(0x08, sel[1]);
  EXPECT_EQ(0x09, sel[2]);
  EXPECT_EQ("1 0 0 3 0 0 0\n", read_file(board("leds")));
  i2c_emul_set_absent(BOARD_I2C_BATT, BOARD_ADDR_TCA6507, 1);
  EXPECT_EQ(0, poll().leds_ok);
  for (int i = 0; i < 8; ++i) leds_set(i, LED_OFF);
}

TEST_F(Board, GpsPowerAndFixThroughTheReceiver) {
  set("gps.nmea", nmea_sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  ASSERT_EQ(0, hw_set_gps_power(&hw, 1));
  // Active low.
  EXPECT_EQ("0", read_file(root.file("sys/class/gpio/gpio61/value")));
  hw_readings_t r = poll();
  EXPECT_EQ(1, r.gps_enabled);
  gps_coords_t c;
  ASSERT_EQ(GPS_FIX, hw_gps_coords(&hw, &c));
  EXPECT_NEAR(48.1173, c.latitude, 1e-4);
  EXPECT_NEAR(11.5167, c.longitude, 1e-4);
  EXPECT_EQ(1, gps_alive(&hw.gps));
  ASSERT_EQ(0, hw_set_gps_power(&hw, 0));
  r = poll();
  EXPECT_EQ(0, r.gps_enabled);
  EXPECT_EQ(GPS_NO_COMM, hw_gps_coords(&hw, &c));
  EXPECT_EQ(0.0f, c.latitude);
}

// A reader on another thread gets each fix whole: latitude and longitude of
// the same sentence, while the supervisor keeps parsing.
TEST_F(Board, FixIsReadAsAConsistentSnapshot) {
  std::string text;
  for (int i = 1; i <= 8; ++i) {
    char body[96];
    snprintf(body, sizeof body, "GPGGA,1200%02d,%02d00.000,N,0%02d00.000,E,1,%02d,1.0,%d.0,M,,M,,", i, 10 * i, 10 * i,
             i, 100 * i);
    text += nmea_sentence(body);
  }
  set("gps.nmea", text);
  hw_set_gps_power(&hw, 1);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) gps_poll(&hw.gps, 1);
  });
  int torn = 0, fixes = 0;
  auto end = steady_clock::now() + milliseconds(300);
  while (steady_clock::now() < end) {
    gps_coords_t c;
    if (hw_gps_coords(&hw, &c) != GPS_FIX) continue;
    ++fixes;
    int i = c.num_sat;
    if (c.latitude != 10.0f * i || c.longitude != 10.0f * i || c.altitude != 100.0f * i || c.second != i) ++torn;
  }
  stop = true;
  feeder.join();
  EXPECT_GT(fixes, 0);
  EXPECT_EQ(0, torn);
}

// Key events from a FIFO: whole events of the platform's struct size, even
// when they arrive in pieces; an idle or abandoned FIFO costs no CPU.
TEST_F(Board, KeyEventsFromTheFifoNeverSpin) {
  struct Got {
    std::mutex m;
    std::vector<std::array<int, 3>> v;
  };
  static Got got;
  {
    std::lock_guard<std::mutex> l(got.m);
    got.v.clear();
  }
  uinput_t u;
  ASSERT_EQ(0, uinput_init(&u, "/opt/board/keys", [](int t, int c, int v, int) {
    std::lock_guard<std::mutex> l(got.m);
    got.v.push_back({t, c, v});
  }, 0));
  int w = open(board("keys").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  input_event ev[3] = {};
  ev[0].type = EV_KEY, ev[0].code = KEY_UP, ev[0].value = 1;
  ev[1].type = EV_SYN, ev[1].code = 0, ev[1].value = 0;
  ev[2].type = EV_KEY, ev[2].code = KEY_ENTER, ev[2].value = 1;
  const char* bytes = reinterpret_cast<const char*>(ev);
  size_t half = sizeof ev[0] + sizeof ev[0] / 2;
  ASSERT_EQ((ssize_t)half, write(w, bytes, half));
  std::this_thread::sleep_for(milliseconds(150));
  ASSERT_EQ((ssize_t)(sizeof ev - half), write(w, bytes + half, sizeof ev - half));
  close(w); // the writer goes away
  auto until = steady_clock::now() + seconds(3);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(got.m);
      if (got.v.size() >= 3 || steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> l(got.m);
    ASSERT_EQ(3u, got.v.size());
    EXPECT_EQ((std::array<int, 3>{EV_KEY, KEY_UP, 1}), got.v[0]);
    EXPECT_EQ((std::array<int, 3>{EV_SYN, 0, 0}), got.v[1]);
    EXPECT_EQ((std::array<int, 3>{EV_KEY, KEY_ENTER, 1}), got.v[2]);
  }
  timespec a, b;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(milliseconds(500));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 50.0);
  uinput_shut(&u);
}

} // namespace
