// The front-end emulator's detector model: its settings file, and a Cs-137
// check source whose line moves with the operating point, the detector's
// gain error and its drift, as the acquisition task reads it.
#include "front_end_fixture.h"

#include "hw/gppcomm.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace {

struct Lines {
  std::mutex m;
  std::vector<std::vector<int>> spectra;
};
Lines* lines = nullptr;

void no_counter(gpp_counter_t*, int) {}
void keep_spectrum(gpp_spect_t* s, int) {
  std::lock_guard<std::mutex> g(lines->m);
  lines->spectra.emplace_back(s->spect_lin, s->spect_lin + GPP_LIN_CHANNELS);
}

// Centroid of a spectrum within a fifth of pos either side.
double centroid(const std::vector<int>& s, double pos) {
  double sum = 0, w = 0;
  for (int i = (int)(pos * 0.8); i <= (int)(pos * 1.2) && i < GPP_LIN_CHANNELS; ++i) {
    sum += s[(size_t)i];
    w += s[(size_t)i] * (i + 0.5);
  }
  return sum > 0 ? w / sum : 0;
}

class EmulatorModel : public FrontEndTest {
public:
  Lines seen;
  bool started = false;
  void SetUp() override {
    FrontEndTest::SetUp();
    lines = &seen;
    for (int& c : cfg.spectrum) c = 10; // a faint flat background
    cfg.cs137_cps = 3000;
  }
  void TearDown() override {
    if (started) gppcomm_shut(&gppcomm);
    lines = nullptr;
    FrontEndTest::TearDown();
  }
  void start() {
    ASSERT_EQ(0, gpp_emul_start(&cfg));
    ASSERT_EQ(0, gppcomm_init(&gppcomm, 4, 0, "FPGA_INT_INIT_B", "FPGA_INT_DONE", "FPGA_INT_PROG_B", "FPGA_INT_IRQ",
                              no_counter, keep_spectrum, 0));
    started = true;
  }
  // The spectra from the n-th on, once there are `upto` of them.
  std::vector<std::vector<int>> spectra(size_t from, size_t upto) {
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> g(seen.m);
      return seen.spectra.size() >= upto;
    }));
    std::lock_guard<std::mutex> g(seen.m);
    if (seen.spectra.size() < upto) return {};
    return std::vector<std::vector<int>>(seen.spectra.begin() + (long)from, seen.spectra.begin() + (long)upto);
  }
};

TEST_F(EmulatorModel, SettingsFileIsTakenWholeOrNotAtAll) {
  gpp_emul_cfg_t c;
  gpp_emul_default_cfg(&c);
  EXPECT_EQ(1, gpp_emul_read_model(path("/opt/cfg/gpp/none").c_str(), &c));
  write_file(path("/opt/cfg/gpp/emulator"), "speed = 4;\ngain_error = 1.04;\ndrift_per_hour = -0.002;\n"
                                            "cs137_cps = 250.5;\ncs137_fwhm = 0.08;\n");
  ASSERT_EQ(0, gpp_emul_read_model(path("/opt/cfg/gpp/emulator").c_str(), &c));
  EXPECT_FLOAT_EQ(4.0f, (float)c.speed);
  EXPECT_FLOAT_EQ(1.04f, (float)c.gain_error);
  EXPECT_FLOAT_EQ(-0.002f, (float)c.drift_per_hour);
  EXPECT_FLOAT_EQ(250.5f, (float)c.cs137_cps);
  EXPECT_FLOAT_EQ(0.08f, (float)c.cs137_fwhm);
  EXPECT_FLOAT_EQ(2.0f, (float)c.dead_time_us) << "what the file does not name stays";
  for (const char* bad : {"gain_error = 0;\n", "speed = -1;\n", "cs137_cps = -5;\n", "cs137_fwhm = 1.5;\n"}) {
    gpp_emul_cfg_t d = c;
    write_file(path("/opt/cfg/gpp/emulator"), std::string("cs137_cps = 9;\n") + bad);
    EXPECT_EQ(-1, gpp_emul_read_model(path("/opt/cfg/gpp/emulator").c_str(), &d)) << bad;
    EXPECT_EQ(c.cs137_cps, d.cs137_cps) << bad;
    EXPECT_EQ(c.speed, d.speed) << bad;
  }
}

struct point_case_t {
  const char* name;
  double gain_error;
  const char* params_file; // hv_exp, hv, gain, fwhm; null: the default 650 V, 1.0
  double expected;         // channel of the 662 keV line
};

class CheckSource : public EmulatorModel, public ::testing::WithParamInterface<point_case_t> {};

TEST_P(CheckSource, LineSitsWhereTheOperatingPointAndTheDetectorPutIt) {
  const point_case_t& c = GetParam();
  cfg.gain_error = c.gain_error;
  if (c.params_file) write_file(path(GPP_PARAMS_FILE), c.params_file);
  start();
  auto got = spectra(1, 5); // the first may hold the set-up
  ASSERT_EQ(4u, got.size());
  std::vector<int> sum(GPP_LIN_CHANNELS, 0);
  for (const auto& s : got)
    for (int i = 0; i < GPP_LIN_CHANNELS; ++i) sum[(size_t)i] += s[(size_t)i];
  EXPECT_NEAR(c.expected, centroid(sum, c.expected), 0.002 * c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CheckSource,
    ::testing::Values(point_case_t{"Nominal", 1.0, nullptr, GPP_EMUL_CS137_CHANNEL},
                      point_case_t{"DetectorFourPercentHigh", 1.04, nullptr, GPP_EMUL_CS137_CHANNEL * 1.04},
                      point_case_t{"DigitalGainBringsItBack", 1.04, "8.127\n650\n0.961538\n8\n", GPP_EMUL_CS137_CHANNEL},
                      point_case_t{"HighVoltageStretches", 1.0, "8.127\n670\n1.0\n8\n",
                                   GPP_EMUL_CS137_CHANNEL * std::pow(670.0 / 650.0, 8.127)}),
    [](const ::testing::TestParamInfo<point_case_t>& i) { return std::string(i.param.name); });

TEST_F(EmulatorModel, DriftMovesTheLineWithEmulatedTime) {
  cfg.drift_per_hour = 36.0; // 1 % per emulated second
  start();
  auto got = spectra(1, 12);
  ASSERT_EQ(11u, got.size());
  double early = centroid(got.front(), GPP_EMUL_CS137_CHANNEL * 1.02);
  double late = centroid(got.back(), GPP_EMUL_CS137_CHANNEL * 1.12);
  // Ten spectra, a second each, apart: about 10 % further out.
  EXPECT_NEAR(1.10, late / early, 0.02);
}

} // namespace
