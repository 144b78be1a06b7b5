// The first live measurement end to end: corvid on the data simulator in a
// sandbox root, and link clients receiving its events.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "simulator.h"
#include "link/r52_codes.h"
#include "hw/gpp_emul.h"
#include "math/dose.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace {

using namespace link_test;
using sim_test::STORED_SECONDS;

// One frame taken off the link, stamped with its time so the gap between events of the same kind
// can be checked against one second.
struct Received {
  double t; // seconds since the first frame looked at
  Frame f;
};

class Measurement : public ::testing::Test {
protected:
  Corvid corvid;
  // The simulator's stored spectrum, whose channel sum over STORED_SECONDS predicts how many
  // counts each live spectrum should hold.
  std::vector<int> stored = sim_test::stored_spectrum();

  // The stored spectrum, count files and a gamma alarm file.
  void lay_out_simulator() {
    sim_test::SimFiles files = sim_test::stored_files();
    // All eight alarm values lie above 9000, well apart from the 1001..1007 totals of the count
    // file, so the alarm test can tell where the replay begins.
    files.gamma_alarm = "9001 9002 9003 9004 9005 9006 9007 9008";
    sim_test::lay_out_simulator(corvid.root, files);
  }
  double stored_cps() const {
    double sum = 0;
    for (int c : stored) sum += c;
    return sum / STORED_SECONDS;
  }
  // Polls in 20 ms slices until d has passed, stamping each frame with the seconds since the
  // start. The stamp is taken when collect returns, so it is only as fine as a slice.
  std::vector<Received> receive(Link& link, milliseconds d) {
    std::vector<Received> out;
    auto t0 = steady_clock::now(), end = t0 + d;
    while (steady_clock::now() < end) {
      for (Frame& f : link.collect(milliseconds(20)))
        out.push_back({duration<double>(steady_clock::now() - t0).count(), std::move(f)});
    }
    return out;
  }
};

TEST_F(Measurement, ClientReceivesTotalsAndSpectrumEverySecond) {
  lay_out_simulator();
  ASSERT_TRUE(corvid.start()) << corvid.output();
  ASSERT_TRUE(corvid.wait_for_output("Data simulation thread started.\n"));
  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  uint32_t on = 1;
  ASSERT_TRUE(link.call(R52_CMD_SET_EVENT_FILTER, on));
  // 6.6 s leaves room for six or more of each per-second event, even if the first one comes late.
  std::vector<Received> got = receive(link, milliseconds(6600));

  std::vector<R52_total_data> totals;
  std::vector<double> total_t, spect_t;
  std::vector<R52_spectrum_event> spectra;
  // Counts the 256-channel live spectra. They are only counted, and their number must be within
  // one of the 1024-channel ones, since the window's edge can split a pair.
  int sqr = 0;
  for (const Received& r : got) {
    if (r.f.cmd == R52_EVT_TOTAL) {
      totals.push_back(r.f.as<R52_total_data>());
      total_t.push_back(r.t);
    } else if (r.f.cmd == R52_EVT_SPECTRUM) {
      auto e = std::make_unique<R52_spectrum_event>(r.f.as<R52_spectrum_event>());
      // Background stabilisation sends its accumulators beside the live spectra.
      if (e->type != R52_SPECT_LIVE) {
        EXPECT_EQ(R52_SPECT_BG_STAB, e->type);
        continue;
      }
      if (e->spectrum.nch == 256) {
        ++sqr;
        continue;
      }
      ASSERT_EQ(1024u, val(e->spectrum.nch));
      spectra.push_back(*e);
      spect_t.push_back(r.t);
      // The totals of a second carry the dose rate of its spectrum.
    }
  }
  ASSERT_GE(spectra.size(), 6u);
  ASSERT_GE(totals.size(), 6u);
  EXPECT_NEAR((double)sqr, (double)spectra.size(), 1) << "each 1024-channel spectrum comes with its 256 one";
  // One of each per second, for five seconds and more.
  for (size_t i = 1; i < spectra.size(); ++i) EXPECT_NEAR(1.0, spect_t[i] - spect_t[i - 1], 0.25) << i;
  for (size_t i = 1; i < totals.size(); ++i) EXPECT_NEAR(1.0, total_t[i] - total_t[i - 1], 0.25) << i;

  double counts = 0, live = 0;
  for (size_t i = 0; i < spectra.size(); ++i) {
    const R52_spectrum_data& d = spectra[i].spectrum;
    // Clock and live time are in microseconds (live time is divided by 1e6 below): one second with
    // 980000 of it live, which is why the dose check divides by 0.98.
    EXPECT_EQ(1000000u, val(d.clock_time));
    EXPECT_EQ(980000u, val(d.live_time));
    EXPECT_EQ(0u, val(d.flags)); // Gy scale
    std::vector<uint32_t> wire(1024);
    // Copies the channels out of the event into a vector of uint32_t, then widens them to int for
    // the sum and for dose_summ_spect.
    memcpy(wire.data(), &d.spectrum, sizeof d.spectrum);
    std::vector<int> ch(wire.begin(), wire.end());
    double sum = 0;
    for (int c : ch) sum += c;
    // total_cnt holds only 16 bits, so it is compared with the sum cut to its low 16 bits; a sum
    // of 70000, for example, gives 4464.
    EXPECT_EQ((uint16_t)sum, val(d.total_cnt));
    counts += sum;
    live += d.live_time / 1e6;
    // Dose rate from this very spectrum: calibration 1, per live second.
    EXPECT_NEAR(dose_summ_spect(ch.data()) / 0.98, val(d.dose_rate), 1e-3 * d.dose_rate);
  }
  // The counts are checked against stored_cps times the number of spectra, within five Poisson
  // standard deviations. For example, 6000 expected counts would allow about 387 either way.
  double expected = stored_cps() * spectra.size();
  EXPECT_NEAR(counts, expected, 5 * std::sqrt(expected));

  // Totals replay the count file; dose rate and dose follow the spectra.
  for (size_t i = 0; i < totals.size(); ++i) {
    EXPECT_GE(val(totals[i].gamma_total), 1001u);
    EXPECT_LE(val(totals[i].gamma_total), 1007u);
    if (i > 0) {
      // The count file's values cycle: the next total is the previous one's offset from 1000,
      // taken mod 7, plus 1001. So 1003 is followed by 1004, and 1007 wraps to 1001.
      EXPECT_EQ((totals[i - 1].gamma_total - 1000) % 7 + 1001, val(totals[i].gamma_total));
    }
    EXPECT_LE(val(totals[i].neut_ok), 2u);
  }
  float last_rate = spectra.back().spectrum.dose_rate;
  bool matched = false;
  // Exact float equality is checked because a totals event must carry the very value of its
  // spectrum, not a recomputed one.
  for (const auto& t : totals) matched = matched || t.dose_rate == last_rate;
  EXPECT_TRUE(matched) << "a totals event carries the dose rate of the last spectrum";
  EXPECT_GT(val(totals.back().acc_dose), val(totals.front().acc_dose));
  // The dose rate is per hour, so n totals one second apart add the rate times (n - 1) / 3600. For
  // example, a rate of 360 over 7 totals gives 0.6, with a tolerance of 0.14.
  EXPECT_NEAR(totals.back().acc_dose - totals.front().acc_dose, last_rate * (totals.size() - 1) / 3600.0,
              0.2 * last_rate * totals.size() / 3600.0);
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
  EXPECT_NE(std::string::npos, corvid.output().find("Data simulation thread closed.\n"));
}

TEST_F(Measurement, AlarmCommandReplaysTheAlarmFileOnceOnTheSimulator) {
  lay_out_simulator();
  ASSERT_TRUE(corvid.start());
  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  // The value 0x2 is the gamma alarm's bit in the simulate-alarm request.
  uint32_t on = 1, gamma = 0x2;
  ASSERT_TRUE(link.call(R52_CMD_SET_EVENT_FILTER, on));
  auto reply = link.call(R52_CMD_SIMULATE_ALARM, gamma);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->error);
  std::vector<uint32_t> values;
  for (const Received& r : receive(link, milliseconds(3500)))
    if (r.f.cmd == R52_EVT_TOTAL) values.push_back(val(r.f.as<R52_total_data>().gamma_total));
  // A second already under way when the request came may still bring a
  // normal value; from then on the alarm file plays from its start.
  size_t first = 0;
  while (first < values.size() && values[first] < 9000) ++first;
  ASSERT_LE(first, 1u);
  ASSERT_GE(values.size(), first + 3);
  // From the first alarm value on, each second's total must be the next line of the alarm file,
  // counting up from 9001.
  for (size_t i = first; i < values.size(); ++i) EXPECT_EQ(9001u + (i - first), values[i]);
}

TEST_F(Measurement, WithoutDeviceOrSimulatorTheFrontEndIsNotOkAndAlarmsAreRefused) {
  // With no simulator files and no device, the front end fails to open its bus. The daemon still
  // runs, reports gpp_status 0 and refuses the simulated alarm with error 1.
  ASSERT_TRUE(corvid.start());
  ASSERT_TRUE(corvid.wait_for_output("GPPCOMM SPI bus open error!\n"));
  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  auto st = link.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(st);
  EXPECT_EQ(0, val(st->as<R52_status_data>().gpp_status));
  uint32_t gamma = 0x2;
  auto reply = link.call(R52_CMD_SIMULATE_ALARM, gamma);
  ASSERT_TRUE(reply);
  EXPECT_EQ(1, reply->error);
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

TEST_F(Measurement, FrontEndEmulatorSelectedInTheHalFileMeasures) {
  std::ostringstream s;
  s << "100000000\n100000000\n";
  // Two header lines, then 1024 channels of 1000 each.
  for (int i = 0; i < 1024; ++i) s << 1000 << "\n";
  write_file(corvid.root.file("opt/sim/emul.txt"), s.str());
  write_file(corvid.root.file("opt/cfg/hal"), "gpp_emulator = \"/opt/sim/emul.txt\";\n");
  std::ostringstream coeffs;
  for (int i = 0; i < 80; ++i) coeffs << i << "\n";
  write_file(corvid.root.file("opt/cfg/gpp/flt_long.coe"), coeffs.str());
  write_file(corvid.root.file("opt/cfg/gpp/flt_params.dat"), "1\n2\n3\n4\n5\n6\n32768\n16\n");
  std::filesystem::create_directories(corvid.root.file("opt/fw/data"));
  ASSERT_EQ(0, gpp_emul_write_bitstream(corvid.root.file("opt/fw/data/gpp.bit").c_str(), "6slx75lcsg484", 1000));
  ASSERT_TRUE(corvid.start());
  ASSERT_TRUE(corvid.wait_for_output("GPPCOMM FPGA setup Ok.\n")) << corvid.output();
  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  uint32_t on = 1;
  ASSERT_TRUE(link.call(R52_CMD_SET_EVENT_FILTER, on));
  // A spectrum is awaited first, then a total within 1.5 s. The total is allowed five standard
  // deviations around 10240, about 506 either way.
  auto spect = link.wait(R52_EVT_SPECTRUM, milliseconds(2500));
  ASSERT_TRUE(spect);
  auto total = link.wait(R52_EVT_TOTAL, milliseconds(1500));
  ASSERT_TRUE(total);
  EXPECT_NEAR(10240.0, (double)total->as<R52_total_data>().gamma_total, 5 * std::sqrt(10240.0));
  auto st = link.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(st);
  // gpp_status is 1 here, against 0 in the test without a device or simulator above.
  EXPECT_EQ(1, val(st->as<R52_status_data>().gpp_status));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

} // namespace
