// The data simulator: spectra with counting noise from a stored spectrum,
// replay of count files, alarm replay and the way back.
#include "etc/sysroot.h"
#include "hw/sim_data.h"
#include "log_capture.h"
#include "etc/params.h"
#include "temp_dir.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Holds everything the two callbacks deliver, one entry per simulated step. The mutex matters only
// in the thread test, where the simulation thread appends while the test thread reads.
struct Out {
  std::mutex m;
  std::vector<std::vector<int>> spectra;
  std::vector<int> live, clock, totals, gamma, neutron;
};
// The callbacks get no user pointer, so they reach the fixture's Out through this global. SetUp
// sets it and TearDown clears it, so a callback after TearDown would dereference null.
Out* out = nullptr;

// Copies exactly SIM_CHANNELS ints from data, so the simulator's buffer must hold at least that
// many. The last two arguments are ignored.
void on_spect(int live, int clock, int* data, int total, int, int) {
  std::lock_guard<std::mutex> g(out->m);
  out->spectra.emplace_back(data, data + SIM_CHANNELS);
  out->live.push_back(live);
  out->clock.push_back(clock);
  out->totals.push_back(total);
}

void on_total(int total, int neutron, int) {
  std::lock_guard<std::mutex> g(out->m);
  out->gamma.push_back(total);
  out->neutron.push_back(neutron);
}

// A spectrum file is live time, then clock time, then one count per line. With clock 100000000 the
// steps report clock 1000000, so the stored spectrum covers 100 steps' worth of counts.
std::string spectrum_text(int live, int clock, const std::vector<int>& counts) {
  std::ostringstream s;
  s << live << "\n" << clock << "\n";
  for (int c : counts) s << c << "\n";
  return s.str();
}

// Writes n consecutive integers, one per line; range(1000, 10) gives 1000 to 1009.
std::string range(int first, int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) s << first + i << "\n";
  return s.str();
}

class Simulator : public ::testing::Test {
protected:
  TempDir root;
  Out o;
  LogCapture logs;
  void SetUp() override {
    out = &o;
    // Absolute paths such as "/sim/spect.txt" are resolved under the temporary root; TearDown sets
    // the root back to "/".
    sysroot_set(root.path().c_str());
    params_init(&params);
    logs.start({"SIM_DATA"});
    std::vector<int> counts(SIM_CHANNELS);
    // Stored over 100 seconds, channel i gives (i % 50) counts per second. Channel 0 and every
    // multiple of 50 stay at zero.
    for (int i = 0; i < SIM_CHANNELS; ++i) counts[i] = 100 * (i % 50); // 0..49 counts/s
    write_file(file("/sim/spect.txt"), spectrum_text(90000000, 100000000, counts));
    write_file(file("/sim/gamma.txt"), range(1000, 10));
    write_file(file("/sim/neutron.txt"), range(0, 4));
  }
  void TearDown() override {
    // The simulation is shut before the global pointer is cleared, so a running thread cannot call
    // back into a null Out.
    sim_data_shut(&sim_data);
    logs.stop();
    sysroot_set("/");
    out = nullptr;
  }
  std::string file(const char* abs) { return root.path() + abs; }
  void setup(const char* spect = "/sim/spect.txt", const char* gamma = "/sim/gamma.txt",
             const char* neutron = "/sim/neutron.txt") {
    sim_data_setup(&sim_data, spect, gamma, neutron, on_spect, on_total, 0);
  }
  void steps(int n) {
    // Each step runs its callbacks before returning, which is why the tests read o without taking
    // the lock.
    for (int i = 0; i < n; ++i) sim_data_step(&sim_data);
  }
};

TEST_F(Simulator, SpectraFollowTheStoredRateWithCountingNoise) {
  setup();
  const int seconds = 200;
  steps(seconds);
  ASSERT_EQ((size_t)seconds, o.spectra.size());
  for (int s = 0; s < seconds; ++s) {
    EXPECT_EQ(1000000, o.clock[s]);
    EXPECT_EQ(900000, o.live[s]); // the stored dead-time fraction
    int sum = 0;
    for (int v : o.spectra[s]) sum += v;
    EXPECT_EQ(sum, o.totals[s]);
  }
  // Channel means and spreads match Poisson counts of the stored rate.
  for (int ch : {1, 7, 30, 49, 1023}) {
    // The expected per-second rate is the stored count divided by the 100 stored seconds. Channel
    // 7 gives 700 / 100 = 7, and channel 1023 gives 23.
    double rate = (ch % 50) * 100 / 100.0, mean = 0, var = 0;
    for (const auto& sp : o.spectra) mean += sp[ch];
    mean /= seconds;
    for (const auto& sp : o.spectra) var += (sp[ch] - mean) * (sp[ch] - mean);
    var /= seconds - 1;
    // The mean may be off by five standard errors, sqrt(rate / seconds). For channel 49 that is
    // sqrt(49 / 200) ≈ 0.49, a tolerance of about 2.5.
    EXPECT_NEAR(mean, rate, 5 * std::sqrt(rate / seconds)) << "channel " << ch;
    // Poisson counts have a variance equal to their mean. The 35% margin covers the scatter of a
    // sample variance taken over 200 values.
    EXPECT_NEAR(var, rate, 0.35 * rate) << "channel " << ch;
  }
  // A channel with no stored counts must get no noise.
  EXPECT_EQ(0, o.spectra[0][0]);
}

TEST_F(Simulator, RealBackgroundSpectrumGivesItsCountRate) {
  std::ifstream in(std::string(TQ70_SPECTRA_DIR) + "/nai_uav_dronesg_background_1024ch.txt");
  if (!in) GTEST_SKIP() << "real spectra not found in " << TQ70_SPECTRA_DIR;
  std::vector<int> counts(SIM_CHANNELS, 0);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int ch = 0, n = 0;
    if (sscanf(line.c_str(), "%d %d", &ch, &n) == 2 && ch >= 0 && ch < SIM_CHANNELS) counts[ch] = n;
  }
  double total = 0;
  for (int c : counts) total += c;
  // Using 1558000000 for both live and clock time means 1558 seconds with no dead time. The
  // expected sum is therefore total / 1558 per step, times 100 steps.
  write_file(file("/sim/real.txt"), spectrum_text(1558000000, 1558000000, counts));
  setup("/sim/real.txt");
  steps(100);
  double measured = 0;
  for (int t : o.totals) measured += t;
  double expected = total / 1558 * 100;
  EXPECT_NEAR(measured, expected, 5 * std::sqrt(expected));
}

TEST_F(Simulator, BadSpectrumFilesAreRefusedWithAReason) {
  std::vector<int> ok(SIM_CHANNELS, 5);
  struct {
    std::string text;
    const char* reason;
  } rows[] = {
      {spectrum_text(500000, 999999, ok), "below one second"},
      {spectrum_text(0, 0, ok), "below one second"},
      {spectrum_text(1000000, 1000000, std::vector<int>(1000, 5)), "fewer than 1024 channels"},
      {spectrum_text(1000000, 1000000, std::vector<int>(1025, 5)), "more than 1024 channels"},
      {"1000000 1000000 5 5 five 5\n", "value 5 is not an integer"},
      {spectrum_text(1000000, 1000000, std::vector<int>(SIM_CHANNELS, -2)), "channel 0 is negative"},
      {spectrum_text(2000000, 1000000, ok), "live time above clock time"},
  };
  // The same sim_data is set up again for each bad file. The gamma callback must still fire once
  // per step.
  for (const auto& r : rows) {
    LogCapture::clear();
    write_file(file("/sim/bad.txt"), r.text);
    setup("/sim/bad.txt");
    steps(3);
    EXPECT_TRUE(o.spectra.empty()) << r.reason;
    EXPECT_TRUE(LogCapture::contains(r.reason)) << LogCapture::all();
    EXPECT_EQ(3u, o.gamma.size()) << "the counts go on without a spectrum";
    // The count vectors are cleared so the next row's check of exactly three values starts from
    // empty.
    o.gamma.clear(), o.neutron.clear();
  }
  setup("/sim/none.txt");
  EXPECT_TRUE(LogCapture::contains("Cannot open sim spectrum file?!\n"));
}

TEST_F(Simulator, CountFilesReplayInTheirOwnCycles) {
  setup();
  steps(25);
  ASSERT_EQ(25u, o.gamma.size());
  for (int s = 0; s < 25; ++s) {
    EXPECT_EQ(1000 + s % 10, o.gamma[s]);
    EXPECT_EQ(s % 4, o.neutron[s]);
  }
}

// An 80-value count file is cut to its first 51 values. Index 50 holds the last kept value, 51,
// and index 51 wraps round to 1.
TEST_F(Simulator, AtMostFiftyOneValuesAreTaken) {
  write_file(file("/sim/gamma.txt"), range(1, 80));
  setup();
  EXPECT_EQ(51, sim_data.total.max_pos);
  steps(52);
  EXPECT_EQ(51, o.gamma[50]);
  EXPECT_EQ(1, o.gamma[51]);
}

TEST_F(Simulator, UnusableCountFilesLeaveNoCountPairs) {
  // The rows are an empty file, whitespace only, a non-number and a negative value. None of them
  // yields gamma values, while spectra go on.
  const char* rows[] = {"", "  \n", "12 x 14", "5 -1 5"};
  for (const char* text : rows) {
    write_file(file("/sim/gamma.txt"), text);
    setup();
    steps(3);
    EXPECT_TRUE(o.gamma.empty()) << "'" << text << "'";
    EXPECT_EQ(3u, o.spectra.size()) << "spectra go on";
    o.spectra.clear();
  }
  setup("/sim/spect.txt", "/sim/missing.txt");
  EXPECT_TRUE(LogCapture::contains("Cannot open total counts file?!\n"));
  steps(2);
  EXPECT_TRUE(o.gamma.empty());
}

// Three normal values come first, then the 30 alarm values play once. The normal file then
// restarts at 1000 instead of going on to 1003.
TEST_F(Simulator, AlarmFileReplaysOnceThenTheNormalFileStartsOver) {
  write_file(file("/sim/gamma_alarm.txt"), range(5000, 30));
  write_file(file("/sim/neutron_alarm.txt"), range(70, 3));
  snprintf(params.hal.sim_total_alarm_path, 128, "/sim/gamma_alarm.txt");
  snprintf(params.hal.sim_neutron_alarm_path, 128, "/sim/neutron_alarm.txt");
  setup();
  steps(3); // normal gamma 1000..1002
  sim_data_make_alarm(&sim_data, SIM_ALARM_GAMMA);
  steps(31);
  ASSERT_EQ(34u, o.gamma.size());
  for (int s = 0; s < 30; ++s) EXPECT_EQ(5000 + s, o.gamma[3 + s]);
  EXPECT_EQ(1000, o.gamma[33]) << "back to the normal file, from its start";
  EXPECT_EQ(0, sim_data.total.alarm_mode);
  // Neutron values kept their own cycle: index 33 gives 33 % 4 = 1.
  EXPECT_EQ(33 % 4, o.neutron[33]) << "the neutron replay was not touched";

  // The neutron alarm plays 70, 71 and 72 at indices 34 to 36. The normal neutron file then
  // restarts at 0.
  sim_data_make_alarm(&sim_data, SIM_ALARM_NEUTRON);
  steps(4);
  EXPECT_EQ(70, o.neutron[34]);
  EXPECT_EQ(72, o.neutron[36]);
  EXPECT_EQ(0, o.neutron[37]);
}

// With an unreadable alarm file, the normal cycle 1000 + s % 10 runs through all 12 steps and
// alarm mode is never set.
TEST_F(Simulator, MissingAlarmFileKeepsTheNormalFileRunning) {
  snprintf(params.hal.sim_total_alarm_path, 128, "/sim/not_there.txt");
  setup();
  steps(4);
  sim_data_make_alarm(&sim_data, SIM_ALARM_GAMMA);
  steps(8);
  ASSERT_EQ(12u, o.gamma.size());
  for (int s = 0; s < 12; ++s) EXPECT_EQ(1000 + s % 10, o.gamma[s]);
  EXPECT_EQ(0, sim_data.total.alarm_mode);
}

TEST_F(Simulator, ThreadDeliversEverySecondAndTakesAlarmRequestsFromOtherThreads) {
  write_file(file("/sim/gamma_alarm.txt"), range(5000, 30));
  snprintf(params.hal.sim_total_alarm_path, 128, "/sim/gamma_alarm.txt");
  setup();
  // The thread waits period_us between steps, so 60 steps take about 600 ms.
  sim_data.period_us = 10000; // a simulated second in 10 ms
  ASSERT_EQ(0, sim_data_run(&sim_data));
  std::thread link([] {
    for (int i = 0; i < 20; ++i) {
      // Requests for both alarms arrive from another thread every 3 ms, while the simulation
      // thread is stepping.
      sim_data_make_alarm(&sim_data, SIM_ALARM_GAMMA | SIM_ALARM_NEUTRON);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  link.join();
  // The callbacks run on the simulation thread, so the size is read under the lock. The wait is
  // bounded at 5 s.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(o.m);
      if (o.gamma.size() >= 60) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread is shut before checking, so nothing more is appended while the results are read.
  sim_data_shut(&sim_data);
  std::lock_guard<std::mutex> g(o.m);
  ASSERT_GE(o.gamma.size(), 60u);
  // Each step delivers one spectrum and one gamma value, so the two counts stay equal.
  EXPECT_EQ(o.spectra.size(), o.gamma.size());
  bool alarm_seen = false;
  for (int v : o.gamma) {
    EXPECT_TRUE((v >= 1000 && v < 1010) || (v >= 5000 && v < 5030)) << v;
    alarm_seen = alarm_seen || v >= 5000;
  }
  EXPECT_TRUE(alarm_seen);
  EXPECT_TRUE(LogCapture::contains("Data simulation thread closed.\n"));
}

} // namespace
