// The measurement callbacks: read-outs into the spectra, the totals record
// and their events, the background and the dose.
#include "packed_value.h"
#include "comm/broadcast.h"
#include "link/r52_codes.h"
#include "link/r52_wire.h"
#include "main/cb_meas.h"
#include "etc/params.h"
#include "math/bg.h"
#include "math/dose.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Each frame the broadcast hands to record, in send order; SetUp clears it so every test sees only
// the frames its own calls produced.
std::vector<std::vector<uint8_t>> frames;

// Broadcast sink that copies the frame's bytes and ignores the filter and the last argument;
// returning 0 lets the broadcast go on.
int record(const uint8_t* frame, int len, comm_broadcast_filter_t, int) {
  frames.emplace_back(frame, frame + len);
  return 0;
}

// Checks that the frame is exactly header, payload and one more byte long, then copies the payload
// that starts right after the header.
template <typename T> T payload(const std::vector<uint8_t>& f) {
  T v;
  EXPECT_EQ(sizeof(T) + RLK_HEADER_SIZE + 1, f.size());
  memcpy(&v, f.data() + RLK_HEADER_SIZE, sizeof v);
  return v;
}
// The frame's code is the little-endian 16-bit value in bytes 4 and 5.
uint16_t code(const std::vector<uint8_t>& f) { return (uint16_t)(f[4] | f[5] << 8); }

class Callbacks : public ::testing::Test {
protected:
  // Parameters, dose and background start from scratch each test, and record is the broadcast's
  // only sink.
  void SetUp() override {
    params_init(&params);
    dose_init();
    bg_init(&bg);
    broadcast_init(nullptr);
    broadcast_add(record, 0);
    frames.clear();
  }
  // Removing the sink keeps later tests from filling frames through a stale registration.
  void TearDown() override { broadcast_remove(record); }
};

TEST_F(Callbacks, SimulatorSpectrumBecomesBothSpectraWithItsDoseRate) {
  params.public_.nai_dr_calib = 2.0f;
  params_publish();
  std::vector<int> data(1024);
  for (int i = 0; i < 1024; ++i) data[i] = i;
  // Channel i holds i, so the total passed is 0+1+…+1023 = 523776; the live time is half the clock
  // time.
  cb_sim_spect_event(500000, 1000000, data.data(), 523776, 7, 0);
  ASSERT_EQ(2u, frames.size());
  auto a = std::make_unique<R52_spectrum_event>(payload<R52_spectrum_event>(frames[0]));
  auto b = std::make_unique<R52_spectrum_event>(payload<R52_spectrum_event>(frames[1]));
  EXPECT_EQ(R52_EVT_SPECTRUM, code(frames[0]));
  EXPECT_EQ(1024u, val(a->spectrum.nch));
  EXPECT_EQ(256u, val(b->spectrum.nch));
  uint32_t sa[1024], sb[1024];
  memcpy(sa, &a->spectrum.spectrum, sizeof sa);
  memcpy(sb, &b->spectrum.spectrum, sizeof sb);
  // Each of the 256 channels sums four neighbours, 4k..4k+3, which gives 16k+6; for k = 1 that is
  // 4+5+6+7 = 22.
  for (int k = 0; k < 256; ++k) ASSERT_EQ((uint32_t)(16 * k + 6), sb[k]) << k;
  EXPECT_EQ(1023u, sa[1023]);
  EXPECT_EQ(7, val(a->spectrum.seq_number));
  EXPECT_EQ(500000u, val(b->spectrum.live_time));
  // The calibration 2.0 times the summed spectrum, over 0.5, the live time 500000 out of a
  // million; the dose module keeps that same rate.
  float rate = 2.0f * dose_summ_spect(data.data()) / 0.5f;
  EXPECT_FLOAT_EQ(rate, val(a->spectrum.dose_rate));
  EXPECT_FLOAT_EQ(rate, val(b->spectrum.dose_rate));
  EXPECT_FLOAT_EQ(rate, dose_get_dose_rate(DOSE_UNITS_GY));
}

TEST_F(Callbacks, FrontEndSecondFillsTheTotalsInTheChosenUnitAndFeedsTheBackground) {
  params.public_.dr_units = DOSE_UNITS_SV;
  params.public_.bg_acquire = 5;
  params_publish();
  dose_calc(360.0f, 1.0f, 1.0f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f); // 360 per hour, 0.1 dose
  // A 50 ms read-out may only feed the rate sound, so no frame is expected.
  gpp_counter_t fast = {GPP_COUNTER_50MS, 40, 1, 0, 0, 0, 0};
  cb_gpp_counter_event(&fast, 0);
  EXPECT_TRUE(frames.empty()) << "the 50 ms counter sends nothing";
  gpp_counter_t second = {GPP_COUNTER_1S, 812, 3, 1, 0, 0, 0};
  cb_gpp_counter_event(&second, 0);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(R52_EVT_TOTAL, code(frames[0]));
  R52_total_data t = payload<R52_total_data>(frames[0]);
  EXPECT_EQ(812u, val(t.gamma_total));
  EXPECT_EQ(DOSE_UNITS_SV, val(t.flags));
  // With dr_units set to Sv, both the rate and the accumulated dose come out as the Gy values
  // times 1.142.
  EXPECT_FLOAT_EQ(360.0f * 1.142f, val(t.dose_rate));
  EXPECT_FLOAT_EQ(0.1f * 1.142f, val(t.acc_dose));
  EXPECT_EQ(0u, val(t.neut_ok));
  // One second of a five-second acquisition is 20 percent, and the average so far is that second's
  // 812.
  EXPECT_FLOAT_EQ(20.0f, bg_gamma_get_perc(&bg));
  EXPECT_FLOAT_EQ(812.0f, bg_gamma_get_avg(&bg));
}

TEST_F(Callbacks, SimulatorSecondCarriesNeutronsAndTheCurrentDoseRate) {
  dose_calc(90.0f, 1.0f, 1.0f, 1.0f, DOSE_NO_GM, 1.0f, 0.0f, 0.6f);
  // The simulator's second gives its gamma and neutron counts directly; the dose rate is the one
  // dose_calc left behind.
  cb_sim_total_event(333, 4, 0);
  ASSERT_EQ(1u, frames.size());
  R52_total_data t = payload<R52_total_data>(frames[0]);
  EXPECT_EQ(333u, val(t.gamma_total));
  EXPECT_EQ(4u, val(t.neut_ok));
  EXPECT_FLOAT_EQ(90.0f, val(t.dose_rate));
}

TEST_F(Callbacks, FrontEndSpectrumKeepsItsOwnSquareSpectrum) {
  static gpp_spect_t sp;
  // The static buffer outlives each run, so it is zeroed here before only a few fields are set.
  memset(&sp, 0, sizeof sp);
  sp.seq_number = 3;
  sp.clock_time = sp.live_time = 1000000;
  sp.spect_lin[100] = 5;
  // Linear channel 100 falls in square channel 25, but the expectations rest only on the front
  // end's own square spectrum, which is sent as it came.
  sp.spect_sqr[25] = 5;
  sp.total = 5;
  cb_gpp_spect_event(&sp, 0);
  ASSERT_EQ(2u, frames.size());
  auto b = std::make_unique<R52_spectrum_event>(payload<R52_spectrum_event>(frames[1]));
  uint32_t sb[1024];
  memcpy(sb, &b->spectrum.spectrum, sizeof sb);
  EXPECT_EQ(5u, sb[25]);
  EXPECT_EQ(5, val(b->spectrum.total_cnt));
  EXPECT_EQ(3, val(b->spectrum.seq_number));
}

// Per-second background over 20 gives counts per 50 ms, and the spread adds the multiplier times
// the square root of that; at zero background the threshold is 0.
TEST(RateSound, ThresholdIsTheBackgroundPerFiftyMillisecondsPlusItsSpread) {
  EXPECT_EQ(130, cb_rate_sound_threshold(2000.0f, 3)); // 100 + 3 x 10
  EXPECT_EQ(100, cb_rate_sound_threshold(2000.0f, 0));
  EXPECT_EQ(2, cb_rate_sound_threshold(20.0f, 1));      // 1 + 1
  EXPECT_EQ(0, cb_rate_sound_threshold(0.0f, 3));
}

} // namespace
