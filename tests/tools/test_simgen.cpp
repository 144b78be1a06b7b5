// tq70_simgen: the simulator data the main job measures on.
#include "hw/int_text_file.h"
#include "temp_dir.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Each instance runs the generator into a fresh directory and reads the spectrum's live time,
// clock time and 1024 channel counts from sim_spectrum.txt.
struct Generated {
  TempDir dir;
  int live = 0, clock = 0;
  std::vector<int> counts = std::vector<int>(1024);
  Generated() {
    std::string cmd = std::string(TQ70_SIMGEN_BIN) + " " + dir.path() + "/sim > /dev/null";
    EXPECT_EQ(0, system(cmd.c_str()));
    char err[96];
    EXPECT_EQ(INT_TEXT_FILE_OK, int_text_file_read_spectrum((dir.path() + "/sim/sim_spectrum.txt").c_str(), &live, &clock,
                                                  counts.data(), 1024, err, sizeof err))
        << err;
  }
  std::vector<int> values(const char* name, int max = 100) {
    // Room for max + 1 values; the result is cut down to the n that were read.
    std::vector<int> v(max + 1);
    int n = 0;
    char err[96];
    EXPECT_EQ(INT_TEXT_FILE_OK, int_text_file_read((dir.path() + "/sim/" + name).c_str(), v.data(), max, &n, err, sizeof err));
    v.resize(n);
    return v;
  }
  // Mean count per channel over [lo, hi].
  double mean(int lo, int hi) const {
    // Both ends are included: over [c - 1, c + 1] it averages three channels.
    return std::accumulate(counts.begin() + lo, counts.begin() + hi + 1, 0.0) / (hi - lo + 1);
  }
};

TEST(Simgen, NaturalBackgroundHasItsLinesWhereTheirEnergiesAre) {
  Generated g;
  EXPECT_GE(g.clock, g.live);
  EXPECT_GT(g.live, 1000000);
  // Clock time is in microseconds, so the sum of counts divided by clock / 1e6 is counts per
  // second.
  double cps = std::accumulate(g.counts.begin(), g.counts.end(), 0.0) / (g.clock / 1e6);
  EXPECT_GT(cps, 150);
  EXPECT_LT(cps, 800);
  // At 3 keV per channel each line stands above the continuum on both sides,
  // about one and a half widths away (8 % FWHM at 662 keV, as sqrt(E)).
  for (double kev : {238.6, 1460.8, 1764.5, 2614.5}) {
    int c = (int)(kev / 3.0);
    // Distance 1.3 × FWHM, in channels: at 1460.8 keV, 0.08 × 662 × sqrt(1460.8 / 662) is about
    // 78.7 keV, times 1.3 gives 102.3 keV, or 34 channels, either side of channel 486.
    int side = (int)(1.3 * 0.08 * 662 * std::sqrt(kev / 662) / 3.0);
    double peak = g.mean(c - 1, c + 1);
    EXPECT_GT(peak, 1.15 * g.mean(c - side - 2, c - side)) << kev << " keV";
    EXPECT_GT(peak, 1.15 * g.mean(c + side, c + side + 2)) << kev << " keV";
  }
  // Nothing below the discriminator, little above the highest line.
  EXPECT_LT(g.mean(0, 5), 0.05 * g.mean(15, 20));
  // Channels 480 to 490 lie around the 1460.8 keV line at channel 486.
  EXPECT_LT(g.mean(950, 1023), 0.05 * g.mean(480, 490));
}

TEST(Simgen, CountFilesForNormalAndAlarmReplay) {
  Generated g;
  std::vector<int> gamma = g.values("sim_gamma.txt"), neutron = g.values("sim_neutron.txt");
  std::vector<int> gamma_alarm = g.values("sim_gamma_alarm.txt"), neutron_alarm = g.values("sim_neutron_alarm.txt");
  ASSERT_EQ(51u, gamma.size());
  ASSERT_EQ(51u, neutron.size());
  ASSERT_EQ(30u, gamma_alarm.size());
  ASSERT_EQ(30u, neutron_alarm.size());
  double cps = std::accumulate(g.counts.begin(), g.counts.end(), 0.0) / (g.clock / 1e6);
  double mean = std::accumulate(gamma.begin(), gamma.end(), 0.0) / 51;
  // The tolerance is five times sqrt(cps / 51), the spread of a mean of 51 Poisson counts at that
  // rate, as if each value covered one second.
  EXPECT_NEAR(cps, mean, 5 * std::sqrt(cps / 51)) << "the totals match the spectrum's rate";
  EXPECT_GT(*std::max_element(gamma_alarm.begin(), gamma_alarm.end()), 3 * mean);
  EXPECT_GT(*std::max_element(neutron_alarm.begin(), neutron_alarm.end()), 4);
  // Normal neutron counts stay at 4 or below, while the alarm replay must exceed 4.
  EXPECT_LE(*std::max_element(neutron.begin(), neutron.end()), 4);
}

} // namespace
