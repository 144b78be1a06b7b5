// The spectrum pipeline's procedures driven second by second in-process:
// Cs stabilisation against a modelled front end whose lines move with the
// operating point, background stabilisation held back and applied, and the
// assay's life (length, restart, latching, snapshot).
#include "hw/gppcomm.h"
#include "log_capture.h"
#include "main/assay.h"
#include "main/bg_stab.h"
#include "main/cs_stab.h"
#include "main/spect_proc.h"
#include "etc/params.h"
#include "comm/broadcast.h"
#include "comm/r52_assay_events.h"
#include "link/r52_codes.h"
#include "math/inhibit.h"
#include "math/spectrum.h"
#include "../math/synth.h"
#include "main/accspect.h"
#include "store/db.h"
#include "temp_dir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The Cs tests check the stabilised line against this channel to within 0.5 %, about 1.1 channels.
constexpr double CS_CHANNEL = 220.66; // 662 keV at 3 keV per channel
// 1461 / 3; the background and calibration spectra put the K-40 line here.
constexpr double K_CHANNEL = 486.67;  // 1461 keV

// Where a line of nominal channel pos appears at operating point p on a
// detector whose own gain is off by `error`.
double shown_at(double pos, const gain_params_t& p, double error) {
  // The line moves linearly with the detector's error and the digital gain, and with the voltage
  // to the power 8.127 relative to 650 V. For example, at gain 1 an error of 1.04 shows channel
  // 220.66 at 229.49 at 650 V, and lowering the voltage to about 646.9 V (1.04 to the 1/8.127 is
  // 1.00484) brings it back.
  return pos * error * p.gain * std::pow(p.hv / 650.0, 8.127);
}

std::vector<int> line_spectrum(double pos, double area, unsigned seed) {
  // Width is 7.5 % of 220, or 16.5 channels, at channel 220, and grows as pos to the 0.62: at
  // K_CHANNEL the ratio 2.212 gives 1.636, about 27 channels.
  double fwhm = 0.075 * 220.0 * std::pow(pos / 220.0, 0.62);
  // Callers pass seed++, so successive seconds get different seeds.
  return synth_noisy(synth_expected(1024, {{pos, fwhm, area}}, {.flat = 3, .height = 300, .decay = 150}), seed);
}

// The same continuum with no line, for seconds in which no source is present.
std::vector<int> flat_spectrum(unsigned seed) {
  return synth_noisy(synth_expected(1024, {}, {.flat = 3, .height = 300, .decay = 150}), seed);
}

// What the instrument looked like when each Cs-stabilisation event left:
// a client acting on the event must find the run over and the inhibition
// back.
struct cs_event_seen_t {
  // The four bytes at offset 12 of the event frame: 1 after a success and 2 after a time-out in
  // these tests.
  uint32_t result;
  // Sampled while the broadcast is delivered, so they show what a client acting on the event would
  // find.
  int active, mixer, alarm;
};
// Global because the broadcast callback is a plain function; SetUp clears it.
std::vector<cs_event_seen_t> cs_events;

// Frames shorter than 17 bytes are ignored; cmd is read from bytes 4–5 and the result from 12–15,
// with memcpy so that no unaligned read is made. It returns 0 for every frame.
int watch_cs_events(const uint8_t* frame, int len, comm_broadcast_filter_t, int) {
  uint16_t cmd;
  if (len < 17) return 0;
  memcpy(&cmd, frame + 4, sizeof cmd);
  if (cmd != R52_EVT_CS_STAB) return 0;
  cs_event_seen_t e;
  memcpy(&e.result, frame + 12, 4);
  e.active = cs_stab_is_active(&cs_stab);
  inhibit_get(&inhibit, &e.mixer, &e.alarm);
  cs_events.push_back(e);
  return 0;
}

class Pipeline : public ::testing::Test {
protected:
  // The tests query these logs with contains().
  LogCapture logs{{"SPECT"}};
  // Refilled by second() and handed to spect_proc_do as the 1024- and 256-channel spectra of each
  // second.
  std::unique_ptr<spectrum_t> s1024 = std::make_unique<spectrum_t>(), s256 = std::make_unique<spectrum_t>();
  // Bumped for each generated spectrum, so that no two seconds share noise.
  unsigned seed = 1;

  void SetUp() override {
    // Defaults again, so that settings made through set_public do not reach the next test.
    params_change([](params_t* p) {
      params_init(p);
      return 0;
    });
    // The operating point starts from its defaults; point() and shown_at read it back.
    gain_params_t p = GAIN_PARAMS_DEFAULT;
    gppcomm_set_params(&gppcomm, &p);
    inhibit_set(&inhibit, 0, 0);
    // Reinitialised here and in TearDown, so each test starts with the pipeline in its initial
    // state.
    spect_proc_init();
    cs_events.clear();
    broadcast_init(nullptr);
    // Registered before any run starts, so the event of a run is caught.
    broadcast_add(watch_cs_events, 0);
  }
  void TearDown() override {
    // Unregistered first, since cs_events is a global that outlives the fixture.
    broadcast_remove(watch_cs_events);
    spect_proc_init();
  }

  static void set_public(const std::function<void(public_t*)>& fn) {
    params_change([&](params_t* p) {
      fn(&p->public_);
      return 0;
    });
  }
  // Stabilisation changes this point; the tests compare it with a copy taken at the start.
  static gain_params_t point() {
    gain_params_t p;
    gppcomm_get_params(&gppcomm, &p);
    return p;
  }
  // One second with this spectrum.
  void second(const std::vector<int>& counts) {
    // Both buffers are zeroed because the 256-channel one is built with += and must not carry the
    // last second's counts.
    memset(s1024.get(), 0, sizeof *s1024);
    memset(s256.get(), 0, sizeof *s256);
    s1024->nch = 1024;
    s256->nch = 256;
    // 2 % dead time each second; the assay checks multiply 980000 by the seconds counted.
    s1024->live_time = s256->live_time = 980000;
    s1024->clock_time = s256->clock_time = 1000000;
    for (int i = 0; i < 1024; ++i) {
      s1024->spectrum[i] = counts[(size_t)i];
      // Four channels fold into one, so channel 1023 lands in channel 255.
      s256->spectrum[i / 4] += counts[(size_t)i];
      s1024->total_cnt += counts[(size_t)i];
    }
    s256->total_cnt = s1024->total_cnt;
    // Each call is one second of the pipeline's time.
    spect_proc_do(s1024.get(), s256.get());
  }
  // A Cs-137 source seen through the current operating point.
  void cs_second(double error, double area = 20000) {
    // The line goes where the current operating point would show it, so each change stabilisation
    // makes moves the next second's line.
    second(line_spectrum(shown_at(CS_CHANNEL, point(), error), area, seed++));
  }
};

TEST_F(Pipeline, CsStabilisationBringsAFourPercentErrorBackAndRestoresTheUsersInhibition) {
  // The user's inhibition is mixer 1 and alarm 0; the run must keep it and give it back.
  inhibit_set(&inhibit, 1, 0); // the user had muted the rate sound only
  ASSERT_EQ(0, cs_stab_start(&cs_stab));
  int mixer = -1, alarm = -1;
  int seconds = 0;
  // At most 60 seconds, stopping as soon as the run ends.
  for (; seconds < 60 && cs_stab_is_active(&cs_stab); ++seconds) {
    cs_second(1.04);
    if (cs_stab_is_active(&cs_stab)) {
      inhibit_get(&inhibit, &mixer, &alarm);
      EXPECT_EQ(1, mixer);
      // The mixer keeps the user's setting while the alarm is forced on.
      EXPECT_EQ(1, alarm) << "gamma alarms are inhibited while the source is on";
    }
  }
  ASSERT_FALSE(cs_stab_is_active(&cs_stab)) << "no result in 60 s";
  EXPECT_EQ(1, spect_proc_is_stabilized());
  // The new point cancels the 4 % error, so the Cs line falls within 0.5 % of nominal.
  EXPECT_NEAR(CS_CHANNEL, shown_at(CS_CHANNEL, point(), 1.04), 0.005 * CS_CHANNEL);
  inhibit_get(&inhibit, &mixer, &alarm);
  EXPECT_EQ(1, mixer);
  EXPECT_EQ(0, alarm);
  ASSERT_EQ(1u, cs_events.size());
  EXPECT_EQ(1u, cs_events[0].result);
  EXPECT_EQ(0, cs_events[0].active) << "the event leaves after the run has ended";
  EXPECT_EQ(1, cs_events[0].mixer);
  EXPECT_EQ(0, cs_events[0].alarm);
}

TEST_F(Pipeline, CsStabilisationTenPercentOffGoesThroughTheHighVoltage) {
  ASSERT_EQ(0, cs_stab_start(&cs_stab));
  for (int s = 0; s < 60 && cs_stab_is_active(&cs_stab); ++s) cs_second(1.10);
  ASSERT_FALSE(cs_stab_is_active(&cs_stab));
  ASSERT_EQ(1u, cs_events.size());
  EXPECT_EQ(1u, cs_events[0].result);
  // Reaching 1.10 needs the voltage to come down from 650 V.
  EXPECT_LT(point().hv, 650.0f) << "too far for the digital gain alone";
  EXPECT_NEAR(CS_CHANNEL, shown_at(CS_CHANNEL, point(), 1.10), 0.005 * CS_CHANNEL);
}

TEST_F(Pipeline, CsStabilisationTimesOutAtItsLimitAndReturnsToItsStartingPoint) {
  set_public([](public_t* p) { p->cs_calib_timeout = 6; });
  const gain_params_t start = point();
  ASSERT_EQ(0, cs_stab_start(&cs_stab));
  // The first second shows a line 10 % low: the voltage is raised...
  second(line_spectrum(CS_CHANNEL / 1.10, 20000, seed++));
  EXPECT_GT(point().hv, start.hv);
  // ... and then the source is gone.
  for (int s = 2; s <= 5; ++s) {
    second(flat_spectrum(seed++));
    ASSERT_TRUE(cs_stab_is_active(&cs_stab)) << "ended early at " << s << " s";
  }
  // The sixth second reaches the 6 s limit set above.
  second(flat_spectrum(seed++));
  EXPECT_FALSE(cs_stab_is_active(&cs_stab)) << "the limit is reached at 6 s, not passed";
  // The voltage and gain go back exactly to what they were before the start.
  EXPECT_EQ(start.hv, point().hv);
  EXPECT_EQ(start.gain, point().gain);
  EXPECT_EQ(0, spect_proc_is_stabilized());
  int mixer, alarm;
  inhibit_get(&inhibit, &mixer, &alarm);
  EXPECT_EQ(0, mixer);
  EXPECT_EQ(0, alarm);
  EXPECT_TRUE(logs.contains("Cs stabilisation failed"));
  ASSERT_EQ(1u, cs_events.size());
  EXPECT_EQ(2u, cs_events[0].result);
  EXPECT_EQ(0, cs_events[0].active);
  EXPECT_EQ(0, cs_events[0].alarm) << "the inhibition is back before the event leaves";
}

TEST_F(Pipeline, StoppedCsStabilisationReturnsToItsStartingPoint) {
  const gain_params_t start = point();
  // This time the user inhibited only the alarm.
  inhibit_set(&inhibit, 0, 1);
  ASSERT_EQ(0, cs_stab_start(&cs_stab));
  second(line_spectrum(CS_CHANNEL * 1.2, 20000, seed++));
  ASSERT_NE(start.hv, point().hv);
  cs_stab_stop(&cs_stab);
  // A flat second runs after the stop before the point is checked.
  second(flat_spectrum(seed++));
  EXPECT_FALSE(cs_stab_is_active(&cs_stab));
  EXPECT_EQ(start.hv, point().hv);
  int mixer, alarm;
  inhibit_get(&inhibit, &mixer, &alarm);
  EXPECT_EQ(0, mixer);
  EXPECT_EQ(1, alarm);
}

TEST_F(Pipeline, CsStabilisationAndAssayExcludeEachOther) {
  ASSERT_EQ(0, assay_start(&assay)); // no method: 300 s without components
  // -1 both at once and after a second of the assay.
  EXPECT_EQ(-1, cs_stab_start(&cs_stab));
  second(flat_spectrum(seed++));
  EXPECT_EQ(-1, cs_stab_start(&cs_stab));
  EXPECT_FALSE(cs_stab_is_active(&cs_stab));
  assay_stop(&assay);
  // One second so that the stop is taken in the assay step.
  second(flat_spectrum(seed++));
  // A client's accumulated spectrum is refused a moving operating point too.
  auto acc = std::make_unique<spectrum_t>();
  memset(acc.get(), 0, sizeof *acc);
  ASSERT_EQ(0, accspect_bind(&accspect, acc.get(), 0, 3, [](const uint8_t*, int, int) { return 0; }, 0));
  EXPECT_EQ(-1, cs_stab_start(&cs_stab));
  // After these four seconds the bound accumulation is over.
  for (int s = 0; s < 4; ++s) second(flat_spectrum(seed++));
  EXPECT_EQ(0, cs_stab_start(&cs_stab)) << "the accumulation is over";
  accspect_unbind(&accspect, acc.get());
  // The Cs run started just above is still active, and an assay start is refused with -2.
  EXPECT_EQ(-2, assay_start(&assay));
}

TEST_F(Pipeline, BackgroundAccumulationRestartsOnceItReachesItsTimeOut) {
  // 21 seconds count only 20, the first one settling, as with the assay below.
  for (int s = 0; s < 21; ++s) second(flat_spectrum(seed++));
  ASSERT_EQ(20, bg_stab.sec) << "no line: nothing found, accumulating on";
  // A time-out lowered below what has been accumulated still ends it.
  set_public([](public_t* p) { p->stab_timeout = 10; });
  second(flat_spectrum(seed++));
  EXPECT_EQ(0, bg_stab.sec);
}

TEST_F(Pipeline, BackgroundResultWaitsForTheAssayWithoutRerunningGainControl) {
  ASSERT_EQ(0, assay_start(&assay));
  // K-40 shown 3 % high, each second drawn with new noise.
  auto k = [&] { second(line_spectrum(K_CHANNEL * 1.03, 2000, seed++)); };
  for (int s = 0; s < 31; ++s) k(); // one second settles, then 30 accumulate
  ASSERT_EQ(1, bg_stab.pending) << "K-40 three per cent high is a result";
  EXPECT_EQ(1, bg_stab.gain_runs);
  const gain_params_t before = point();
  // 45 more seconds during which the result waits.
  for (int s = 0; s < 45; ++s) k();
  EXPECT_EQ(1, bg_stab.gain_runs) << "a waiting result must not run gain control every second";
  EXPECT_EQ(before.gain, point().gain) << "not applied while the assay runs";
  EXPECT_EQ(0, spect_proc_is_stabilized());
  assay_stop(&assay);
  k(); // the stop is taken in this second's assay step
  k();
  EXPECT_EQ(0, bg_stab.pending);
  // The gain scales the 3 % high line back: 1 / 1.03 is about 0.971.
  EXPECT_NEAR(1.0 / 1.03, point().gain, 0.01);
  EXPECT_EQ(1, spect_proc_is_stabilized());
}

TEST_F(Pipeline, StabilisedStateExpires) {
  set_public([](public_t* p) { p->stab_expire = 5; });
  // Marked by hand; with stab_expire 5 it lasts through four seconds and ends in the fifth.
  spect_proc_mark_stabilized();
  for (int s = 1; s <= 4; ++s) {
    second(flat_spectrum(seed++));
    ASSERT_EQ(1, spect_proc_is_stabilized()) << s;
  }
  second(flat_spectrum(seed++));
  EXPECT_EQ(0, spect_proc_is_stabilized());
}

TEST_F(Pipeline, AssayStopsAtItsLengthAfterEvaluatingEveryThirtySeconds) {
  ASSERT_EQ(0, assay_start(&assay));
  std::vector<int> flat = flat_spectrum(3);
  // 20 seconds past the length show that the assay stops and stays stopped.
  for (int s = 0; s < ASSAY_DEFAULT_SECONDS + 20; ++s) second(flat);
  EXPECT_FALSE(assay_is_active(&assay));
  EXPECT_EQ(ASSAY_DEFAULT_SECONDS, assay.sec);
  EXPECT_EQ(ASSAY_DEFAULT_SECONDS / ASSAY_EVAL_PERIOD, assay.evaluations);
  // Live time accumulates only for the seconds the assay counted.
  EXPECT_EQ(ASSAY_DEFAULT_SECONDS * 980000LL, assay.acc[0].live_time);
}

TEST_F(Pipeline, AssayStartWhileRunningAndStopThenStartWithinASecondRestart) {
  std::vector<int> flat = flat_spectrum(3);
  ASSERT_EQ(0, assay_start(&assay));
  for (int s = 0; s < 10; ++s) second(flat);
  ASSERT_EQ(10, assay.sec);
  // A second start while running resets the count on the next second.
  ASSERT_EQ(0, assay_start(&assay));
  second(flat);
  EXPECT_EQ(1, assay.sec) << "a start while running begins a new assay";
  for (int s = 0; s < 5; ++s) second(flat);
  assay_stop(&assay);
  // Stop and start within the same second, with no second between them.
  ASSERT_EQ(0, assay_start(&assay));
  second(flat);
  EXPECT_TRUE(assay_is_active(&assay));
  EXPECT_EQ(1, assay.sec) << "the start after the stop is kept, and begins afresh";
}

TEST_F(Pipeline, StoredAssayIsTheLastEvaluationWhole) {
  ASSERT_EQ(0, assay_start(&assay));
  std::vector<int> flat = flat_spectrum(3);
  for (int s = 0; s < 29; ++s) second(flat);
  // 1 is the refusal, here because nothing has been evaluated after 29 seconds.
  EXPECT_EQ(1, assay_store(&assay)) << "nothing evaluated yet";
  for (int s = 0; s < 11; ++s) second(flat); // evaluated at 30, now at 40
  auto r = std::make_unique<db_assay_record_t>();
  {
    // The snapshot is read under its lock, as with the calibration test below.
    std::lock_guard<std::mutex> lock(assay.snap_lock);
    ASSERT_EQ(1, assay.snap.valid);
    assay_make_record(&assay.snap, r.get());
  }
  // 30 seconds, not 40: the record is the snapshot of the evaluation, not the running sum.
  EXPECT_EQ(30 * 980000LL, r->spect.live_time);
  EXPECT_EQ(30 * 980000LL, r->spect256.live_time);
  // The same flat spectrum is added each second, so channel 100 holds thirty times its count.
  EXPECT_EQ((long long)flat[100] * 30, r->spect.spectrum[100]);
  EXPECT_EQ(ASSAY_DEFAULT_SECONDS, r->assay_time);
  // No store runs here: the record is refused, and the answer says so.
  EXPECT_EQ(1, assay_store(&assay));
}

// The store with calibration method 1: ranks 1 and 3 enabled, 2 not; the
// first with a correction factor never entered (0).
class AssayCalibration : public Pipeline {
protected:
  TempDir dir;
  void SetUp() override {
    Pipeline::SetUp();
    std::filesystem::create_directories(dir.file("ids"));
    // Each test gets a fresh store in its own temporary directory.
    ASSERT_EQ(0, db_init(&db, dir.file("data.dbf").c_str(), (dir.path() + "/ids/").c_str(), DB_FLAG_CHECK));
    ASSERT_EQ(0, db_open(&db));
    auto m = std::make_unique<db_calib_method_record_t>();
    memset(m.get(), 0, sizeof *m);
    strcpy(m->update_method, "Not defined 1");
    // All seven rows are method "Soil", rank equal to their index, 120 s, factor 2, detection
    // limit 10 × rank, so rank 3 has 30.
    for (int r = 0; r < 7; ++r) {
      db_cal_method_t& row = m->method[r];
      strcpy(row.method_name, "Soil");
      row.rank = r;
      row.meas_time = 120;
      row.correction_factor = 2.0f;
      row.det_limit = 10.0f * r;
    }
    // Rank 1, K-40, with factor 0: its activities come out as 500 / 1 and 30 − 4.
    db_cal_method_t& k = m->method[1];
    strcpy(k.component, "K-40");
    strcpy(k.unit, "Bq/kg");
    k.enabled = 1;
    k.value[0] = 500;
    k.value[2] = 30;
    k.correction_factor = 0;
    // The region is in keV and becomes channels 460–510 at 3 keV per channel.
    k.roi_low[0] = 1380;
    k.roi_high[0] = 1530;
    k.roi_low[1] = 300; // no upper bound: no region
    // Rank 3 with factor 2 gives 20 / 2 = 10 and 400 / 2 − 4 = 196.
    db_cal_method_t& th = m->method[3];
    strcpy(th.component, "Th-232");
    th.enabled = 1;
    th.value[0] = 20;
    th.value[2] = 400;
    // Only value[2] of the background row is set, so 4 comes off the second activity and 0 off the
    // first.
    m->method[0].value[2] = 4; // the background row's own activity
    ASSERT_EQ(0, db_write_calib_method(&db, m.get()));
    // Spectra for ranks 0, 1 and 3 only; rank 2 stays without one.
    for (int rank : {0, 1, 3}) put_spectrum("Soil", rank, 3600);
    flush();
  }
  void TearDown() override {
    db_shut(&db);
    Pipeline::TearDown();
  }
  // Live time is written as seconds × 1000000; the loader gives 3600 s as 3600000 ms.
  void put_spectrum(const char* method, int rank, int seconds) {
    auto r = std::make_unique<db_calib_spect_record_t>();
    memset(r.get(), 0, sizeof *r);
    strcpy(r->method_name, method);
    r->rank = rank;
    r->spect.nch = 1024;
    r->spect.live_time = r->spect.clock_time = seconds * 1000000LL;
    // Larger ranks get larger areas, 50000 per rank step, each rank with its own seed.
    std::vector<int> c = line_spectrum(K_CHANNEL, 50000.0 * (rank + 1), 100 + (unsigned)rank);
    memcpy(r->spect.spectrum, c.data(), sizeof r->spect.spectrum);
    ASSERT_EQ(0, db_write_calib_spect(&db, r.get()));
  }
  // Retries a trivial query up to 500 times 10 ms apart until the store returns 0, before the test
  // reads what was written.
  void flush() {
    int rc = -1;
    for (int i = 0; i < 500 && rc != 0; ++i) {
      rc = db_exec_sql(&db, "SELECT 1");
      if (rc) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, rc);
  }
};

TEST_F(AssayCalibration, EnabledRanksBecomeComponentsInOrderAndAZeroFactorIsNotDividedBy) {
  auto c = std::make_unique<assay_calib_t>();
  ASSERT_EQ(0, assay_load_calib(c.get(), 1));
  const sample_t& s = c->sample;
  // The 120 s of the method's rows.
  EXPECT_EQ(120, c->tot_sec);
  EXPECT_STREQ("Soil", s.method);
  // Two enabled ranks, 1 and 3, with no gap left for the disabled rank 2.
  ASSERT_EQ(2, s.component_count);
  ASSERT_EQ(2, c->etalons.num);
  EXPECT_STREQ("K-40", s.component_name[1]);
  EXPECT_STREQ("Bq/kg", s.unit[1]);
  EXPECT_STREQ("Th-232", s.component_name[2]) << "rank 3 is the second component";
  EXPECT_EQ(30.0f, s.det_limit_value[2]) << "its detection limit goes with it";
  // value / factor - the background row's value; a factor of 0 counts as 1.
  EXPECT_EQ(500.0f, c->etalons.etalons[0].activity[0]);
  EXPECT_EQ(30.0f - 4.0f, c->etalons.etalons[0].activity[1]);
  EXPECT_EQ(20.0f / 2.0f, c->etalons.etalons[1].activity[0]);
  EXPECT_EQ(400.0f / 2.0f - 4.0f, c->etalons.etalons[1].activity[1]);
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isfinite(c->etalons.etalons[k].activity[j]));
  EXPECT_EQ(3600000, c->etalons.etalons[1].calib_live_time) << "ms";
  EXPECT_EQ(3600000, c->etalons.etalons[1].bg_live_time);
  ASSERT_EQ(1, c->etalons.etalons[0].rois.num);
  EXPECT_EQ(460, c->etalons.etalons[0].rois.rois[0].from);
  EXPECT_EQ(510, c->etalons.etalons[0].rois.rois[0].to);
  // No common background stored: an empty one of 1 ms.
  EXPECT_EQ(1, c->bg.live_time);
}

TEST_F(AssayCalibration, AComponentWithoutItsSpectrumIsRefused) {
  auto m = std::make_unique<db_calib_method_record_t>();
  ASSERT_EQ(0, db_read_calib_method2(&db, 1, m.get()));
  m->method[2].enabled = 1; // rank 2 has no spectrum: its live time would divide
  strcpy(m->update_method, "Soil");
  ASSERT_EQ(0, db_write_calib_method(&db, m.get()));
  flush();
  auto c = std::make_unique<assay_calib_t>();
  // Enabling rank 2, which has no stored spectrum, makes the whole load fail.
  EXPECT_EQ(-1, assay_load_calib(c.get(), 1));
  set_public([](public_t* p) { p->active_meas_method = 1; });
  // A start with method 1 loads the same calibration and is refused the same way.
  EXPECT_EQ(-1, assay_start(&assay));
  EXPECT_FALSE(assay_is_active(&assay));
}

TEST_F(AssayCalibration, TheStartCommandReadsTheCalibrationAndTheSecondsNeedNoStore) {
  set_public([](public_t* p) { p->active_meas_method = 1; });
  ASSERT_EQ(0, assay_start(&assay));
  db_shut(&db); // from here on nothing can be read
  // Thirty seconds give exactly one evaluation.
  for (int s = 0; s < 30; ++s) second(line_spectrum(K_CHANNEL, 3000, seed++));
  ASSERT_EQ(1, assay.evaluations);
  std::lock_guard<std::mutex> lock(assay.snap_lock);
  EXPECT_EQ(2, assay.snap.sample.component_count);
  EXPECT_GT(assay.snap.sample.activity[0], 0.0f) << "evaluated against the calibration read at the start";
}

TEST_F(AssayCalibration, StoreWritesTheLastEvaluationWholeAndASecondStoreReplacesIt) {
  set_public([](public_t* p) { p->active_meas_method = 1; });
  ASSERT_EQ(0, assay_start(&assay));
  // Ten seconds past the evaluation at 30.
  for (int s = 0; s < 40; ++s) second(line_spectrum(K_CHANNEL, 3000, seed++)); // evaluated at 30
  ASSERT_EQ(0, assay_store(&assay));
  for (int s = 0; s < 5; ++s) second(line_spectrum(K_CHANNEL, 3000, seed++));
  ASSERT_EQ(0, assay_store(&assay)) << "the same assay again";
  flush();
  auto usage = std::make_unique<db_memory_usage_t>();
  ASSERT_EQ(0, db_memory_usage(&db, usage.get()));
  // One assay record, not two.
  EXPECT_EQ(1, usage->assay) << "the second store replaced the first";
  auto r = std::make_unique<db_assay_record_t>();
  ASSERT_EQ(0, db_read_assay(&db, 1, r.get()));
  // The spectra of the evaluation at 30 s, not of the seconds since.
  EXPECT_EQ(30 * 980000LL, r->spect.live_time);
  EXPECT_EQ(30 * 980000LL, r->spect256.live_time);
  EXPECT_EQ(2, r->result.count);
  EXPECT_STREQ("K-40", r->result.results[0].name);
  // The assay time is the method's 120 s, not the default length.
  EXPECT_EQ(120, r->assay_time);
}

TEST(AssayResults, ComponentsReadNamesFromTheirRankAndLimitsWhenBelowDetection) {
  auto s = std::make_unique<sample_t>();
  memset(s.get(), 0, sizeof *s);
  s->component_count = 2;
  strcpy(s->method, "Soil");
  strcpy(s->component_name[1], "K-40");
  strcpy(s->unit[1], "Bq/kg");
  strcpy(s->component_name[2], "Ra-226");
  // Result i is built from entry i of the activities and entry i + 1 of the names, units and
  // detection limits.
  s->activity[0] = 412.5f;
  s->act_sd[0] = 20.0f;
  s->activity[1] = 1.5f;
  // Below detection, the result carries the 8.0 detection limit of component_name[2] in place of
  // the 1.5 measured.
  s->below_det[1] = 1;
  s->det_limit_value[2] = 8.0f;
  s->part_above_limit[0] = 1;
  R52_assay_results r;
  // The last two arguments become the dose and dose rate of the record.
  R52_fill_assay_results(s.get(), 3.0f, 4.0f, &r);
  EXPECT_EQ(2, r.count);
  EXPECT_STREQ("Soil", r.method);
  EXPECT_STREQ("K-40", r.results[0].name);
  EXPECT_STREQ("Bq/kg", r.results[0].unit);
  EXPECT_EQ(412.5f, r.results[0].value);
  // part_above_limit set gives an alarm_limit of 1.
  EXPECT_EQ(1.0f, r.results[0].alarm_limit);
  EXPECT_STREQ("Ra-226", r.results[1].name);
  EXPECT_EQ(8.0f, r.results[1].value);
  EXPECT_EQ(1.0f, r.results[1].det_limit);
  EXPECT_EQ(3.0f, r.dose);
  EXPECT_EQ(4.0f, r.dr);
}

} // namespace
