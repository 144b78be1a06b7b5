// The acquisition task: the one thread that owns the front end.
#include "hw/gppcomm.h"

#include "log/log.h"
#include "etc/sysroot.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

gppcomm_t gppcomm;

namespace {

constexpr int SPI_MODE = 0;
constexpr int CFG_SPI_HZ = 48000000;
constexpr int REG_SPI_HZ = 6000000;
constexpr const char* DEVICE_ID = "6slx75lcsg484";
constexpr uint32_t COUNTER1_TICKS = 2000000;  // 50 ms
constexpr uint32_t COUNTER2_TICKS = 40000000; // 1 s
constexpr uint32_t MEAS_TICKS = 40000000;     // 1 s
constexpr int LLD = 4096;
constexpr int PILEUP_GUARD = 96;
constexpr int COSMIC_GUARD = 512;
constexpr int IRQ_POLL_MS = 100000;
constexpr uint16_t IRQ_MASK = GPP_IRQ_SPECTRUM | GPP_IRQ_COUNTER1 | GPP_IRQ_COUNTER2;
// After a failed round the bus is left alone this long, so a dead front end
// costs a few reads a second rather than a busy loop.
constexpr int FAIL_BACKOFF_US = 100000;
// A spectrum period lasts as long as a slow counter period. After this many
// slow periods without a spectrum its interrupt is taken as lost and the
// period is started again.
constexpr int SPECT_MISSED_PERIODS = 3;
// The front end is reported OK only while the last spectrum is younger than
// this, so a silent front end (no interrupts at all) shows too.
constexpr long long SPECT_STALE_US = 5000000;

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void resolve(const char* path, char* out, size_t size) { sysroot_path(path, out, size); }

int clamp_count(uint32_t v) { return v > (uint32_t)INT_MAX ? INT_MAX : (int)v; }

gain_params_t params_copy(gppcomm_t* g) {
  std::lock_guard<std::mutex> lock(g->params_lock);
  return g->params;
}

// Programs the front end from the files; 0 when it measures.
int program_front_end(gppcomm_t* g) {
  char path[PATH_MAX];
  int n = 0;
  resolve(GPP_COEFFS_FILE, path, sizeof path);
  if (load_data(g->coeffs, &n, GPP_FILTER_COEFFS, 1, path) != 0 || n != GPP_FILTER_COEFFS) {
    log_error("GPPCOMM wrong filter long coeffs file!\n");
    return -1;
  }
  resolve(GPP_FLT_PARAMS_FILE, path, sizeof path);
  if (load_data(g->flt_params, &n, 8, 1, path) != 0 || n != 8) {
    log_error("GPPCOMM wrong filter params file!\n");
    return -1;
  }
  int ch_red_m = g->flt_params[6], ch_red_n = g->flt_params[7];
  int lut_n = 0;
  resolve(GPP_LUT_FILE, path, sizeof path);
  if (load_data(g->lut, &lut_n, GPP_LUT_LEAVES, 1, path) != 0) lut_n = 0;

  gain_params_t p = params_copy(g);
  gpp_t* gpp = &g->gpp;
  bool ok = gpp_counter1_stop_clear(gpp) == 0 && gpp_counter2_stop_clear(gpp) == 0 &&
            gpp_counter1_setup(gpp, COUNTER1_TICKS, 1) == 0 && gpp_counter2_setup(gpp, COUNTER2_TICKS, 1) == 0 &&
            gpp_adc_clock_en(gpp, 1) == 0 && gpp_hv_enable(gpp, p.hv > 0) == 0;
  // A read-back outside 1 % is reported by the status, not a reason to stop.
  ok = ok && gpp_hv_set_volt(gpp, p.hv) >= 0;
  ok = ok && gpp_spectr_set_gain(gpp, p.gain) == 0 &&
       gpp_spectr_setup(gpp, g->coeffs, ch_red_m, ch_red_n, LLD, PILEUP_GUARD, COSMIC_GUARD, MEAS_TICKS) == 0 &&
       gpp_spectr_enable(gpp, 1) == 0 && gpp_spectr_clear(gpp) == 0 && gpp_reset_irq(gpp, 0xFFFF) == 0;
  if (ok && lut_n == GPP_LUT_LEAVES && gpp_spectr_load_lut(gpp, g->lut) != 0) {
    log_error("GPPCOMM lookup table not loaded, default kept!\n");
    lut_n = 0;
    ok = gpp_spectr_setup(gpp, g->coeffs, ch_red_m, ch_red_n, LLD, PILEUP_GUARD, COSMIC_GUARD, MEAS_TICKS) == 0;
  }
  if (!ok) {
    log_error("GPPCOMM front end programming failed!\n");
    return -1;
  }
  log_write("GPPCOMM", "Spectrometer setup Ok. HV:%.1fV, Gain:%.4f, ChRed:%d/(2^%d) LUT:%d\n", (double)p.hv,
            (double)p.gain, ch_red_m, ch_red_n, lut_n);
  if (gpp_spectr_run(gpp) != 0 || gpp_counter1_run(gpp) != 0 || gpp_counter2_run(gpp) != 0) {
    log_error("GPPCOMM front end programming failed!\n");
    return -1;
  }
  log_write("GPPCOMM", "GPPCOMM FPGA setup Ok.\n");
  return 0;
}

// Configuration up to the wait loop; false when the thread has to end.
bool start_up(gppcomm_t* g) {
  if (spi_init(&g->fpga_spi, g->spi_no, g->spi_cs, SPI_MODE, CFG_SPI_HZ) != 0) {
    log_error("GPPCOMM SPI bus open error!\n");
    return false;
  }
  fpga_cfg_init(&g->fpga_cfg, &g->fpga_spi, g->pin_initb, g->pin_done, g->pin_progb, CFG_SPI_HZ);
  g->gpp.finish = &g->finish;
  gpp_init(&g->gpp, &g->fpga_spi, g->pin_irq, REG_SPI_HZ);
  fpga_cfg_reset(&g->fpga_cfg);
  gpp_set_params(&g->gpp, GAIN_HV_MIN, GAIN_HV_MAX, 0.25f, 0.5172363519668579f, 0.00347900390625f);

  log_write("GPPCOMM", "GPPCOMM FPGA configuration started.\n");
  char bit[PATH_MAX];
  resolve(GPP_BITSTREAM_FILE, bit, sizeof bit);
  if (fpga_cfg_configure(&g->fpga_cfg, bit, DEVICE_ID, &g->finish) != 0) {
    log_error("GPPCOMM FPGA configuration error!\n");
    return false;
  }
  if (g->finish) return false;
  log_write("GPPCOMM", "GPPCOMM FPGA configured.\n");

  uint32_t sig = 0, rev = 0;
  if (gpp_read_sig_rev(&g->gpp, &sig, &rev) != 0 || sig != GPP_SIGNATURE) {
    log_error("Incorrect FPGA signature!\n");
    log_error("GPPCOMM FPGA signature error!\n");
    return false;
  }
  log_write("GPPCOMM", "GPPCOMM FPGA verified.\n");

  gain_params_t p;
  gain_params_default(&p);
  char path[PATH_MAX];
  resolve(GPP_PARAMS_FILE, path, sizeof path);
  gain_params_load(&p, path);
  {
    std::lock_guard<std::mutex> lock(g->params_lock);
    g->params = p;
  }
  if (program_front_end(g) == 0) {
    g->configured = 1;
    g->last_spectrum_us = now_us();
    g->is_ok = 1;
  }
  return true;
}

void round_failed(gppcomm_t* g) {
  if (g->is_ok.exchange(0)) log_error("GPPCOMM front end read failed, round skipped!\n");
}

int deliver_counter(gppcomm_t* g, int type) {
  uint32_t c[3];
  int rc = type == GPP_COUNTER_50MS ? gpp_counter1_read(&g->gpp, &c[0], &c[1], &c[2])
                                    : gpp_counter2_read(&g->gpp, &c[0], &c[1], &c[2]);
  if (rc != 0) return -1;
  gpp_counter_t rec = {type, clamp_count(c[0]), clamp_count(c[1]), clamp_count(c[2]), 0, 0, 0};
  if (g->counter_event) g->counter_event(&rec, g->arg);
  return 0;
}

void apply_operating_point(gppcomm_t* g) {
  if (!g->reload_params.exchange(0)) return;
  gain_params_t p = params_copy(g);
  gpp_hv_enable(&g->gpp, p.hv > 0);
  gpp_hv_set_volt(&g->gpp, p.hv);
  gpp_spectr_set_gain(&g->gpp, p.gain);
}

int rearm_spectrum(gppcomm_t* g) {
  if (gpp_spectr_clear(&g->gpp) != 0 || gpp_spectr_run(&g->gpp) != 0) {
    g->rearm_pending = 1;
    return -1;
  }
  g->rearm_pending = 0;
  return 0;
}

// The spectrum interrupt is already cleared when this runs, so whatever
// fails here the next period is started (or its start is retried in the
// next round): no other interrupt would ever start it.
int deliver_spectrum(gppcomm_t* g) {
  gpp_spect_t* s = &g->spect;
  int64_t total = 0;
  if (gpp_spectr_read(&g->gpp, s->spect_lin, GPP_LIN_CHANNELS, nullptr, nullptr, nullptr, &s->clock_time,
                      &s->live_time, &total) != 0) {
    rearm_spectrum(g);
    return -1;
  }
  s->total = total > INT_MAX ? INT_MAX : (int)total;
  s->seq_number = g->spect_seq_no++;
  apply_operating_point(g);
  // The next period starts before the callback runs, so no measuring time
  // is lost to whatever the callback does.
  int rc = rearm_spectrum(g);
  for (int k = 0; k < GPP_SQR_CHANNELS; ++k)
    s->spect_sqr[k] = s->spect_lin[4 * k] + s->spect_lin[4 * k + 1] + s->spect_lin[4 * k + 2] + s->spect_lin[4 * k + 3];
  g->periods_without_spectrum = 0;
  g->last_spectrum_us = now_us();
  if (g->spect_event) g->spect_event(s, g->arg);
  return rc;
}

// Counts slow counter periods without a spectrum; once too many have passed
// the spectrum interrupt was lost (a glitch on the line, a read that failed
// before the status was known): measuring is not OK and the period is
// started again.
int check_spectrum_alive(gppcomm_t* g) {
  if (!g->configured || ++g->periods_without_spectrum < SPECT_MISSED_PERIODS) return 0;
  g->periods_without_spectrum = 0;
  if (g->is_ok.exchange(0))
    log_error("GPPCOMM no spectrum for %d s, spectrum period restarted!\n", SPECT_MISSED_PERIODS);
  return rearm_spectrum(g);
}

void acquire(gppcomm_t* g) {
  int finished = 0;
  while (!finished) {
    int st = gpp_wait_for_irq(&g->gpp, IRQ_POLL_MS, IRQ_MASK, g->thread.term_fd[0], &finished);
    if (finished) break;
    if (st < 0) {
      round_failed(g);
      thread_wait_for(&g->thread, nullptr, nullptr, nullptr, 0, 0, FAIL_BACKOFF_US, &finished);
      continue;
    }
    // Each source is served even when an earlier one failed: a counter read
    // that fails must not cost the spectrum whose interrupt came with it.
    bool ok = true, spectrum = false;
    if (st & GPP_IRQ_COUNTER1) ok = deliver_counter(g, GPP_COUNTER_50MS) == 0 && ok;
    if (st & GPP_IRQ_COUNTER2) {
      ok = deliver_counter(g, GPP_COUNTER_1S) == 0 && ok;
      if (!(st & GPP_IRQ_SPECTRUM)) ok = check_spectrum_alive(g) == 0 && ok;
    }
    if (st & GPP_IRQ_SPECTRUM) {
      spectrum = deliver_spectrum(g) == 0;
      ok = spectrum && ok;
    } else if (g->rearm_pending) {
      ok = rearm_spectrum(g) == 0 && ok;
    }
    if (ok) {
      // OK again only once a spectrum has really arrived.
      if (spectrum && g->configured && !g->is_ok.exchange(1))
        log_write("GPPCOMM", "GPPCOMM front end reads again.\n");
      continue;
    }
    round_failed(g);
    thread_wait_for(&g->thread, nullptr, nullptr, nullptr, 0, 0, FAIL_BACKOFF_US, &finished);
  }
}

void gppcomm_task(thread_t* thread, void* arg) {
  gppcomm_t* g = static_cast<gppcomm_t*>(arg);
  (void)thread;
  log_write("GPPCOMM", "GPPCOMM handling thread started.\n");
  if (start_up(g)) {
    acquire(g);
    gpp_counter1_stop_clear(&g->gpp);
    gpp_counter2_stop_clear(&g->gpp);
    gpp_reset_irq(&g->gpp, 0xFFFF);
  }
  g->is_ok = 0;
  gpp_shut(&g->gpp);
  spi_deinit(&g->fpga_spi);
  log_write("GPPCOMM", "GPPCOMM handling thread closed.\n");
}

void save_now(gppcomm_t* g) {
  if (!g->save_pending.exchange(0)) return;
  gain_params_t p = params_copy(g);
  char path[PATH_MAX];
  resolve(GPP_PARAMS_FILE, path, sizeof path);
  if (gain_params_save(&p, path) != 0) g->save_failures++;
}

void saver_task(thread_t* thread, void* arg) {
  gppcomm_t* g = static_cast<gppcomm_t*>(arg);
  int finished = 0;
  while (!finished) {
    event_wait(&g->save_event, thread, 60, 0, &finished);
    save_now(g);
  }
  save_now(g);
}

} // namespace

int gppcomm_init(gppcomm_t* g, int spi_no, int spi_cs, const char* pin_initb, const char* pin_done,
                 const char* pin_progb, const char* pin_irq, gpp_counter_event_t counter_event,
                 gpp_spect_event_t spect_event, int arg) {
  g->finish = 0;
  g->is_ok = 0;
  g->reload_params = 0;
  g->save_pending = 0;
  g->save_failures = 0;
  g->configured = g->rearm_pending = 0;
  g->periods_without_spectrum = 0;
  g->last_spectrum_us = 0;
  g->spect_seq_no = 0;
  g->spi_no = spi_no;
  g->spi_cs = spi_cs;
  snprintf(g->pin_initb, sizeof g->pin_initb, "%s", pin_initb);
  snprintf(g->pin_done, sizeof g->pin_done, "%s", pin_done);
  snprintf(g->pin_progb, sizeof g->pin_progb, "%s", pin_progb);
  snprintf(g->pin_irq, sizeof g->pin_irq, "%s", pin_irq);
  g->counter_event = counter_event;
  g->spect_event = spect_event;
  g->arg = arg;
  memset(&g->fpga_spi, 0, sizeof g->fpga_spi);
  memset(&g->gpp, 0, sizeof g->gpp);
  g->gpp.irq_fd = -1;
  gain_params_default(&g->params);
  if (event_create(&g->save_event) != 0) return -1;
  if (thread_create(&g->saver, saver_task, THREAD_STACK_SIZE, g) != 0) {
    event_destroy(&g->save_event);
    return -1;
  }
  if (thread_create(&g->thread, gppcomm_task, THREAD_STACK_SIZE, g) != 0) {
    thread_shut(&g->saver);
    event_destroy(&g->save_event);
    return -1;
  }
  g->running = 1;
  return 0;
}

void gppcomm_shut(gppcomm_t* g) {
  if (!g->running) return;
  g->finish = 1;
  thread_shut(&g->thread);
  thread_shut(&g->saver);
  event_destroy(&g->save_event);
  g->running = 0;
}

void gppcomm_get_params(gppcomm_t* g, gain_params_t* params) { *params = params_copy(g); }

int gppcomm_set_params(gppcomm_t* g, const gain_params_t* params) {
  {
    std::lock_guard<std::mutex> lock(g->params_lock);
    g->params = *params;
  }
  g->reload_params = 1;
  g->save_pending = 1;
  if (g->running) event_send(&g->save_event, 1);
  return 0;
}

int gppcomm_is_ok(gppcomm_t* g) {
  return g->is_ok.load() && now_us() - g->last_spectrum_us.load() < SPECT_STALE_US;
}
