// corvid on the PC instrument's emulated board (scripts/pc.hal), seen over
// the link: readings from the model files, keys, the light event, GPS power
// and fix, the motion sensor, the welcome picture once per boot, a
// screenshot, and a status word of 0 with every device present.
#include "board_files.h"
#include "corvid_daemon.h"
#include "link_client.h"
#include "simulator.h"

#include <png.h>

#include <fcntl.h>
#include <filesystem>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace link_test;

template <typename T> T val(T v) { return v; }

struct PcBoard : ::testing::Test {
  Corvid d;
  std::string board(const std::string& name) const { return d.root.file("opt/board/" + name); }
  void set(const std::string& name, const std::string& text) const { write_file(board(name), text); }
  void lay_out() {
    sim_test::lay_out_simulator(d.root, sim_test::stored_files());
    set("max17049", "25600 0x3A80 0xFFF6");
    set("max44007", "0x6A"); // 256 lux
    set("mpu9150", "0 0 16384 340 131 0 0 100 0 0");
    set("gps.nmea", nmea_sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    std::vector<uint8_t> bmp = welcome_bmp();
    write_file(d.root.file("opt/fw/data/welcome.bmp"), std::string(bmp.begin(), bmp.end()));
  }
  bool wait_for_file(const std::string& path, milliseconds limit = milliseconds(5000)) const {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // The status record once it satisfies ok, or the last one read.
  template <typename Ok> R52_status_data status_when(Link& c, Ok ok, milliseconds limit = milliseconds(4000)) {
    auto end = steady_clock::now() + limit;
    R52_status_data s{};
    while (steady_clock::now() < end) {
      auto r = c.call(R52_CMD_GET_STATUS);
      if (r) s = r->as<R52_status_data>();
      if (r && ok(s)) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return s;
  }
};

bool decode_png(const std::vector<uint8_t>& data, int* w, int* h, std::vector<uint8_t>* rgb) {
  png_image p;
  memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, data.data(), data.size())) return false;
  p.format = PNG_FORMAT_RGB;
  *w = (int)p.width;
  *h = (int)p.height;
  rgb->resize(PNG_IMAGE_SIZE(p));
  return png_image_finish_read(&p, nullptr, rgb->data(), 0, nullptr) != 0;
}

TEST_F(PcBoard, DevicesReachTheLink) {
  lay_out();
  ASSERT_TRUE(d.start());
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  ASSERT_TRUE(c.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));

  // Battery, light and motion from the register values of the model files.
  R52_status_data s = status_when(c, [](const R52_status_data& s) { return s.bat_charger_status != 0; });
  EXPECT_EQ(1u, val(s.bat_charger_status)); // readable, no external power, not charging
  EXPECT_FLOAT_EQ(4000.0f, val(s.bat_voltage));
  EXPECT_FLOAT_EQ(58.5f, val(s.bat_gauge));
  EXPECT_NEAR(-2.08f, val(s.bat_change_rate), 1e-5);
  EXPECT_EQ(1u, val(s.lightsens_status));
  EXPECT_EQ(256u, val(s.lightsens_int));
  auto m = c.call(R52_CMD_GET_MOTION_SENSOR_DATA);
  ASSERT_TRUE(m);
  R52_motion_sensor ms = m->as<R52_motion_sensor>();
  EXPECT_EQ(1u, val(ms.status));
  EXPECT_FLOAT_EQ(1.0f, val(ms.acc_z));
  EXPECT_FLOAT_EQ(1.0f, val(ms.gyr_x));
  EXPECT_FLOAT_EQ(30.0f, val(ms.mag_x));
  EXPECT_EQ(36u, val(ms.temp));

  // GPS power on: the fix of the sentence; off: no communication.
  auto on = c.call(R52_CMD_SET_GPS_POWER, uint32_t(1));
  ASSERT_TRUE(on);
  EXPECT_EQ(0, on->error);
  s = status_when(c, [](const R52_status_data& s) { return s.gps_comm_status == 2; });
  EXPECT_EQ(2u, val(s.gps_comm_status));
  EXPECT_EQ(1u, val(s.gps_power_status));
  EXPECT_NEAR(48.1173, val(s.gps_latitude), 1e-4);
  EXPECT_NEAR(11.5167, val(s.gps_longitude), 1e-4);
  EXPECT_FLOAT_EQ(545.4f, val(s.gps_altitude));
  EXPECT_EQ(8u, val(s.gps_satellites));
  EXPECT_EQ(12u, val(s.gps_hour));
  EXPECT_EQ(35u, val(s.gps_minute));
  EXPECT_EQ(19u, val(s.gps_second));
  auto power = c.call(R52_CMD_GET_GPS_POWER);
  ASSERT_TRUE(power);
  EXPECT_EQ(1u, power->as<uint32_t>());
  ASSERT_TRUE(c.call(R52_CMD_SET_GPS_POWER, uint32_t(0)));
  s = status_when(c, [](const R52_status_data& s) { return s.gps_comm_status == 0 && s.gps_power_status == 0; });
  EXPECT_EQ(0u, val(s.gps_comm_status));
  EXPECT_EQ(0.0f, val(s.gps_latitude));

  // Keys: arrows pressed or repeated and Enter pressed reach the client;
  // releases, other keys and other event types do not.
  int fifo = open(board("keys").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const int events[][3] = {{EV_KEY, KEY_UP, 1},    {EV_KEY, KEY_UP, 0},   {EV_KEY, KEY_LEFT, 2},
                           {EV_SYN, 0, 0},          {EV_KEY, KEY_A, 1},    {EV_KEY, KEY_ENTER, 2},
                           {EV_KEY, KEY_ENTER, 1},  {EV_REL, KEY_DOWN, 1}, {EV_KEY, KEY_DOWN, 1}};
  for (const auto& e : events) {
    input_event ev = {};
    ev.type = (uint16_t)e[0];
    ev.code = (uint16_t)e[1];
    ev.value = e[2];
    ASSERT_EQ((ssize_t)sizeof ev, write(fifo, &ev, sizeof ev));
  }
  close(fifo);
  std::vector<uint32_t> keys;
  auto end = steady_clock::now() + milliseconds(3000);
  while (keys.size() < 4 && steady_clock::now() < end)
    if (auto k = c.wait(R52_EVT_KEYBOARD, milliseconds(100))) keys.push_back(k->as<R52_keyboard_data>().key);
  for (auto& f : c.collect(milliseconds(300)))
    if (f.cmd == R52_EVT_KEYBOARD) keys.push_back(f.as<R52_keyboard_data>().key);
  EXPECT_EQ((std::vector<uint32_t>{KEY_UP, KEY_LEFT, KEY_ENTER, KEY_DOWN}), keys);

  // Light above the upper threshold: one event with the monochromatic mode.
  set("max44007", "0x8A"); // 1024 lux
  auto light = c.wait(R52_EVT_LIGHT_SENSOR, milliseconds(3000));
  ASSERT_TRUE(light);
  EXPECT_EQ(1u, light->as<uint32_t>());
  EXPECT_EQ(0, c.count(R52_EVT_LIGHT_SENSOR, milliseconds(700)));
  set("max44007", "0x6A");
  light = c.wait(R52_EVT_LIGHT_SENSOR, milliseconds(3000));
  ASSERT_TRUE(light);
  EXPECT_EQ(0u, light->as<uint32_t>());
  EXPECT_EQ(0, d.stop());
}

// The welcome picture reaches the emulated panel on the first start after
// boot, and not on a restart within the same boot.
TEST_F(PcBoard, WelcomePictureOncePerBoot) {
  lay_out();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(wait_for_file(d.root.file("tmp/daemon")));
  std::string png = read_file(board("panel.png"));
  int w, h;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_png(std::vector<uint8_t>(png.begin(), png.end()), &w, &h, &rgb));
  ASSERT_EQ(320, w);
  ASSERT_EQ(240, h);
  for (auto [x, y] : {std::pair{5, 5}, {300, 120}, {160, 230}}) {
    uint8_t want[3];
    welcome_pixel(x, y, want);
    const uint8_t* got = &rgb[3 * ((size_t)y * w + x)];
    EXPECT_EQ(want[0] & 0xF8, got[0]) << x << "," << y;
    EXPECT_EQ(want[1] & 0xFC, got[1]) << x << "," << y;
    EXPECT_EQ(want[2] & 0xF8, got[2]) << x << "," << y;
  }
  EXPECT_EQ(0, d.stop());
  std::filesystem::remove(board("panel.png"));
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_output("Hardware handling thread started."));
  // The start-up pass is over once the LED test has switched them off again.
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_FALSE(std::filesystem::exists(board("panel.png")));
  // The display set-up of a connecting GUI switches the panel on, with what
  // it holds.
  ASSERT_TRUE(c.call(R52_CMD_SETUP_DISPLAY, uint32_t(1)));
  EXPECT_TRUE(wait_for_file(board("panel.png")));
  EXPECT_EQ(0, d.stop());
}

// A screenshot downloaded through the bulk transfer is the framebuffer as a
// PNG of 240 x 320.
TEST_F(PcBoard, ScreenshotOverTheLink) {
  lay_out();
  std::string fb(240 * 320 * 2, 0);
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 240; ++x) {
      uint16_t p = (uint16_t)((x / 30) << 11 | (y / 10) << 5 | 0x1F); // stripes
      fb[2 * ((size_t)y * 240 + x)] = (char)(p & 0xFF);
      fb[2 * ((size_t)y * 240 + x) + 1] = (char)(p >> 8);
    }
  write_file(d.root.file("dev/fb0"), fb);
  ASSERT_TRUE(d.start());
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  ASSERT_TRUE(c.call(R52_CMD_TX_BUFF_INFO, uint32_t(0)));
  R52_tx_buff_prepare_req req = {};
  req.type = R52_TXB_SCREENSHOT;
  auto prep = c.call(R52_CMD_TX_BUFF_PREPARE, req);
  ASSERT_TRUE(prep);
  ASSERT_EQ(0, prep->error);
  std::vector<uint8_t> png;
  for (;;) {
    R52_tx_buff_get_req get = {(uint32_t)png.size(), R52_TX_CHUNK_SIZE, 0};
    auto chunk = c.call(R52_CMD_TX_BUFF_GET, get);
    ASSERT_TRUE(chunk);
    uint32_t len;
    memcpy(&len, chunk->payload.data(), 4);
    if (len == 0) break;
    png.insert(png.end(), chunk->payload.begin() + 8, chunk->payload.begin() + 8 + len);
  }
  int w, h;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_png(png, &w, &h, &rgb));
  EXPECT_EQ(240, w);
  EXPECT_EQ(320, h);
  for (auto [x, y] : {std::pair{0, 0}, {239, 0}, {100, 200}, {239, 319}}) {
    const uint8_t* got = &rgb[3 * ((size_t)y * w + x)];
    EXPECT_EQ((x / 30) << 3, got[0]) << x << "," << y;
    EXPECT_EQ((y / 10) << 2, got[1]) << x << "," << y;
    EXPECT_EQ(0xF8, got[2]) << x << "," << y;
  }
  // A framebuffer smaller than a screen: the prepare fails.
  write_file(d.root.file("dev/fb0"), "short");
  prep = c.call(R52_CMD_TX_BUFF_PREPARE, req);
  ASSERT_TRUE(prep);
  EXPECT_EQ(1, prep->error);
  EXPECT_EQ(0, d.stop());
}

// Once the start-up delay is over, the PC instrument reports every device
// present and OK: the system-status word is 0.
TEST_F(PcBoard, StatusWordIsZeroOnThePcInstrument) {
  lay_out();
  ASSERT_TRUE(d.start());
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  // The word stays 0 during the delay of about 13 s whatever is missing.
  std::this_thread::sleep_for(milliseconds(14000));
  auto r = c.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(r);
  R52_status_data s = r->as<R52_status_data>();
  EXPECT_EQ(0u, val(s.system_status));
  EXPECT_EQ(1u, val(s.gpp_status));
  EXPECT_EQ(0, d.stop());
}

// An empty battery stops the daemon in order and powers the board off, only
// after seconds of low readings; the LEDs and the display go dark first.
TEST_F(PcBoard, EmptyBatteryPowersOffInOrder) {
  lay_out();
  set("max17049", "25600 0x0100 0"); // 1 %, below low_batt_thrsh (2 %)
  auto started = steady_clock::now();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_output("Powering off...", milliseconds(15000))) << d.output();
  EXPECT_GE(steady_clock::now() - started, milliseconds(4000));
  EXPECT_EQ(0, d.wait_exit(milliseconds(10000)));
  std::string out = d.output();
  EXPECT_LT(out.find("below 2%: powering off"), out.find("Status thread closed."));
  EXPECT_LT(out.find("Status thread closed."), out.find("Powering off..."));
  EXPECT_EQ("0 0 0 0 0 0 0\n", read_file(board("leds")));
  std::string png = read_file(board("panel.png"));
  int w, h;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_png(std::vector<uint8_t>(png.begin(), png.end()), &w, &h, &rgb));
  EXPECT_EQ(0, rgb[3 * (120 * (size_t)w + 160)] | rgb[3 * (120 * (size_t)w + 160) + 1]);
  EXPECT_EQ("0", read_file(d.root.file("sys/class/gpio/gpio62/value"))); // backlight off
}

} // namespace
