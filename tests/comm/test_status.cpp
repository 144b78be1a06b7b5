// Status bits, the alarm sound decision, the calibration flags, presence
// checks and time helpers.
#include "etc/sysroot.h"
#include "log/log.h"
#include "etc/timeutil.h"
#include "main/aux.h"
#include "main/status.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

// With every subsystem field set and all three mounts present no bit is left, and clearing only
// the middle mount then yields SYS_NO_AUX alone, so one missing mount shows as its single bit.
TEST(Status, SystemBitsFollowWhatIsMissing) {
  status_t s{};
  status_mounts_t none = {0, 0, 0}, all = {1, 1, 1};
  EXPECT_EQ(0xFFE, status_system_bits(&s, &none));
  s.gpp_status = 1;
  s.bat_charger_status = CHARGER_READABLE;
  s.gps_alive = 1;
  s.lightsens_status = 1;
  s.motionsens_status = 1;
  s.leds_status = 1;
  s.wifi_status = WIFI_PRESENT;
  s.bt_status = 1;
  EXPECT_EQ(0, status_system_bits(&s, &all));
  status_mounts_t no_aux = {1, 0, 1};
  EXPECT_EQ(SYS_NO_AUX, status_system_bits(&s, &no_aux));
}

// Each start case has the horn bit newly set in now, together with some level bit, in mode 2; a
// stop needs only the horn bit going from set in prev to clear in now, whatever the mode.
TEST(Status, AlarmSoundStartsInMode2ForAnyAlarmAndAlwaysStops) {
  const unsigned horn = ALARM_HORN_BIT;
  const struct {
    const char* what;
    unsigned prev, now;
    int mode, action;
  } cases[] = {
      {"horn with the level already raised", 0x1, horn | 0x1, 2, ALARM_SOUND_START},
      {"horn and gamma level together", 0x0, horn | 0x1, 2, ALARM_SOUND_START},
      {"horn with a higher level", 0x1, horn | 0x3, 2, ALARM_SOUND_START},
      {"horn and a neutron level", 0x0, horn | 0x10, 2, ALARM_SOUND_START},
      {"horn and a dose-rate level", 0x0, horn | 0x100, 2, ALARM_SOUND_START},
      {"horn and a dose level", 0x0, horn | 0x1000, 2, ALARM_SOUND_START},
      {"clicks mode", 0, horn | 0x1, 1, ALARM_SOUND_NONE},
      {"silent mode", 0, horn | 0x1, 0, ALARM_SOUND_NONE},
      {"horn already sounding", horn, horn | 0x3, 2, ALARM_SOUND_NONE},
      {"level without the horn", 0, 0x1, 2, ALARM_SOUND_NONE},
      // The mode changed while the horn sounded: the sound stops all the same.
      {"horn cleared in clicks mode", horn | 0x1, 0x1, 1, ALARM_SOUND_STOP},
      {"horn cleared", horn | 0x1, 0, 2, ALARM_SOUND_STOP},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.action, status_alarm_sound_action(c.prev, c.now, c.mode)) << c.what;
}

// The flags depend only on the arguments of the latest call: a zero time gives NONE and EXPIRED, a
// nonzero time alone gives EXPIRED, and the second argument set leaves nothing.
TEST(Aux, CalibrationFlagsAreRecomputedEachTime) {
  aux_t a{};
  aux_set_calib_flags(&a, 0, 0);
  EXPECT_EQ(DOSE_CALIB_NONE | DOSE_CALIB_EXPIRED, aux_dose_calib_status(&a));
  aux_set_calib_flags(&a, 1700000000, 0);
  EXPECT_EQ(DOSE_CALIB_EXPIRED, aux_dose_calib_status(&a));
  aux_set_calib_flags(&a, 1700000000, 1); // recalibrated: expired clears
  EXPECT_EQ(0, aux_dose_calib_status(&a));
}

// The error file of the logger, for as long as it lives.
struct LogErrors {
  std::string path;
  explicit LogErrors(std::string p) : path(std::move(p)) { log_seterror(1, 0, 0, 0, path.c_str()); }
  ~LogErrors() { log_seterror(0, 1, 0, 0, ""); }
  // Reads the whole file back, so a test that expects no errors compares against an empty string.
  std::string text() const { return read_file(path); }
};

// Each test points the sysroot at a temporary directory of its own and puts it back to /
// afterwards, so the file lookups of is_mounted and the presence checks resolve inside that
// directory.
class UnderRoot : public ::testing::Test {
protected:
  TempDir root;
  void SetUp() override { sysroot_set(root.path().c_str()); }
  void TearDown() override { sysroot_set("/"); }
};

// A mount point must match exactly: /opt/data is found and its device copied into dev, while the
// parent /opt and a plain directory /opt/aux both give 0.
TEST_F(UnderRoot, MountsAreReadFromTheRoot) {
  write_file(root.file("proc/mounts"), "/dev/sda1 / ext4 rw 0 0\n/dev/mmc5 /opt/data ext4 rw 0 0\n");
  std::filesystem::create_directories(root.file("opt/aux")); // a directory is no mount here
  char dev[32] = "";
  EXPECT_EQ(1, is_mounted("/opt/data", dev, sizeof dev));
  EXPECT_STREQ("/dev/mmc5", dev);
  EXPECT_EQ(0, is_mounted("/opt/aux", nullptr, 0));
  EXPECT_EQ(0, is_mounted("/opt", nullptr, 0));
}

// With no proc/mounts under the root, an existing directory counts as mounted and its full path
// under the root is returned as the device, with nothing written to the error file.
TEST_F(UnderRoot, WithoutAMountsFileItsDirectoriesStandForTheMountsQuietly) {
  LogErrors errors(root.file("errors"));
  std::filesystem::create_directories(root.file("opt/data"));
  char dev[PATH_MAX] = "";
  EXPECT_EQ(1, is_mounted("/opt/data", dev, sizeof dev));
  EXPECT_EQ(root.file("opt/data"), dev);
  EXPECT_EQ(0, is_mounted("/opt/aux", nullptr, 0));
  EXPECT_EQ("", errors.text()) << "a sandbox without a mounts file is no fault";
}

// A symlink to itself makes opening proc/mounts fail; every call then returns -1, yet the
// setmntent line appears in the error file only once.
TEST_F(UnderRoot, AnUnreadableMountsFileIsAnErrorOnceAndNoExit) {
  LogErrors errors(root.file("errors"));
  std::filesystem::create_directories(root.file("proc"));
  std::filesystem::create_symlink("mounts", root.file("proc/mounts")); // a loop
  EXPECT_EQ(-1, is_mounted("/opt/data", nullptr, 0));
  EXPECT_EQ(-1, is_mounted("/opt/data", nullptr, 0)); // still alive
  std::string text = errors.text();
  EXPECT_NE(std::string::npos, text.find("setmntent " + root.file("proc/mounts")));
  EXPECT_EQ(text.find("setmntent"), text.rfind("setmntent")) << "one line per outage";
}

// With no files at all, all three checks report absent; vbus counts only when it reads on, and a
// bluetooth adapter named hci8 is enough.
TEST_F(UnderRoot, UsbBluetoothAndWifiFiles) {
  EXPECT_EQ(0, usb_is_connected());
  write_file(root.file("sys/bus/platform/devices/twl4030_usb/vbus"), "off\n");
  EXPECT_EQ(0, usb_is_connected());
  write_file(root.file("sys/bus/platform/devices/twl4030_usb/vbus"), "on\n");
  EXPECT_EQ(1, usb_is_connected());
  EXPECT_EQ(0, bt_is_ok());
  write_file(root.file("sys/class/bluetooth/hci8/name"), "x");
  EXPECT_EQ(1, bt_is_ok());
  write_file(root.file("sys/class/ieee80211/phy9/name"), "x"); // only 0 to 8
  EXPECT_EQ(0, wifi_is_ok());
}

TEST_F(UnderRoot, SetTimeKeepsFieldsAndRefusesNonsense) {
  unsigned keep_all[6] = {TIME_KEEP, TIME_KEEP, TIME_KEEP, TIME_KEEP, TIME_KEEP, TIME_KEEP};
  EXPECT_EQ(SET_TIME_OK, set_time(keep_all, ""));
  // 2023 has no February 29, so this date is refused, while the same date in the leap year 2024 is
  // accepted below.
  unsigned feb29[6] = {2023, 2, 29, 0, 0, 0};
  EXPECT_EQ(SET_TIME_INVALID, set_time(feb29, ""));
  unsigned leap[6] = {2024, 2, 29, 23, 59, 58};
  EXPECT_EQ(SET_TIME_OK, set_time(leap, "/dev/rtc0")); // no clock device: logged, no failure
  date_time_t t;
  // Reads the clock back to confirm the leap-day date was really applied.
  get_time(&t);
  EXPECT_EQ(2024, t.year);
  EXPECT_EQ(2, t.month);
  EXPECT_EQ(29, t.day);
  unsigned huge[6] = {0x7FFFFFFF, 1, 1, 0, 0, 0};
  EXPECT_EQ(SET_TIME_INVALID, set_time(huge, ""));
  // The current UTC time, converted to a calendar year and a 1-based month, is written back last,
  // so the clock is not left on the leap-day value set above.
  unsigned back[6] = {0, 0, 0, 0, 0, 0};
  time_t now = time(nullptr);
  tm u;
  gmtime_r(&now, &u);
  back[0] = (unsigned)u.tm_year + 1900;
  back[1] = (unsigned)u.tm_mon + 1;
  back[2] = (unsigned)u.tm_mday;
  back[3] = (unsigned)u.tm_hour;
  back[4] = (unsigned)u.tm_min;
  back[5] = (unsigned)u.tm_sec;
  EXPECT_EQ(SET_TIME_OK, set_time(back, ""));
}

TEST(Time, DateIsMidnightUtc) {
  int m = 0;
  get_date(1700000000, &m); // 2023-11-14 22:13:20
  // 1700000000 lies 80000 s (22 h 13 min 20 s) past 1699920000, the start of that UTC day, which
  // is what get_date writes into m.
  EXPECT_EQ(1699920000, m);
}

} // namespace
