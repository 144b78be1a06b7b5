// Front-end emulator: a model of the gate array behind the device seam.
#include "hw/gpp_emul.h"
#include "etc/config.h"
#include "log/log.h"

#include "hw/gpp.h"
#include "hw/prng.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int64_t NS_PER_TICK = 25; // 40 MHz front-end clock
// The four bytes that gpp_emul_write_bitstream writes ahead of the payload length; config_byte
// searches the incoming configuration bytes for the same sequence, compared as one big-endian
// 32-bit window.
constexpr uint8_t SYNC[4] = {0xAA, 0x99, 0x55, 0x66};

// State of one counter block, driven by writes to its SETUP and CTRL registers and by advance();
// period is in front-end ticks, start_vns and the deadlines are in virtual nanoseconds.
struct counter_model_t {
  uint32_t period; // ticks
  int autoreload;
  int running;
  int64_t start_vns;
  // Whole periods already accounted for since start_vns; advance() latches a new result only when
  // the elapsed count grows beyond it.
  int64_t periods_done;
  // The three values returned by a CNT_VALUES read, each sent low word first.
  uint32_t latched[3];
};

// All emulator state is held in this one object, guarded by lock; the seam functions take the lock
// before touching it, and they release it before handing a call on to the next back end.
struct emul_t {
  std::mutex lock;
  int active;
  gpp_emul_cfg_t cfg;
  int64_t t0_ns;
  prng_t rng;
  // The eventfd given out for the emulated SPI bus, or -1 when none is open; transfers on any
  // other descriptor are handed on.
  int spi_fd;
  int irq_fd; // timerfd handed out as the interrupt line's descriptor
  // configuration port
  int prog_b, init_b, done, configured;
  // Value 3 means the whole payload has arrived; config_byte then sets done unless the done_never
  // setting holds it back.
  int cfg_state; // 0 searching sync, 1 length, 2 payload
  uint32_t sync_window;
  int len_bytes;
  uint32_t payload_left, payload_len;
  int config_payload_bytes, prog_pulses;
  // registers
  uint16_t control, test_reg, irq_status, gain_word;
  // Number of AUX_STATUS reads that still report busy; aux_start sets it to 1, so the first poll
  // after a start sees busy and the next one sees ready.
  int aux_busy_reads;
  uint16_t aux_rx;
  int hv_dac;
  // Keeps counting past GPP_FILTER_COEFFS, so a snapshot shows how many coefficient writes
  // arrived, including the extra ones, which are refused.
  int coeff_count;
  int coeffs[GPP_FILTER_COEFFS];
  uint16_t spect_setup[7];
  int lut_level;
  int lut_level_entries[GPP_LUT_LEVELS];
  // Level l holds 2 << l entries, so level 0 has 2 and level 10 has 2048, the full leaf count.
  uint32_t lut[GPP_LUT_LEVELS][GPP_LUT_LEAVES];
  // spectrometer
  int spect_enabled, spect_running, spect_bank, clear_busy_reads;
  int64_t spect_start_vns, spect_end_vns;
  uint16_t spect_mem[GPP_SPECT_CHANNELS];
  uint32_t spect_info[5];
  int spectra_completed;
  counter_model_t cnt[2];
  // oscilloscope
  uint16_t osc_setup[8];
  int osc_bank;
  int16_t osc_samples[GPP_OSC_SAMPLES];
  // detector response at the current operating point
  double rates[GPP_EMUL_CHANNELS];
  double rate_total;
  // -1 after power-on, so the cache test in update_rates can never match and the first call
  // recomputes.
  double rates_k; // the stretch the rates were worked out for
  int rates_active;
  int protocol_errors;
  int injected_failures;
  // Keyed by the whole command word, so reads and writes of one register are counted apart.
  std::unordered_map<uint16_t, int> msg_counts;
  const hwio_ops_t* next; // the back end behind the emulator
};

emul_t emul;

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Virtual time runs cfg.speed times faster than the monotonic clock since start; with speed 2, one
// real second gives 2e9 virtual nanoseconds.
int64_t now_vns() { return (int64_t)((double)(mono_ns() - emul.t0_ns) * emul.cfg.speed); }

double hv_volts() {
  // The supply gives no voltage unless the control register's enable bit is set, whatever value
  // the DAC holds.
  if (!(emul.control & GPP_CTRL_HV_ENABLE)) return 0;
  return emul.hv_dac * GPP_EMUL_VOLTS_PER_DAC_STEP;
}

// Counts only arrive when the ADC clock bit is set and the high voltage is above zero.
bool detector_live() { return (emul.control & GPP_CTRL_ADC_CLOCK) && hv_volts() > 0; }

// The stretch of the channel axis: the digital gain, the photomultiplier
// gain (a power law of the high voltage), and the detector's own gain with
// its drift since start.
double stretch() {
  double hours = now_vns() * 1e-9 / 3600.0;
  double own = emul.cfg.gain_error * (1.0 + emul.cfg.drift_per_hour * hours);
  // A gain word of 32767 gives a factor of 1.0, and so does the nominal high voltage; for example,
  // gain word 16383 at nominal voltage with gain_error 1 and no drift gives a stretch of about
  // 0.5.
  return (emul.gain_word / 32767.0) * std::pow(hv_volts() / GPP_EMUL_NOMINAL_HV, GPP_EMUL_HV_EXP) * own;
}

// Counts per second of a line at pos with standard deviation sigma that
// fall into channel i.
double line_share(int i, double pos, double sigma) {
  // The line's share of a channel is the difference of the Gaussian cumulative distribution at the
  // two channel edges, written with erf.
  const double r = 1.0 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((i + 1 - pos) * r) - std::erf((i - pos) * r));
}

// Positions in the spectrum scale with the stretch; the rates are worked
// out again whenever it has moved.
void update_rates() {
  int live = detector_live();
  double k = live ? stretch() : 0.0;
  // The result is cached: nothing is recomputed while the live state is unchanged and the stretch
  // lies within a relative 1e-7 of the last one.
  if (emul.rates_active == live && std::fabs(k - emul.rates_k) <= 1e-7 * emul.rates_k) return;
  emul.rates_k = k;
  emul.rates_active = live;
  for (double& r : emul.rates) r = 0;
  emul.rate_total = 0;
  if (!live || emul.cfg.spectrum_seconds <= 0) return;
  // The negated test also turns away a NaN stretch and leaves all rates at zero.
  if (!(k > 1e-3)) return;
  // Cumulative stored rate up to position x (channels), linear inside a bin.
  auto cum = [](double x, const double* c) {
    if (x <= 0) return 0.0;
    if (x >= GPP_EMUL_CHANNELS) return c[GPP_EMUL_CHANNELS];
    int i = (int)x;
    return c[i] + (c[i + 1] - c[i]) * (x - i);
  };
  static double c[GPP_EMUL_CHANNELS + 1];
  c[0] = 0;
  // c[i] is the stored rate summed over bins below i, in counts per second.
  for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) c[i + 1] = c[i] + emul.cfg.spectrum[i] / emul.cfg.spectrum_seconds;
  // Output channel i covers stored positions i/k to (i+1)/k; with k = 2, channel 10 gets half of
  // stored bin 5, and with k = 0.5 it gets bins 20 and 21.
  for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) emul.rates[i] = cum((i + 1) / k, c) - cum(i / k, c);
  if (emul.cfg.cs137_cps > 0) {
    double pos = GPP_EMUL_CS137_CHANNEL * k;
    // A FWHM of 0.075 of the line position gives sigma = 0.075 * pos / 2.3548, about 3.2 % of pos,
    // since a Gaussian's FWHM is 2.3548 sigma.
    double sigma = std::max(emul.cfg.cs137_fwhm, 0.01) * pos / 2.3548;
    // The continuum runs flat from a sixth of the line to its Compton edge
    // (477 keV of 662).
    double from = pos / 6.0, edge = pos * 477.0 / 662.0;
    // The Compton share of the line rate is spread evenly over the shelf; for pos = 600 the shelf
    // runs from channel 100 to about 432.4, so each full channel gets cps * GPP_EMUL_CS137_COMPTON
    // / 332.4.
    double shelf = emul.cfg.cs137_cps * GPP_EMUL_CS137_COMPTON / (edge - from);
    for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) {
      emul.rates[i] += emul.cfg.cs137_cps * line_share(i, pos, sigma);
      // Only the part of channel i that lies inside the shelf is counted, so the two end channels
      // get fractions.
      double lo = std::max((double)i, from), hi = std::min((double)i + 1, edge);
      if (hi > lo) emul.rates[i] += shelf * (hi - lo);
    }
  }
  for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) emul.rate_total += emul.rates[i];
}

// Dead-time loss in the form 1 / (1 + rate * dead time): 10000 counts per second with 2 µs gives 1
// / 1.02, about 0.98.
double live_fraction() { return 1.0 / (1.0 + emul.rate_total * emul.cfg.dead_time_us * 1e-6); }

// The three latched values are Poisson draws around the live-corrected mean for one period, and
// around 1 % and 0.1 % of that mean.
void counter_latch(counter_model_t* c, double seconds) {
  update_rates();
  double mean = emul.rate_total * seconds * live_fraction();
  c->latched[0] = (uint32_t)prng_poisson(&emul.rng, mean);
  c->latched[1] = (uint32_t)prng_poisson(&emul.rng, mean * 0.01);
  c->latched[2] = (uint32_t)prng_poisson(&emul.rng, mean * 0.001);
}

// New counts are added to what the spectrum memory already holds, so spectra keep adding up until
// a SPECT_CLEAR write; each channel saturates at 0xFFFF.
void spectrum_complete() {
  update_rates();
  double seconds = (emul.spect_end_vns - emul.spect_start_vns) * 1e-9;
  double lf = live_fraction();
  uint64_t sum = 0;
  for (int i = 0; i < GPP_EMUL_CHANNELS; ++i) {
    int64_t n = prng_poisson(&emul.rng, emul.rates[i] * seconds * lf) + emul.spect_mem[i];
    if (n > 0xFFFF) n = 0xFFFF;
    emul.spect_mem[i] = (uint16_t)n;
    sum += (uint64_t)n;
  }
  // Elapsed time is given in 25 ns ticks: a run of 1e9 virtual ns reports 40,000,000 clock ticks,
  // and the live ticks are that count times the live fraction.
  uint32_t clock_ticks = (uint32_t)((emul.spect_end_vns - emul.spect_start_vns) / NS_PER_TICK);
  emul.spect_info[0] = (uint32_t)sum;
  emul.spect_info[1] = (uint32_t)prng_poisson(&emul.rng, sum * 0.01);
  emul.spect_info[2] = (uint32_t)prng_poisson(&emul.rng, sum * 0.001);
  emul.spect_info[3] = clock_ticks;
  emul.spect_info[4] = (uint32_t)(clock_ticks * lf);
  emul.spect_running = 0;
  emul.spectra_completed++;
  // Setting the status bit is what raises the interrupt line as seen by emul_gpio_get and
  // emul_gpio_irq_clear.
  emul.irq_status |= GPP_IRQ_SPECTRUM;
}

// The earliest virtual time at which something falls due, or INT64_MAX when nothing does; a
// stalled spectrum counts as never due.
int64_t next_deadline() {
  int64_t next = INT64_MAX;
  if (emul.spect_running && !emul.cfg.faults.spect_stall) next = emul.spect_end_vns;
  for (const counter_model_t& c : emul.cnt)
    if (c.running && c.period > 0) {
      // The end of the next whole period: with period 40,000,000 ticks and two periods done, this
      // is start_vns + 3e9.
      int64_t d = c.start_vns + (c.periods_done + 1) * (int64_t)c.period * NS_PER_TICK;
      if (d < next) next = d;
    }
  return next;
}

void arm_irq_timer() {
  // Does nothing until emul_gpio_open_fd has created the timer.
  if (emul.irq_fd <= 0) return;
  itimerspec its;
  memset(&its, 0, sizeof its);
  int64_t d = next_deadline();
  if (d != INT64_MAX && !emul.cfg.faults.irq_dead) {
    // The virtual deadline is turned back into an absolute monotonic time, 1 ns late, so that when
    // the timer fires advance() sees the deadline reached; an all-zero value disarms the timer.
    int64_t real = emul.t0_ns + (int64_t)(d / emul.cfg.speed) + 1;
    its.it_value.tv_sec = real / 1000000000;
    its.it_value.tv_nsec = real % 1000000000;
  }
  timerfd_settime(emul.irq_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Works out everything that fell due up to now.
void advance() {
  int64_t now = now_vns();
  if (emul.spect_running && now >= emul.spect_end_vns && !emul.cfg.faults.spect_stall) spectrum_complete();
  for (int k = 0; k < 2; ++k) {
    counter_model_t& c = emul.cnt[k];
    if (!c.running || c.period == 0) continue;
    int64_t period_ns = (int64_t)c.period * NS_PER_TICK;
    int64_t done = (now - c.start_vns) / period_ns;
    if (done <= c.periods_done) continue;
    // Without autoreload the counter stops after its first period; with autoreload only one latch
    // is drawn, however many periods passed since the last call, and periods_done jumps to the
    // elapsed count.
    if (!c.autoreload) done = 1, c.running = 0;
    counter_latch(&c, period_ns * 1e-9);
    c.periods_done = done;
    emul.irq_status |= k == 0 ? GPP_IRQ_COUNTER1 : GPP_IRQ_COUNTER2;
  }
  arm_irq_timer();
}

// Register values after reset, applied at start and each time configuration completes; lut_level
// -1 makes a LUT_ENTRY write before any LUT_LEVEL write a protocol error.
void power_on_registers() {
  emul.control = 0;
  emul.test_reg = 0;
  emul.irq_status = 0;
  emul.gain_word = 32767;
  emul.hv_dac = 0;
  emul.coeff_count = 0;
  emul.spect_enabled = emul.spect_running = emul.spect_bank = 0;
  memset(emul.spect_mem, 0, sizeof emul.spect_mem);
  memset(emul.spect_info, 0, sizeof emul.spect_info);
  memset(emul.cnt, 0, sizeof emul.cnt);
  memset(emul.lut_level_entries, 0, sizeof emul.lut_level_entries);
  emul.lut_level = -1;
  emul.rates_k = -1;
}

void protocol_error() { emul.protocol_errors++; }

uint16_t monitor_word() {
  // The auxiliary channel returns a fixed voltage; the high-voltage reading is scaled by the
  // hv_monitor_error setting.
  double volts = (emul.control & GPP_CTRL_MON_VAUX) ? GPP_EMUL_VAUX_VOLTS
                                                     : hv_volts() * (1.0 + emul.cfg.faults.hv_monitor_error);
  double k = (emul.control & GPP_CTRL_MON_VAUX) ? GPP_EMUL_VAUX_ADC_K : GPP_EMUL_HV_ADC_K;
  long steps = lround(volts / k);
  if (steps < 0) steps = 0;
  if (steps > 0x3FFF) steps = 0x3FFF;
  // The reading is clamped to 14 bits and put in bits 2..15; for example, 1000 steps gives the
  // word 4000.
  return (uint16_t)(steps << 2);
}

// The device reached depends on the chip-select field of the control register; with no device
// selected the reply is all ones.
void aux_start(uint16_t word) {
  emul.aux_busy_reads = 1;
  switch (emul.control & GPP_CTRL_CS_MASK) {
  case 0x0004: // high-voltage DAC
    // Only words whose top four bits are 0x9 load their low 12 bits into the DAC; other words
    // leave it unchanged.
    if ((word & 0xF000) == 0x9000) emul.hv_dac = word & 0x0FFF;
    emul.aux_rx = 0;
    break;
  case 0x0008: // monitor ADC
    emul.aux_rx = monitor_word();
    break;
  default:
    emul.aux_rx = 0xFFFF;
  }
}

// Each arm fills the whole sample buffer with one new pulse, starting at sample 200, with a random
// amplitude of 800 to 2800.
void fill_oscilloscope() {
  // One detector pulse: fast rise, exponential fall, on a small baseline.
  double amp = 800 + 2000 * prng_uniform(&emul.rng);
  for (int i = 0; i < GPP_OSC_SAMPLES; ++i) {
    double t = i - 200;
    double v = t < 0 ? 0 : amp * (1 - std::exp(-t / 4.0)) * std::exp(-t / 120.0);
    emul.osc_samples[i] = (int16_t)(v + 20 * (prng_uniform(&emul.rng) - 0.5));
  }
}

// n counts the data words after the command word; each register accepts only its exact word count,
// and any other count is counted as a protocol error without a write.
void reg_write(uint16_t addr, const uint16_t* d, int n) {
  auto need = [&](int words) {
    if (n == words) return true;
    protocol_error();
    return false;
  };
  // The spectrum memory window cannot be written.
  if (addr >= GPP_REG_SPECT_DATA && addr < GPP_REG_SPECT_DATA + GPP_BANK_CHANNELS) {
    protocol_error();
    return;
  }
  switch (addr) {
  case GPP_REG_TEST:
    if (need(1)) emul.test_reg = d[0];
    break;
  case GPP_REG_CONTROL:
    if (need(1)) emul.control = d[0];
    break;
  case GPP_REG_IRQ:
    // Writing a mask clears those status bits; bits not in the mask stay set.
    if (need(1)) emul.irq_status &= (uint16_t)~d[0];
    break;
  case GPP_REG_AUX_START:
    if (need(2)) {
      // A first word other than 0x000C is counted as an error, but the transfer still starts.
      if (d[0] != 0x000C) protocol_error();
      aux_start(d[1]);
    }
    break;
  case GPP_REG_OSC_SETUP:
    if (need(8)) memcpy(emul.osc_setup, d, sizeof emul.osc_setup);
    break;
  case GPP_REG_OSC_BANK:
    if (need(1)) emul.osc_bank = d[0] & 1;
    break;
  case GPP_REG_OSC_ARM:
    if (need(1)) fill_oscilloscope();
    break;
  case GPP_REG_FLT_COEFF:
    if (need(1)) {
      // Coefficients are appended one per message and sign-extended from 16 bits; the count is
      // reset only by power_on_registers.
      if (emul.coeff_count < GPP_FILTER_COEFFS) emul.coeffs[emul.coeff_count] = (int16_t)d[0];
      else protocol_error();
      emul.coeff_count++;
    }
    break;
  case GPP_REG_GAIN:
    if (need(1)) emul.gain_word = d[0];
    break;
  case GPP_REG_SPECT_SETUP:
    if (need(7)) memcpy(emul.spect_setup, d, sizeof emul.spect_setup);
    break;
  case GPP_REG_LUT_LEVEL:
    if (need(2)) {
      int level = -1;
      for (int l = 0; l < GPP_LUT_LEVELS; ++l)
        if (d[0] == (1u << l)) level = l;
      if (level < 0 || d[1] != 1) protocol_error();
      emul.lut_level = level;
      if (level >= 0) emul.lut_level_entries[level] = 0;
    }
    break;
  case GPP_REG_LUT_ENTRY:
    if (need(3)) {
      int l = emul.lut_level;
      // Refused when no level is selected, the third word is not 1, or the level already holds its
      // 2 << l entries.
      if (l < 0 || d[2] != 1 || emul.lut_level_entries[l] >= (2 << l)) {
        protocol_error();
        break;
      }
      // Each entry arrives low word first.
      emul.lut[l][emul.lut_level_entries[l]++] = ((uint32_t)d[1] << 16) | d[0];
    }
    break;
  case GPP_REG_SPECT_ENABLE:
    if (need(1)) emul.spect_enabled = d[0] & 1;
    break;
  case GPP_REG_SPECT_CLEAR:
    if (need(1) && d[0] == 1) {
      memset(emul.spect_mem, 0, sizeof emul.spect_mem);
      emul.clear_busy_reads = 1;
    }
    break;
  case GPP_REG_SPECT_RUN:
    if (need(1) && d[0] == 1 && emul.spect_enabled) {
      // The measuring time, in ticks, is setup words 5 (low) and 6 (high); a time of zero starts
      // nothing, and a run request is ignored while the spectrometer is disabled.
      uint32_t meas = ((uint32_t)emul.spect_setup[6] << 16) | emul.spect_setup[5];
      emul.spect_running = meas > 0;
      emul.spect_start_vns = now_vns();
      emul.spect_end_vns = emul.spect_start_vns + (int64_t)meas * NS_PER_TICK;
    }
    break;
  case GPP_REG_SPECT_BANK:
    if (need(1)) emul.spect_bank = d[0] & 1;
    break;
  case GPP_REG_CNT1_SETUP:
  case GPP_REG_CNT2_SETUP:
    if (need(3)) {
      counter_model_t& c = emul.cnt[addr == GPP_REG_CNT1_SETUP ? 0 : 1];
      c.period = ((uint32_t)d[1] << 16) | d[0];
      c.autoreload = d[2];
    }
    break;
  case GPP_REG_CNT1_CTRL:
  case GPP_REG_CNT2_CTRL: {
    counter_model_t& c = emul.cnt[addr == GPP_REG_CNT1_CTRL ? 0 : 1];
    // One word 1 stops the counter and clears it; two words 1, 1 start it again from now with no
    // periods done.
    if (n == 1 && d[0] == 1) {
      c.running = 0;
      c.periods_done = 0;
      memset(c.latched, 0, sizeof c.latched);
    } else if (n == 2 && d[0] == 1 && d[1] == 1) {
      c.running = 1;
      c.start_vns = now_vns();
      c.periods_done = 0;
    } else {
      protocol_error();
    }
    break;
  }
  default:
    protocol_error();
  }
}

void put32_hi_first(uint16_t* out, uint32_t v) {
  out[0] = (uint16_t)(v >> 16);
  out[1] = (uint16_t)v;
}
void put32_lo_first(uint16_t* out, uint32_t v) {
  out[0] = (uint16_t)v;
  out[1] = (uint16_t)(v >> 16);
}

// n counts the reply words after the command and turnaround words.
void reg_read(uint16_t addr, uint16_t* out, int n) {
  auto need = [&](int words) {
    if (n == words) return true;
    protocol_error();
    return false;
  };
  if (addr >= GPP_REG_SPECT_DATA && addr < GPP_REG_SPECT_DATA + GPP_BANK_CHANNELS) {
    int offset = addr - GPP_REG_SPECT_DATA;
    // Spectrum data is read in blocks of 64 words that must lie inside one 1024-channel bank;
    // spect_bank picks the lower or upper half of the 2048 channels.
    if (!need(GPP_BLOCK_WORDS) || offset + GPP_BLOCK_WORDS > GPP_BANK_CHANNELS) {
      protocol_error();
      return;
    }
    memcpy(out, emul.spect_mem + emul.spect_bank * GPP_BANK_CHANNELS + offset, GPP_BLOCK_WORDS * 2);
    return;
  }
  switch (addr) {
  case GPP_REG_SIGNATURE:
    // Identity registers are sent high word first, unlike the spectrum info and counter values,
    // which go low word first.
    if (need(2)) put32_hi_first(out, emul.cfg.signature);
    break;
  case GPP_REG_REVISION:
    if (need(2)) put32_hi_first(out, emul.cfg.revision);
    break;
  case GPP_REG_INFO:
    if (need(2)) put32_hi_first(out, emul.cfg.info);
    break;
  case GPP_REG_TEST:
    if (need(1)) out[0] = emul.test_reg;
    break;
  case GPP_REG_CONTROL:
    if (need(1)) out[0] = emul.control;
    break;
  case GPP_REG_IRQ:
    if (need(1)) out[0] = emul.irq_status;
    break;
  case GPP_REG_AUX_STATUS:
    if (need(1)) {
      bool busy = emul.cfg.faults.aux_dead || emul.aux_busy_reads > 0;
      if (emul.aux_busy_reads > 0) emul.aux_busy_reads--;
      // The status reads 1 for ready and 0 for busy; the aux_dead setting keeps it busy forever.
      out[0] = busy ? 0 : 1;
    }
    break;
  case GPP_REG_AUX_RX:
    if (need(1)) out[0] = emul.aux_rx;
    break;
  case GPP_REG_OSC_DATA:
    // Each read returns the 1024 samples of the selected half of the buffer.
    if (need(GPP_BANK_CHANNELS)) memcpy(out, emul.osc_samples + emul.osc_bank * GPP_BANK_CHANNELS, GPP_BANK_CHANNELS * 2);
    break;
  case GPP_REG_SPECT_CLEAR:
    if (need(1)) {
      bool busy = emul.cfg.faults.clear_stuck || emul.clear_busy_reads > 0;
      if (emul.clear_busy_reads > 0) emul.clear_busy_reads--;
      // The polarity here is the reverse of AUX_STATUS: 1 means the clear is still busy.
      out[0] = busy ? 1 : 0;
    }
    break;
  case GPP_REG_SPECT_INFO:
    if (need(10))
      for (int i = 0; i < 5; ++i) put32_lo_first(out + 2 * i, emul.spect_info[i]);
    break;
  case GPP_REG_CNT1_VALUES:
  case GPP_REG_CNT2_VALUES:
    if (need(6)) {
      const counter_model_t& c = emul.cnt[addr == GPP_REG_CNT1_VALUES ? 0 : 1];
      for (int i = 0; i < 3; ++i) put32_lo_first(out + 2 * i, c.latched[i]);
    }
    break;
  default:
    protocol_error();
  }
}

// Bytes are ignored once configuration is done, or while INIT_B or PROG_B is low; with the
// crc_error setting every byte pulls INIT_B low instead.
void config_byte(uint8_t b) {
  if (emul.done) return;
  if (emul.cfg.faults.crc_error) {
    emul.init_b = 0;
    return;
  }
  if (!emul.init_b || !emul.prog_b) return;
  switch (emul.cfg_state) {
  case 0:
    emul.sync_window = (emul.sync_window << 8) | b;
    if (emul.sync_window == 0xAA995566u) emul.cfg_state = 1, emul.len_bytes = 0, emul.payload_len = 0;
    break;
  case 1:
    // The payload length comes in big-endian, matching what gpp_emul_write_bitstream writes; a
    // length of zero completes at once.
    emul.payload_len = (emul.payload_len << 8) | b;
    if (++emul.len_bytes == 4) {
      emul.cfg_state = 2;
      emul.payload_left = emul.payload_len;
      if (emul.payload_left == 0) emul.cfg_state = 3;
    }
    break;
  case 2:
    emul.config_payload_bytes++;
    if (--emul.payload_left == 0) emul.cfg_state = 3;
    break;
  default:
    break;
  }
  if (emul.cfg_state == 3 && !emul.cfg.faults.done_never) {
    emul.done = 1;
    emul.configured = 1;
    // Completion resets all registers, so anything written before configuration is lost.
    power_on_registers();
  }
}

// ---- the seam ---------------------------------------------------------

// The emulator stands in front of the back end that was selected before it
// (the Linux one, or an emulated board) and hands that every bus, line and
// descriptor that is not the front end's.
const hwio_ops_t* next_ops() {
  const hwio_ops_t* n = emul.next;
  return n ? n : hwio_linux();
}

// Relies on the four emulated pins having consecutive numbers from INIT_B to IRQ.
bool own_pin(int gpio) { return gpio >= GPP_EMUL_PIN_INITB && gpio <= GPP_EMUL_PIN_IRQ; }

int emul_spi_open(int spinum, int csnum) {
  std::unique_lock<std::mutex> g(emul.lock);
  if (spinum != GPP_EMUL_SPI_BUS || csnum != GPP_EMUL_SPI_CS) {
    g.unlock();
    return next_ops()->spi_open(spinum, csnum);
  }
  if (!emul.active) return -1;
  // The eventfd is only a unique descriptor to tell the emulated bus apart from real ones; nothing
  // is read from it or written to it.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd == 0) { // 0 means "not open" to the callers
    int moved = dup(fd);
    close(fd);
    fd = moved;
  }
  emul.spi_fd = fd;
  return fd;
}

int emul_spi_configure(int fd, char mode, int hz) {
  {
    std::lock_guard<std::mutex> g(emul.lock);
    // The emulated bus accepts any mode and clock rate.
    if (fd == emul.spi_fd) return 0;
  }
  return next_ops()->spi_configure(fd, mode, hz);
}

int emul_spi_transfer(int fd, const void* tx, void* rx, int len, int hz, int bits_per_word) {
  std::unique_lock<std::mutex> g(emul.lock);
  if (fd != emul.spi_fd) {
    g.unlock();
    return next_ops()->spi_transfer(fd, tx, rx, len, hz, bits_per_word);
  }
  if (!emul.active || emul.cfg.faults.spi_fail || len <= 0) return -1;
  // 8-bit transfers feed the configuration port byte by byte and read back all ones.
  if (bits_per_word == 8) {
    const uint8_t* b = (const uint8_t*)tx;
    for (int i = 0; i < len; ++i) config_byte(b[i]);
    memset(rx, 0xFF, (size_t)len);
    return len;
  }
  if (bits_per_word != 16 || len % 2) return -1;
  const uint16_t* w = (const uint16_t*)tx;
  uint16_t* r = (uint16_t*)rx;
  int n = len / 2;
  // The reply is filled with all ones first, so unconfigured arrays, refused commands and short
  // reads leave the bus high.
  for (int i = 0; i < n; ++i) r[i] = 0xFFFF;
  if (!emul.configured) return len; // an unconfigured array leaves the bus high
  if (n > 0 && emul.cfg.faults.fail_cmd_times > 0 && w[0] == emul.cfg.faults.fail_cmd) {
    emul.cfg.faults.fail_cmd_times--;
    emul.injected_failures++;
    return -1; // the message never reached the array
  }
  // Everything due up to now is worked out before the register access, so a status read already
  // shows periods that have just ended.
  advance();
  emul.msg_counts[w[0]]++;
  uint16_t addr = w[0] & 0x7FFF;
  if (w[0] & GPP_WRITE) {
    reg_write(addr, w + 1, n - 1);
  } else if (n >= 3) {
    // Reply word 0 lines up with the command and word 1 is a zeroed turnaround word, so a one-word
    // register needs a three-word message.
    r[1] = 0;
    reg_read(addr, r + 2, n - 2);
  } else {
    protocol_error();
  }
  // A write may have started a spectrum or counter, so the next deadline is recomputed.
  arm_irq_timer();
  return len;
}

void emul_spi_close(int fd) {
  std::unique_lock<std::mutex> g(emul.lock);
  if (fd != emul.spi_fd) {
    g.unlock();
    next_ops()->spi_close(fd);
    return;
  }
  emul.spi_fd = -1;
  close(fd);
}

int emul_gpio_find(const char* label) {
  static const struct {
    const char* label;
    int no;
  } pins[] = {{"FPGA_INT_INIT_B", GPP_EMUL_PIN_INITB},
              {"FPGA_INT_DONE", GPP_EMUL_PIN_DONE},
              {"FPGA_INT_PROG_B", GPP_EMUL_PIN_PROGB},
              {"FPGA_INT_IRQ", GPP_EMUL_PIN_IRQ}};
  for (const auto& p : pins)
    if (strcmp(p.label, label) == 0) return p.no;
  return next_ops()->gpio_find(label);
}

int emul_gpio_set(int gpio, int value) {
  if (!own_pin(gpio)) return next_ops()->gpio_set(gpio, value);
  std::lock_guard<std::mutex> g(emul.lock);
  // Writes to INIT_B, DONE and IRQ are accepted and have no effect; only PROG_B acts.
  if (gpio != GPP_EMUL_PIN_PROGB) return 0;
  value = value ? 1 : 0;
  // A falling edge drops the design and the sync search; INIT_B comes back on the rising edge
  // unless the initb_stuck_low setting holds it low.
  if (emul.prog_b && !value) { // falling edge: the array drops its design
    emul.prog_pulses++;
    emul.configured = emul.done = 0;
    emul.cfg_state = 0;
    emul.sync_window = 0;
    emul.init_b = 0;
  } else if (!emul.prog_b && value) {
    emul.init_b = emul.cfg.faults.initb_stuck_low ? 0 : 1;
  }
  emul.prog_b = value;
  return 0;
}

int emul_gpio_get(int gpio, int* value) {
  if (!own_pin(gpio)) return next_ops()->gpio_get(gpio, value);
  std::lock_guard<std::mutex> g(emul.lock);
  switch (gpio) {
  case GPP_EMUL_PIN_INITB:
    *value = emul.init_b;
    return 0;
  case GPP_EMUL_PIN_DONE:
    *value = emul.done;
    return 0;
  case GPP_EMUL_PIN_PROGB:
    *value = emul.prog_b;
    return 0;
  case GPP_EMUL_PIN_IRQ:
    // The interrupt level reflects events due up to now; the irq_dead setting keeps it low even
    // with status bits set.
    if (emul.configured) advance();
    *value = emul.irq_status != 0 && !emul.cfg.faults.irq_dead;
    return 0;
  default:
    return -1;
  }
}

int emul_gpio_set_edge(int gpio, int rising) {
  if (!own_pin(gpio)) return next_ops()->gpio_set_edge(gpio, rising);
  return gpio == GPP_EMUL_PIN_IRQ ? 0 : -1;
}

int emul_gpio_open_fd(int gpio) {
  if (!own_pin(gpio)) return next_ops()->gpio_open_fd(gpio);
  if (gpio != GPP_EMUL_PIN_IRQ) return -1;
  std::lock_guard<std::mutex> g(emul.lock);
  // Opening again replaces the timer, so only the last descriptor handed out is armed.
  if (emul.irq_fd > 0) close(emul.irq_fd);
  emul.irq_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  arm_irq_timer();
  return emul.irq_fd;
}

void emul_gpio_close_fd(int fd) {
  std::unique_lock<std::mutex> g(emul.lock);
  if (fd != emul.irq_fd) {
    g.unlock();
    next_ops()->gpio_close_fd(fd);
    return;
  }
  emul.irq_fd = -1;
  close(fd);
}

int emul_gpio_irq_clear(int fd) {
  {
    std::unique_lock<std::mutex> g(emul.lock);
    if (fd != emul.irq_fd) {
      g.unlock();
      return next_ops()->gpio_irq_clear(fd);
    }
  }
  uint64_t expirations;
  // The timer is non-blocking, so this read only drains any pending expiry and does not wait.
  ssize_t r = read(fd, &expirations, sizeof expirations);
  (void)r;
  std::lock_guard<std::mutex> g(emul.lock);
  if (emul.configured) advance();
  // Returns 1 while any status bit is pending and 0 once the driver has cleared them, so a level
  // that is still high can be told apart from a spent edge.
  return emul.irq_status != 0 && !emul.cfg.faults.irq_dead;
}

const hwio_ops_t emul_ops = {
    "emulator",        emul_spi_open,      emul_spi_configure, emul_spi_transfer,
    emul_spi_close,    emul_gpio_find,     emul_gpio_set,      emul_gpio_get,
    emul_gpio_set_edge, emul_gpio_open_fd, emul_gpio_close_fd, emul_gpio_irq_clear,
    POLLIN,
};

} // namespace

void gpp_emul_default_cfg(gpp_emul_cfg_t* cfg) {
  memset(cfg, 0, sizeof *cfg);
  cfg->speed = 1.0;
  cfg->signature = GPP_SIGNATURE;
  cfg->revision = 0x00010002;
  cfg->info = 0x00000400;
  // A flat default spectrum: 300 counts in each channel over 1024 seconds.
  for (int& c : cfg->spectrum) c = 300;
  cfg->spectrum_seconds = 1024;
  cfg->dead_time_us = 2.0;
  cfg->gain_error = 1.0;
  cfg->cs137_fwhm = 0.075;
  cfg->seed = 1;
}

int gpp_emul_read_model(const char* path, gpp_emul_cfg_t* cfg) {
  // Returns 1 and leaves cfg untouched when the file does not exist, -1 when it cannot be parsed
  // or a value is out of range, and 0 once all six values are applied.
  if (access(path, F_OK) != 0) return 1;
  // Values are loaded into local floats first, so a rejected file changes nothing in cfg.
  float speed = (float)cfg->speed, gain_error = (float)cfg->gain_error, drift = (float)cfg->drift_per_hour,
        cps = (float)cfg->cs137_cps, fwhm = (float)cfg->cs137_fwhm, dead = (float)cfg->dead_time_us;
  config_list_t* list = new config_list_t;
  config_list_init(list);
  config_list_add_float(list, "speed", &speed);
  config_list_add_float(list, "gain_error", &gain_error);
  config_list_add_float(list, "drift_per_hour", &drift);
  config_list_add_float(list, "cs137_cps", &cps);
  config_list_add_float(list, "cs137_fwhm", &fwhm);
  config_list_add_float(list, "dead_time_us", &dead);
  int rc = config_process(path, list, nullptr, CONFIG_MODE_LOAD);
  delete list;
  // A detector whose gain is gone or negative, or a source with a negative
  // rate, is no model of anything.
  if (rc < 0 || !(speed > 0) || !(gain_error > 0) || !(drift > -1 && drift < 1) || !(cps >= 0) ||
      !(fwhm > 0 && fwhm < 1) || !(dead >= 0)) {
    log_error("Front-end emulator model '%s' unusable, not taken!\n", path);
    return -1;
  }
  cfg->speed = speed;
  cfg->gain_error = gain_error;
  cfg->drift_per_hour = drift;
  cfg->cs137_cps = cps;
  cfg->cs137_fwhm = fwhm;
  cfg->dead_time_us = dead;
  return 0;
}

int gpp_emul_start(const gpp_emul_cfg_t* cfg) {
  // A speed of zero, a negative speed or NaN would make virtual time stand still or run backwards,
  // so it is refused before any state changes.
  if (!(cfg->speed > 0)) return -1;
  {
    std::lock_guard<std::mutex> g(emul.lock);
    emul.cfg = *cfg;
    emul.active = 1;
    emul.t0_ns = mono_ns();
    prng_seed(&emul.rng, cfg->seed);
    emul.spi_fd = emul.irq_fd = -1;
    emul.prog_b = 1;
    emul.init_b = 1;
    emul.done = emul.configured = 0;
    emul.cfg_state = 0;
    emul.sync_window = 0;
    emul.config_payload_bytes = emul.prog_pulses = 0;
    emul.protocol_errors = 0;
    emul.injected_failures = 0;
    emul.msg_counts.clear();
    power_on_registers();
    const hwio_ops_t* before = hwio_get();
    // Restarting while the emulator is already installed keeps the earlier back end as next, so
    // the emulator never hands calls on to itself.
    if (before != &emul_ops) emul.next = before;
  }
  hwio_use(&emul_ops);
  return 0;
}

void gpp_emul_stop() {
  // The previous back end is restored only when the emulator is still the one installed.
  if (hwio_get() == &emul_ops) hwio_use(emul.next);
  std::lock_guard<std::mutex> g(emul.lock);
  emul.active = 0;
  emul.msg_counts.clear();
}

const hwio_ops_t* gpp_emul_ops() { return &emul_ops; }

void gpp_emul_set_faults(const gpp_emul_faults_t* faults) {
  std::lock_guard<std::mutex> g(emul.lock);
  emul.cfg.faults = *faults;
  // A stall or dead-line setting that was lifted may leave a deadline already passed, so it is
  // worked out now.
  if (emul.configured) advance(); // a period held back may be due now
}

void gpp_emul_snapshot(gpp_emul_state_t* out) {
  std::lock_guard<std::mutex> g(emul.lock);
  if (emul.configured) advance();
  memset(out, 0, sizeof *out);
  out->configured = emul.configured;
  out->config_payload_bytes = emul.config_payload_bytes;
  out->prog_pulses = emul.prog_pulses;
  out->control = emul.control;
  out->test_reg = emul.test_reg;
  out->gain_word = emul.gain_word;
  out->hv_dac = emul.hv_dac;
  out->coeff_count = emul.coeff_count;
  memcpy(out->coeffs, emul.coeffs, sizeof out->coeffs);
  memcpy(out->spect_setup, emul.spect_setup, sizeof out->spect_setup);
  memcpy(out->lut_level_entries, emul.lut_level_entries, sizeof out->lut_level_entries);
  memcpy(out->lut_leaves, emul.lut[10], sizeof out->lut_leaves);
  bool consistent = true;
  // The tree counts as consistent only when every level is complete and each node equals the sum
  // of its two children on the level below.
  for (int l = 0; l < GPP_LUT_LEVELS; ++l)
    consistent = consistent && emul.lut_level_entries[l] == (2 << l);
  for (int l = 0; consistent && l < 10; ++l)
    for (int i = 0; i < (2 << l); ++i)
      consistent = consistent && emul.lut[l][i] == emul.lut[l + 1][2 * i] + emul.lut[l + 1][2 * i + 1];
  out->lut_tree_consistent = consistent;
  out->spect_enabled = emul.spect_enabled;
  out->spectra_completed = emul.spectra_completed;
  for (int k = 0; k < 2; ++k) {
    out->cnt_period[k] = emul.cnt[k].period;
    out->cnt_autoreload[k] = emul.cnt[k].autoreload;
    out->cnt_running[k] = emul.cnt[k].running;
  }
  out->irq_status = emul.irq_status;
  out->protocol_errors = emul.protocol_errors;
  out->injected_failures = emul.injected_failures;
}

int gpp_emul_msg_count(uint16_t cmd_word) {
  std::lock_guard<std::mutex> g(emul.lock);
  auto it = emul.msg_counts.find(cmd_word);
  return it == emul.msg_counts.end() ? 0 : it->second;
}

// The same value that positions the spectrum, taken from the current gain word, high voltage and
// drift.
double gpp_emul_stretch() {
  std::lock_guard<std::mutex> g(emul.lock);
  return stretch();
}

double gpp_emul_rate() {
  std::lock_guard<std::mutex> g(emul.lock);
  update_rates();
  return emul.rate_total;
}

int gpp_emul_write_bitstream(const char* path, const char* part_name, int payload_bytes) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  static const uint8_t header[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
  fwrite(header, 1, sizeof header, f);
  auto field = [f](char key, const char* text) {
    uint16_t len = (uint16_t)(strlen(text) + 1);
    uint8_t be[2] = {(uint8_t)(len >> 8), (uint8_t)len};
    fputc(key, f);
    fwrite(be, 1, 2, f);
    fwrite(text, 1, len, f);
  };
  field('a', "tq70_emulated_front_end;UserID=0xFFFFFFFF");
  field('b', part_name);
  field('c', "2024/01/01");
  field('d', "00:00:00");
  // The 'e' field length covers 16 fill bytes, the 4 sync bytes, the 4 length bytes and the
  // payload.
  uint32_t data_len = 16 + 4 + 4 + (uint32_t)payload_bytes;
  uint8_t e[5] = {'e', (uint8_t)(data_len >> 24), (uint8_t)(data_len >> 16), (uint8_t)(data_len >> 8), (uint8_t)data_len};
  fwrite(e, 1, 5, f);
  for (int i = 0; i < 16; ++i) fputc(0xFF, f);
  fwrite(SYNC, 1, 4, f);
  uint8_t len[4] = {(uint8_t)(payload_bytes >> 24), (uint8_t)(payload_bytes >> 16), (uint8_t)(payload_bytes >> 8),
                    (uint8_t)payload_bytes};
  fwrite(len, 1, 4, f);
  // A repeating byte pattern serves as payload; config_byte only counts payload bytes and does not
  // look at their values.
  for (int i = 0; i < payload_bytes; ++i) fputc((i * 131 + 7) & 0xFF, f);
  // Only the result of fclose is checked, so 0 means the file was closed without error.
  return fclose(f) == 0 ? 0 : -1;
}
