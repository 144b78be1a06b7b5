// The pipeline's procedures in a real corvid on the front-end emulator:
// Cs stabilisation against a check source with the detector's gain 4 % off
// (and its time-out without a source), and an assay of 100 s evaluated at
// 30, 60, 90 and 100 s and stored once after two stores.
#include "corvid_daemon.h"
#include "link_client.h"
#include "packed_value.h"
#include "hw/gpp_emul.h"
#include "link/r52_codes.h"
#include "../math/synth.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace link_test;

// The emulator runs this many emulated seconds per real second.
constexpr int SPEED = 5;
constexpr double K_CHANNEL = 486.9; // K-40 1461 keV at 3 keV per channel

std::string spectrum_text(double seconds, const std::vector<double>& counts) {
  std::ostringstream s;
  s << (long long)(seconds * 1e6) << "\n" << (long long)(seconds * 1e6) << "\n";
  for (double c : counts) s << (long long)std::lround(c) << "\n";
  return s.str();
}

// A weak falling background, counts per second.
std::vector<double> background_cps() {
  return synth_expected(1024, {}, {.flat = 0.005, .height = 0.6, .decay = 120});
}

// The net counts per minute that a thousand units of the assay's component
// give: a K-40 line with its Compton continuum.
std::vector<double> component_cps() {
  std::vector<double> r = synth_expected(1024, {{K_CHANNEL, 0.075 * 220.66 * std::pow(K_CHANNEL / 220.66, 0.62), 1.0}});
  for (int k = 20; k < 360; ++k) r[(size_t)k] += 0.005;
  return r;
}

class PipelineProcess : public ::testing::Test {
protected:
  Corvid corvid;
  Link link;

  // The front-end emulator with a stored spectrum (counts per second) and
  // its model settings, the public settings given, a data partition. The
  // stored spectrum holds 1000 s (its times are 32-bit microseconds).
  void lay_out(const std::vector<double>& cps, const std::string& model, const std::string& public_text) {
    std::vector<double> stored(cps);
    for (double& c : stored) c *= 1000;
    write_file(corvid.root.file("opt/sim/emul.txt"), spectrum_text(1000, stored));
    write_file(corvid.root.file("opt/cfg/hal"), "gpp_emulator = \"/opt/sim/emul.txt\";\n");
    std::ostringstream coeffs;
    for (int i = 0; i < 80; ++i) coeffs << i << "\n";
    write_file(corvid.root.file("opt/cfg/gpp/flt_long.coe"), coeffs.str());
    write_file(corvid.root.file("opt/cfg/gpp/flt_params.dat"), "1\n2\n3\n4\n5\n6\n32768\n16\n");
    write_file(corvid.root.file("opt/cfg/gpp/emulator"), model);
    write_file(corvid.root.file("opt/cfg/public"), public_text);
    std::filesystem::create_directories(corvid.root.file("opt/fw/data"));
    std::filesystem::create_directories(corvid.root.file("opt/data"));
    ASSERT_EQ(0, gpp_emul_write_bitstream(corvid.root.file("opt/fw/data/gpp.bit").c_str(), "6slx75lcsg484", 1000));
  }
  void start() {
    ASSERT_TRUE(corvid.start()) << corvid.output();
    ASSERT_TRUE(corvid.wait_for_output("GPPCOMM FPGA setup Ok.\n")) << corvid.output();
    ASSERT_TRUE(corvid.wait_for_output("Database writer started.\n")) << corvid.output();
    ASSERT_TRUE(link.connect_tcp(corvid.port));
    uint32_t on = 1;
    ASSERT_TRUE(link.call(R52_CMD_SET_EVENT_FILTER, on));
  }
  R52_memory_usage usage() {
    auto r = link.call(R52_CMD_GET_MEMORY_USAGE);
    EXPECT_TRUE(r);
    return r ? r->as<R52_memory_usage>() : R52_memory_usage{};
  }
  // Waits until the store holds a stabilisation or assay record; the count.
  uint32_t wait_for_records(uint32_t R52_memory_usage::*field, seconds limit) {
    auto end = steady_clock::now() + limit;
    uint32_t n = 0;
    while ((n = usage().*field) == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(100));
    return n;
  }
};

// Centroid of the counts in channels from..to (inclusive).
double centroid(const std::vector<double>& s, int from, int to) {
  double sum = 0, w = 0;
  for (int i = from; i <= to; ++i) {
    sum += s[(size_t)i];
    w += s[(size_t)i] * (i + 0.5);
  }
  return sum > 0 ? w / sum : 0;
}

TEST_F(PipelineProcess, CsStabilisationBringsAFourPercentGainErrorBackTo662keV) {
  lay_out(background_cps(), "speed = 5;\ngain_error = 1.04;\ncs137_cps = 500;\n", "cs_calib_timeout = 120;\n");
  start();
  auto st = link.call(R52_CMD_START_CS_STAB_ACC_SPECTRUM);
  ASSERT_TRUE(st);
  EXPECT_EQ(0, st->error);
  auto done = link.wait(R52_EVT_CS_STAB, milliseconds(120000 / SPEED));
  ASSERT_TRUE(done) << corvid.output();
  EXPECT_EQ(1u, done->as<uint32_t>()) << "1: stabilised";
  // Where the line lies now: live spectra after the new point took effect.
  link.collect(milliseconds(3000 / SPEED));
  std::vector<double> sum(1024, 0.0);
  int live_seconds = 0;
  for (const Frame& f : link.collect(milliseconds(8000 / SPEED))) {
    if (f.cmd != R52_EVT_SPECTRUM) continue;
    auto e = std::make_unique<R52_spectrum_event>(f.as<R52_spectrum_event>());
    if (e->type != R52_SPECT_LIVE || e->spectrum.nch != 1024) continue;
    for (int i = 0; i < 1024; ++i) sum[(size_t)i] += e->spectrum.spectrum[i];
    ++live_seconds;
  }
  ASSERT_GE(live_seconds, 5);
  double at = centroid(sum, 190, 252);
  EXPECT_NEAR(GPP_EMUL_CS137_CHANNEL, at, 0.005 * GPP_EMUL_CS137_CHANNEL) << "662 keV within 0.5 %";
  auto status = link.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(status);
  EXPECT_EQ(1u, val(status->as<R52_status_data>().stabilization_status));
  auto inh = link.call(R52_CMD_GET_INHIBITION);
  ASSERT_TRUE(inh);
  EXPECT_EQ(0, val(inh->as<R52_inhibition>().alarm)) << "the user's inhibition is back";
  EXPECT_EQ(1u, wait_for_records(&R52_memory_usage::stab, seconds(5))) << "the stabilisation record is stored";
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

TEST_F(PipelineProcess, CsStabilisationWithoutSourceReportsItsTimeOut) {
  lay_out(background_cps(), "speed = 5;\ngain_error = 1.04;\n", "cs_calib_timeout = 10;\n");
  start();
  uint16_t user_inhibition[2] = {1, 0};
  ASSERT_TRUE(link.call(R52_CMD_SET_INHIBITION, user_inhibition));
  auto t0 = steady_clock::now();
  ASSERT_TRUE(link.call(R52_CMD_START_CS_STAB_ACC_SPECTRUM));
  auto failed = link.wait(R52_EVT_CS_STAB, milliseconds(30000 / SPEED));
  ASSERT_TRUE(failed) << corvid.output();
  EXPECT_EQ(2u, failed->as<uint32_t>()) << "2: time-out";
  EXPECT_GE(duration<double>(steady_clock::now() - t0).count(), 8.0 / SPEED) << "not before its time-out";
  auto inh = link.call(R52_CMD_GET_INHIBITION);
  ASSERT_TRUE(inh);
  EXPECT_EQ(1, val(inh->as<R52_inhibition>().mixer));
  EXPECT_EQ(0, val(inh->as<R52_inhibition>().alarm));
  auto status = link.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(status);
  EXPECT_EQ(0u, val(status->as<R52_status_data>().stabilization_status));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// A client (the GUI in its calibration menu) silences the alarms, a Cs
// stabilisation parks that choice to put it back at its end, and the
// client crashes meanwhile: its choice must not come back with nobody left
// to lift it.
TEST_F(PipelineProcess, InhibitionOfAClientThatLeftDuringCsStabilisationIsNotPutBack) {
  lay_out(background_cps(), "speed = 5;\ngain_error = 1.04;\n", "cs_calib_timeout = 120;\n");
  start();
  auto inhibition = [&] {
    auto r = link.call(R52_CMD_GET_INHIBITION);
    return r ? std::pair<int, int>(val(r->as<R52_inhibition>().mixer), val(r->as<R52_inhibition>().alarm))
             : std::pair<int, int>(-1, -1);
  };
  auto wait_for = [&](auto done) {
    auto end = steady_clock::now() + seconds(5);
    while (!done(inhibition()) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
    return inhibition();
  };
  {
    Link gui;
    ASSERT_TRUE(gui.connect_tcp(corvid.port));
    uint16_t calibration_menu[2] = {1, 2};
    ASSERT_TRUE(gui.call(R52_CMD_SET_INHIBITION, calibration_menu));
    ASSERT_TRUE(link.call(R52_CMD_START_CS_STAB_ACC_SPECTRUM));
    EXPECT_EQ(std::make_pair(1, 1), wait_for([](auto v) { return v.second == 1; })) << "the run's own inhibition";
  } // the GUI's link closes
  std::this_thread::sleep_for(milliseconds(500)); // the server notices the close
  ASSERT_TRUE(link.call(R52_CMD_STOP_CS_STAB_ACC_SPECTRUM));
  EXPECT_EQ(std::make_pair(0, 0), wait_for([](auto v) { return v.second != 1; }));
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

// The assay: method 1 with one component, its etalon measured for an hour
// at 1000 units, the sample at 400.
constexpr double ETALON_ACTIVITY = 1000, SAMPLE_ACTIVITY = 400;

R52_calib_spectrum calib_spectrum(const char* method, uint16_t rank, double seconds,
                                  const std::vector<double>& counts) {
  R52_calib_spectrum w{};
  w.rank = rank;
  R52_copy_text(w.method, sizeof w.method, method);
  w.spect.nch = 1024;
  w.spect.live_time = w.spect.clock_time = (uint32_t)(seconds * 1e6);
  for (int i = 0; i < 1024; ++i) w.spect.spectrum[i] = (uint32_t)std::lround(counts[(size_t)i]);
  return w;
}

TEST_F(PipelineProcess, AssayOfHundredSecondsIsEvaluatedAt30_60_90_100AndStoredOnce) {
  std::vector<double> bg = background_cps(), comp = component_cps(), sample(1024);
  for (int i = 0; i < 1024; ++i) sample[(size_t)i] = bg[(size_t)i] + SAMPLE_ACTIVITY / 1000.0 * comp[(size_t)i] * 60;
  lay_out(sample, "speed = 5;\n", "active_meas_method = 1;\n");
  start();
  // The method: background row and one enabled component, 100 s.
  auto m = std::make_unique<R52_calibration_methods>();
  memset(m.get(), 0, sizeof *m);
  R52_copy_text(m->update_method, sizeof m->update_method, "Not defined 1");
  for (int r = 0; r < 7; ++r) {
    R52_calib_methods& row = m->method[r];
    R52_copy_text(row.method_name, sizeof row.method_name, "Soil");
    row.rank = (uint16_t)r;
    row.meas_time = 100;
  }
  R52_copy_text(m->method[0].component, 8, "BG");
  R52_calib_methods& k = m->method[1];
  R52_copy_text(k.component, 8, "K-40");
  R52_copy_text(k.unit, 8, "Bq/kg");
  k.enabled = 1;
  k.value[0] = (float)ETALON_ACTIVITY;
  k.correction_factor = 1.0f;
  k.roi_low[0] = (float)(3 * (K_CHANNEL - 40));
  k.roi_high[0] = (float)(3 * (K_CHANNEL + 40));
  k.det_limit = 5.0f;
  auto saved = link.call(R52_CMD_SAVE_CALIBRATION_METHODS, *m);
  ASSERT_TRUE(saved);
  ASSERT_EQ(0, saved->error);
  std::vector<double> bg_hour(1024), etalon_hour(1024);
  for (int i = 0; i < 1024; ++i) {
    bg_hour[(size_t)i] = bg[(size_t)i] * 3600;
    etalon_hour[(size_t)i] = bg_hour[(size_t)i] + ETALON_ACTIVITY / 1000.0 * comp[(size_t)i] * 3600 * 60;
  }
  for (auto [method, rank, counts] : {std::tuple{"Soil", 0, &bg_hour}, std::tuple{"Soil", 1, &etalon_hour},
                                      std::tuple{"", 65000, &bg_hour}}) {
    auto w = std::make_unique<R52_calib_spectrum>(calib_spectrum(method, (uint16_t)rank, 3600, *counts));
    auto up = link.call(R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, *w);
    ASSERT_TRUE(up);
    ASSERT_EQ(0, up->error) << "rank " << rank;
  }
  auto nothing = link.call(R52_CMD_STORE_ASSAY);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(1, nothing->error) << "nothing to store before an assay";

  auto go = link.call(R52_CMD_START_ASSAY_ACC_SPECTRUM);
  ASSERT_TRUE(go);
  ASSERT_EQ(0, go->error) << corvid.output();
  // Each evaluation's results come just before that second's assay spectra.
  std::vector<std::pair<int, R52_assay_results>> results;
  std::optional<R52_assay_results> waiting;
  int last_sec = 0, total = 0;
  auto end = steady_clock::now() + milliseconds(200000 / SPEED);
  while (steady_clock::now() < end && last_sec < 100) {
    for (const Frame& f : link.collect(milliseconds(100))) {
      if (f.cmd == R52_EVT_ASSAY_RESULTS) waiting = f.as<R52_assay_results>();
      if (f.cmd != R52_EVT_SPECTRUM) continue;
      auto e = std::make_unique<R52_spectrum_event>(f.as<R52_spectrum_event>());
      if (e->type != R52_SPECT_ASSAY || e->spectrum.nch != 1024) continue;
      last_sec = (int)e->spectrum.act_sample;
      total = (int)e->spectrum.total_sample;
      if (waiting) results.emplace_back(last_sec, *waiting);
      waiting.reset();
    }
  }
  ASSERT_EQ(100, last_sec) << corvid.output();
  EXPECT_EQ(100, total);
  std::vector<int> when;
  for (const auto& [sec, r] : results) when.push_back(sec);
  EXPECT_EQ((std::vector<int>{30, 60, 90, 100}), when);
  // It stops at its length: no assay spectrum after the 100th second.
  int more = 0;
  for (const Frame& f : link.collect(milliseconds(5000 / SPEED)))
    if (f.cmd == R52_EVT_SPECTRUM && f.as<R52_spectrum_event>().type == R52_SPECT_ASSAY) ++more;
  EXPECT_EQ(0, more);
  ASSERT_FALSE(results.empty());
  const R52_assay_results& last = results.back().second;
  EXPECT_EQ(1, val(last.count));
  EXPECT_STREQ("Soil", last.method);
  EXPECT_STREQ("K-40", last.results[0].name);
  EXPECT_NEAR(SAMPLE_ACTIVITY, val(last.results[0].value), 0.1 * SAMPLE_ACTIVITY);

  // Two stores of the same assay: one record.
  for (int i = 0; i < 2; ++i) {
    auto stored = link.call(R52_CMD_STORE_ASSAY);
    ASSERT_TRUE(stored);
    EXPECT_EQ(0, stored->error);
  }
  // The resend repeats the last evaluation.
  ASSERT_TRUE(link.call(R52_CMD_SEND_ASSAY_RESULTS));
  auto again = link.wait(R52_EVT_ASSAY_RESULTS, milliseconds(2000));
  ASSERT_TRUE(again);
  EXPECT_EQ(val(last.results[0].value), val(again->as<R52_assay_results>().results[0].value));
  EXPECT_EQ(1u, wait_for_records(&R52_memory_usage::assay, seconds(5)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(1u, val(usage().assay)) << "the second store replaced the first";
  EXPECT_EQ(0, corvid.stop()) << corvid.output();
}

} // namespace
