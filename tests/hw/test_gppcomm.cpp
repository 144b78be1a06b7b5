// The acquisition task, unchanged, against the front-end emulator.
#include "front_end_fixture.h"

#include "log/log.h"
#include "hw/gppcomm.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace {

// One row per spectrum callback. sum_lin adds the linear channels, sqr_ok records whether every
// compressed channel equals the sum of its four linear channels, and gain_word_at_callback is the
// emulator's gain word at the moment of the callback.
struct SpectRecord {
  int seq, clock, live, total;
  int64_t sum_lin;
  bool sqr_ok;
  uint16_t gain_word_at_callback;
};

// What the callbacks saw.
struct Seen {
  // Guards every field below, because the callbacks run on the acquisition task's thread while the
  // test thread reads the same fields.
  std::mutex m;
  int counter50 = 0, counter1s = 0;
  int64_t counts1s = 0;
  std::vector<SpectRecord> spectra;
  // An optional per-spectrum hook that lets a test act from inside the callback.
  std::function<void(const gpp_spect_t*)> on_spectrum;

  int spectra_n() {
    std::lock_guard<std::mutex> g(m);
    return (int)spectra.size();
  }
};
// The callbacks are plain function pointers with no user argument, so they reach the fixture's
// Seen through this global. It is set in SetUp and cleared in TearDown.
Seen* seen = nullptr;

// Every counter record must have neut_all, neut_ok and gm summing to zero. gamma_ok is added up
// from the 1 s records only.
void on_counter(gpp_counter_t* c, int) {
  std::lock_guard<std::mutex> g(seen->m);
  EXPECT_EQ(0, c->neut_all + c->neut_ok + c->gm);
  if (c->type == GPP_COUNTER_50MS) seen->counter50++;
  if (c->type == GPP_COUNTER_1S) seen->counter1s++, seen->counts1s += c->gamma_ok;
}

void on_spect(gpp_spect_t* s, int) {
  // The emulator is snapshotted first, so the gain word recorded is the one in force while this
  // spectrum is delivered.
  gpp_emul_state_t st;
  gpp_emul_snapshot(&st);
  SpectRecord r{s->seq_number, s->clock_time, s->live_time, s->total, 0, true, st.gain_word};
  for (int v : s->spect_lin) r.sum_lin += v;
  // Compressed channel k must equal linear channels 4k to 4k+3.
  for (int k = 0; k < GPP_SQR_CHANNELS; ++k)
    r.sqr_ok = r.sqr_ok && s->spect_sqr[k] == s->spect_lin[4 * k] + s->spect_lin[4 * k + 1] +
                                                   s->spect_lin[4 * k + 2] + s->spect_lin[4 * k + 3];
  // The hook is copied under the lock and called after it is released, so seen->m is not held
  // while the hook calls into the acquisition task or the emulator.
  std::function<void(const gpp_spect_t*)> hook;
  {
    std::lock_guard<std::mutex> g(seen->m);
    seen->spectra.push_back(r);
    hook = seen->on_spectrum;
  }
  if (hook) hook(s);
}

class Acquisition : public FrontEndTest {
public:
  Seen s;
  bool started = false;
  void SetUp() override {
    FrontEndTest::SetUp();
    seen = &s;
  }
  // The task is stopped before seen is cleared, because the callbacks dereference seen.
  void TearDown() override {
    stop();
    seen = nullptr;
    FrontEndTest::TearDown();
  }
  // Passing false skips the emulator, so the task opens the real bus back end.
  void start(bool emulator = true) {
    if (emulator) {
      ASSERT_EQ(0, gpp_emul_start(&cfg));
    }
    ASSERT_EQ(0, gppcomm_init(&gppcomm, 4, 0, "FPGA_INT_INIT_B", "FPGA_INT_DONE", "FPGA_INT_PROG_B", "FPGA_INT_IRQ",
                              on_counter, on_spect, 0));
    started = true;
  }
  // The started flag keeps gppcomm_shut from running twice when a test has already stopped the
  // task before TearDown.
  void stop() {
    if (started) gppcomm_shut(&gppcomm);
    started = false;
  }
  // Polls the spectrum count until it reaches n or the timeout, 5 s by default, runs out.
  bool wait_spectra(int n, double seconds = 5) { return wait_for([&] { return s.spectra_n() >= n; }, seconds); }
  bool wait_log(const char* text) { return wait_for([&] { return LogCapture::contains(text); }); }
};

// Spectra are numbered from 0 and each spans 1,000,000 us of clock. The expected counts sum
// stored_rate × live seconds over all spectra, and a 5-sigma Poisson band allows for random
// scatter.
TEST_F(Acquisition, MeasuresCountersAndSpectraFromTheStoredSpectrum) {
  start();
  ASSERT_TRUE(wait_spectra(6));
  stop();
  EXPECT_TRUE(LogCapture::contains("Spectrometer setup Ok. HV:650.0V, Gain:1.0000, ChRed:32768/(2^16) LUT:0\n"));
  EXPECT_TRUE(LogCapture::contains("GPPCOMM FPGA setup Ok.\n"));
  EXPECT_TRUE(LogCapture::contains("GPPCOMM handling thread closed.\n"));

  std::lock_guard<std::mutex> g(s.m);
  int n = (int)s.spectra.size();
  double expected = 0;
  for (int i = 0; i < n; ++i) {
    const SpectRecord& r = s.spectra[i];
    EXPECT_EQ(i, r.seq);
    EXPECT_EQ(1000000, r.clock);
    EXPECT_LE(r.live, r.clock);
    EXPECT_EQ(r.sum_lin, r.total);
    EXPECT_TRUE(r.sqr_ok);
    expected += stored_rate() * r.live / 1e6;
  }
  int64_t measured = 0;
  for (const SpectRecord& r : s.spectra) measured += r.sum_lin;
  EXPECT_NEAR((double)measured, expected, 5 * std::sqrt(expected));
  // 20 fast counter periods a second, one slow one.
  EXPECT_GE(s.counter1s, n - 1);
  // About 20 fast periods per slow one, with 25 % plus 20 of slack for the start and the stop.
  EXPECT_NEAR(20.0 * s.counter1s, (double)s.counter50, 0.25 * 20 * s.counter1s + 20);
  // The counters lose what arrives while the detector is busy, like the
  // spectrum's live time.
  double counted = stored_rate() / (1 + stored_rate() * cfg.dead_time_us * 1e-6) * s.counter1s;
  EXPECT_NEAR((double)s.counts1s, counted, 5 * std::sqrt(counted));

  gpp_emul_state_t st;
  gpp_emul_snapshot(&st);
  EXPECT_EQ(0, st.protocol_errors);
  // 650 V at 0.25 V per step is 2600 steps.
  EXPECT_EQ(2600, st.hv_dac); // no params file: 650 V
  // A gain of 1.0 gives truncate(1.0 × 32767) = 32767.
  EXPECT_EQ(32767, st.gain_word);
  EXPECT_EQ(80, st.coeff_count);
  EXPECT_EQ(-40, st.coeffs[0]);
  EXPECT_EQ(39, st.coeffs[79]);
  EXPECT_EQ(32768, st.spect_setup[0]);
  // The task's ch_red_n of 16 goes to the device with 16 taken off, so the device sees 0.
  EXPECT_EQ(0, st.spect_setup[1]); // ch_red_n 16, sent less 16
  EXPECT_EQ(4096, st.spect_setup[2]);
  // At 40 ticks per microsecond, 2,000,000 ticks are 50 ms and 40,000,000 ticks are 1 s: the fast
  // and slow counter periods.
  EXPECT_EQ(2000000u, st.cnt_period[0]);
  EXPECT_EQ(40000000u, st.cnt_period[1]);
  EXPECT_TRUE(st.lut_tree_consistent);
  EXPECT_EQ(65536u, st.lut_leaves[1234]); // the default table
  EXPECT_FALSE(st.cnt_running[0] || st.cnt_running[1]); // stopped at shutdown
}

// The params file lists hv_exp, hv, gain and fwhm in that order. 700 V / 0.25 gives 2800 steps,
// and truncate(1.25 × 32767 = 40958.75) gives 40958.
TEST_F(Acquisition, OperatingPointFromItsFileAndAFullLookupTable) {
  write_file(path(GPP_PARAMS_FILE), "7.5\n700.0\n1.25\n7.0\n");
  std::string lut;
  for (int i = 0; i < 2048; ++i) lut += std::to_string(1000 + i) + "\n";
  write_file(path(GPP_LUT_FILE), lut);
  start();
  ASSERT_TRUE(wait_spectra(1));
  gain_params_t p;
  gppcomm_get_params(&gppcomm, &p);
  EXPECT_FLOAT_EQ(7.5f, p.hv_exp);
  EXPECT_FLOAT_EQ(7.0f, p.fwhm_cs137);
  gpp_emul_state_t st;
  gpp_emul_snapshot(&st);
  EXPECT_EQ(2800, st.hv_dac);
  EXPECT_EQ(40958, st.gain_word);
  EXPECT_TRUE(st.lut_tree_consistent);
  EXPECT_EQ(1000u + 2047, st.lut_leaves[2047]);
  EXPECT_TRUE(LogCapture::contains("HV:700.0V, Gain:1.2500, ChRed:32768/(2^16) LUT:2048\n"));
}

// A 100-entry table is not loaded: the default leaves of 65536 stay in place. Set-up still
// succeeds, and the log reports the 100 entries read.
TEST_F(Acquisition, ShortLookupTableIsIgnoredAndSetUpSucceeds) {
  write_file(path(GPP_LUT_FILE), numbers(100, 5));
  start();
  ASSERT_TRUE(wait_spectra(1));
  EXPECT_EQ(1, gppcomm_is_ok(&gppcomm));
  EXPECT_TRUE(LogCapture::contains("LUT:100\n"));
  gpp_emul_state_t st;
  gpp_emul_snapshot(&st);
  EXPECT_EQ(65536u, st.lut_leaves[0]);
}

TEST_F(Acquisition, NewOperatingPointTakesEffectAfterTheNextSpectrumAndIsSavedElsewhere) {
  // The struct fields run hv, gain, fwhm, hv_exp, which is not the file's order; the file check at
  // the end shows the mapping.
  gain_params_t next = {700.0f, 1.2f, 7.5f, 8.127f};
  s.on_spectrum = [&](const gpp_spect_t* sp) {
    // The hook changes the operating point while spectrum 1 is being delivered. The gain word must
    // still be unchanged when it returns.
    if (sp->seq_number == 1) {
      gppcomm_set_params(&gppcomm, &next);
      gpp_emul_state_t st;
      gpp_emul_snapshot(&st);
      EXPECT_EQ(32767, st.gain_word) << "applied at once, during the spectrum";
    }
  };
  start();
  ASSERT_TRUE(wait_spectra(4));
  stop();
  std::lock_guard<std::mutex> g(s.m);
  EXPECT_EQ(32767, s.spectra[1].gain_word_at_callback);
  // truncate(1.2 × 32767 = 39320.4) = 39320, in force by spectrum 2.
  EXPECT_EQ(39320, s.spectra[2].gain_word_at_callback); // truncate(1.2 x 32767)
  gpp_emul_state_t st;
  gpp_emul_snapshot(&st);
  EXPECT_EQ(2800, st.hv_dac);
  // The file is written with six decimals in hv_exp, hv, gain, fwhm order, and no .tmp file may be
  // left beside it.
  EXPECT_EQ("8.127000\n700.000000\n1.200000\n7.500000\n", read_file(path(GPP_PARAMS_FILE)));
  EXPECT_FALSE(std::filesystem::exists(path(GPP_PARAMS_FILE) + ".tmp"));
}

TEST_F(Acquisition, ParamsFileThatCannotBeWrittenIsReported) {
  // With a directory in place of the file, the save fails; it must be counted once, logged as an
  // error, and leave the measurement running.
  std::filesystem::create_directories(path(GPP_PARAMS_FILE)); // a directory where the file should be
  start();
  ASSERT_TRUE(wait_spectra(1));
  int errors = log_num_errors();
  gain_params_t p = {650.0f, 1.0f, 8.0f, 8.127f};
  gppcomm_set_params(&gppcomm, &p);
  EXPECT_TRUE(wait_for([&] { return gppcomm.save_failures.load() == 1; }));
  EXPECT_TRUE(LogCapture::contains("GPPCOMM cannot save params"));
  EXPECT_GT(log_num_errors(), errors);
  EXPECT_TRUE(wait_spectra(3)) << "the measurement goes on";
}

// Each row: what is wrong at start, the line that says so, and whether the
// thread stays in its wait loop (it then ends only at shutdown).
struct StartFault {
  // The name labels both the printed parameter and the generated test name. arrange breaks the
  // set-up before start, and message is the log line expected for that fault.
  const char* name;
  std::function<void(Acquisition*)> arrange;
  const char* message;
};

// gtest picks up this PrintTo for the parameter, so a failure shows the row's name rather than the
// struct's raw bytes.
void PrintTo(const StartFault& f, std::ostream* os) { *os << f.name; }

class AcquisitionStartFault : public Acquisition, public ::testing::WithParamInterface<StartFault> {};

// After the fault the task must report not OK, deliver no spectrum within 100 ms, and still shut
// down in under half a second.
TEST_P(AcquisitionStartFault, ReportsNotOkAndStopsCleanly) {
  GetParam().arrange(this);
  start();
  ASSERT_TRUE(wait_log(GetParam().message)) << LogCapture::all();
  EXPECT_EQ(0, gppcomm_is_ok(&gppcomm));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, s.spectra_n());
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
  EXPECT_TRUE(LogCapture::contains("GPPCOMM handling thread closed.\n"));
}

// The coefficient rows use 79 and 81 entries, one either side of the 80 the task loads, and then
// 80 entries with a non-numeric one in 41st place.
INSTANTIATE_TEST_SUITE_P(
    Faults, AcquisitionStartFault,
    ::testing::Values(
        StartFault{"MissingBitstream", [](Acquisition* t) { std::filesystem::remove(t->path(GPP_BITSTREAM_FILE)); },
                   "GPPCOMM FPGA configuration error!\n"},
        StartFault{"OtherDevice", [](Acquisition* t) { t->write_bitstream("6slx45csg324"); },
                   "FPGA device id error (6slx45csg324 vs 6slx75lcsg484)!\n"},
        StartFault{"TruncatedHeader",
                   [](Acquisition* t) { write_file(t->path(GPP_BITSTREAM_FILE), std::string("\x00\x09\x0f\xf0", 4)); },
                   "FPGA .bit file header error!\n"},
        StartFault{"InitLowDuringSend", [](Acquisition* t) { t->cfg.faults.crc_error = 1; },
                   "FPGA configuration failed, INIT low during bitstream send!\n"},
        StartFault{"DoneNeverHigh", [](Acquisition* t) { t->cfg.faults.done_never = 1; },
                   "FPGA configuration failed, DONE not high!\n"},
        StartFault{"WrongSignature", [](Acquisition* t) { t->cfg.signature = 0xDABA0604; },
                   "Incorrect FPGA signature!\n"},
        StartFault{"CoefficientsShort", [](Acquisition* t) { write_file(t->path(GPP_COEFFS_FILE), numbers(79, 1)); },
                   "GPPCOMM wrong filter long coeffs file!\n"},
        StartFault{"CoefficientsLong", [](Acquisition* t) { write_file(t->path(GPP_COEFFS_FILE), numbers(81, 1)); },
                   "GPPCOMM wrong filter long coeffs file!\n"},
        StartFault{"CoefficientNotANumber",
                   [](Acquisition* t) { write_file(t->path(GPP_COEFFS_FILE), numbers(40, 1) + "x12\n" + numbers(39, 1)); },
                   "GPPCOMM wrong filter long coeffs file!\n"},
        StartFault{"FilterParamsMissing",
                   [](Acquisition* t) { std::filesystem::remove(t->path(GPP_FLT_PARAMS_FILE)); },
                   "GPPCOMM wrong filter params file!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acquisition, WithoutAnyDeviceTheTaskReportsNotOk) {
  // No emulator is started, so opening the SPI bus fails and the task reports not OK.
  start(false); // the Linux back end, and no spidev node under the root
  ASSERT_TRUE(wait_log("GPPCOMM SPI bus open error!\n"));
  EXPECT_EQ(0, gppcomm_is_ok(&gppcomm));
}

TEST_F(Acquisition, StopRequestEndsAConfigurationWaitingOnADeadBoard) {
  // INIT_B held low keeps the configuration waiting. The stop request must end that wait well
  // before the wait's own bound.
  cfg.faults.initb_stuck_low = 1;
  start();
  ASSERT_TRUE(wait_log("GPPCOMM FPGA configuration started.\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.3)
      << "well before the 0.5 s bound of the INIT_B wait";
  EXPECT_FALSE(LogCapture::contains("GPPCOMM FPGA configured.\n"));
}

TEST_F(Acquisition, DeadAuxiliaryBusCannotHangTheTask) {
  // The auxiliary transfer must time out and be logged, and shutdown must then take under half a
  // second.
  cfg.faults.aux_dead = 1; // the high-voltage DAC and monitor never answer
  start();
  ASSERT_TRUE(wait_log("GPP auxiliary SPI transfer timed out!\n"));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

// Every transfer fails while spi_fail is set. Rounds are skipped and ok drops to 0, and it returns
// to 1 once spectra flow again.
TEST_F(Acquisition, FailedReadsSkipTheRoundAndClearOkUntilTheBusRecovers) {
  start();
  ASSERT_TRUE(wait_spectra(2));
  ASSERT_EQ(1, gppcomm_is_ok(&gppcomm));
  gpp_emul_faults_t faults = cfg.faults;
  faults.spi_fail = 1;
  gpp_emul_set_faults(&faults);
  ASSERT_TRUE(wait_for([] { return gppcomm_is_ok(&gppcomm) == 0; }));
  int during = s.spectra_n();
  // At 50 ms of wall time per emulated second, this matches the 400 ms for eight seconds further
  // down.
  std::this_thread::sleep_for(std::chrono::milliseconds(150)); // three emulated seconds
  EXPECT_EQ(during, s.spectra_n()) << "no spectrum from a failed bus";
  EXPECT_TRUE(LogCapture::contains("GPPCOMM front end read failed, round skipped!\n"));
  faults.spi_fail = 0;
  gpp_emul_set_faults(&faults);
  ASSERT_TRUE(wait_spectra(during + 2));
  EXPECT_EQ(1, gppcomm_is_ok(&gppcomm));
  std::lock_guard<std::mutex> g(s.m);
  // A fill word of 0xFFFF read as a count would sign-extend to -1, so any negative sum shows
  // failed data taken as counts.
  for (const SpectRecord& r : s.spectra) EXPECT_GE(r.sum_lin, 0) << "no 0xFFFF fill taken as counts";
}

// Each row: one message of the spectrum path (or of a round that carries a
// spectrum) that fails once.
struct SpectrumFault {
  const char* name;
  uint16_t cmd_word;
};

void PrintTo(const SpectrumFault& f, std::ostream* os) { *os << f.name; }

class AcquisitionSpectrumFault : public Acquisition, public ::testing::WithParamInterface<SpectrumFault> {};

// Exactly one message with the given command word fails, confirmed by injected_failures reaching
// 1. Three more spectra must then arrive, ok must return to 1, and delivered spectra must keep
// consecutive sequence numbers.
TEST_P(AcquisitionSpectrumFault, OneFailedMessageCostsAtMostOneSpectrum) {
  start();
  ASSERT_TRUE(wait_spectra(2));
  ASSERT_EQ(1, gppcomm_is_ok(&gppcomm));
  gpp_emul_faults_t faults = cfg.faults;
  faults.fail_cmd = GetParam().cmd_word;
  faults.fail_cmd_times = 1;
  gpp_emul_set_faults(&faults);
  ASSERT_TRUE(wait_for([] {
    gpp_emul_state_t st;
    gpp_emul_snapshot(&st);
    return st.injected_failures == 1;
  }));
  int after = s.spectra_n();
  // Three more spectra in what would be three emulated seconds.
  ASSERT_TRUE(wait_spectra(after + 3)) << "spectra stopped after one failed message";
  EXPECT_TRUE(wait_for([] { return gppcomm_is_ok(&gppcomm) == 1; }));
  std::lock_guard<std::mutex> g(s.m);
  for (size_t i = 1; i < s.spectra.size(); ++i) EXPECT_EQ(s.spectra[i - 1].seq + 1, s.spectra[i].seq);
}

// The data read row fails the fourth block. Write messages are named by their register with
// GPP_WRITE set.
INSTANTIATE_TEST_SUITE_P(
    Messages, AcquisitionSpectrumFault,
    ::testing::Values(SpectrumFault{"SpectrumInfoRead", GPP_REG_SPECT_INFO},
                      SpectrumFault{"SpectrumDataRead", GPP_REG_SPECT_DATA + 3 * GPP_BLOCK_WORDS},
                      SpectrumFault{"BankSelect", GPP_WRITE | GPP_REG_SPECT_BANK},
                      SpectrumFault{"MemoryClear", GPP_WRITE | GPP_REG_SPECT_CLEAR},
                      SpectrumFault{"PeriodStart", GPP_WRITE | GPP_REG_SPECT_RUN},
                      SpectrumFault{"SlowCounterRead", GPP_REG_CNT2_VALUES},
                      SpectrumFault{"FastCounterRead", GPP_REG_CNT1_VALUES}),
    [](const auto& info) { return std::string(info.param.name); });

// With spectra stalled and counters running, ok must drop and the period be restarted after 3 s
// without a spectrum. The count of SPECT_RUN writes keeps growing while the stall lasts. Clearing
// the stall brings spectra back, ok returns to 1, and the recovery is logged.
TEST_F(Acquisition, LostSpectrumInterruptIsNotOkAndThePeriodIsRestarted) {
  start();
  ASSERT_TRUE(wait_spectra(2));
  gpp_emul_faults_t faults = cfg.faults;
  faults.spect_stall = 1; // counters go on, no spectrum ends
  gpp_emul_set_faults(&faults);
  ASSERT_TRUE(wait_for([] { return gppcomm_is_ok(&gppcomm) == 0; })) << "OK while no spectrum arrives";
  EXPECT_TRUE(wait_log("GPPCOMM no spectrum for 3 s, spectrum period restarted!\n"));
  int restarts = gpp_emul_msg_count(GPP_WRITE | GPP_REG_SPECT_RUN);
  std::this_thread::sleep_for(std::chrono::milliseconds(400)); // eight emulated seconds
  EXPECT_GT(gpp_emul_msg_count(GPP_WRITE | GPP_REG_SPECT_RUN), restarts) << "the restart is retried";
  EXPECT_EQ(0, gppcomm_is_ok(&gppcomm));
  faults.spect_stall = 0;
  gpp_emul_set_faults(&faults);
  int during = s.spectra_n();
  ASSERT_TRUE(wait_spectra(during + 2));
  EXPECT_TRUE(wait_for([] { return gppcomm_is_ok(&gppcomm) == 1; }));
  EXPECT_TRUE(LogCapture::contains("GPPCOMM front end reads again.\n"));
}

// With the interrupt line dead, ok must drop after more than 3 s but before 6 s. The fault is
// cleared again before the test ends.
TEST_F(Acquisition, SilentInterruptLineIsNotOkWithinSeconds) {
  start();
  ASSERT_TRUE(wait_spectra(1));
  gpp_emul_faults_t faults = cfg.faults;
  faults.irq_dead = 1; // nothing wakes the task any more
  gpp_emul_set_faults(&faults);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([] { return gppcomm_is_ok(&gppcomm) == 0; }, 8));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(took, 3.0) << "a few spectrum periods are allowed";
  EXPECT_LT(took, 6.0);
  faults.irq_dead = 0;
  gpp_emul_set_faults(&faults);
}

} // namespace
