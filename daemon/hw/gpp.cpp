// Register interface of the front-end processor.
#include "hw/gpp.h"

#include "log/log.h"
#include "hw/gpio.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// Longest register message: a 1024-word read plus command and turnaround.
constexpr int MAX_WORDS = GPP_BANK_CHANNELS + 2;
// A 16-bit transfer of the auxiliary SPI master takes a few microseconds;
// the limit leaves room for a loaded bus and still keeps a dead one from
// holding up the acquisition thread.
constexpr long long AUX_WAIT_US = 10000;
// Clearing the spectrum memory takes well under a millisecond.
constexpr long long CLEAR_WAIT_US = 100000;
// The DAC word carries its value in the low 12 bits under the 0x9000 command.
constexpr int HV_DAC_MAX = 0x0FFF;
constexpr uint16_t HV_DAC_SETUP = 0xD800;
constexpr uint16_t HV_DAC_WRITE = 0x9000;
// Sent ahead of the data word in every auxiliary transfer.
constexpr uint16_t AUX_START_WORD = 0x000C;
// Settling time of the high-voltage supply before the monitor is read.
constexpr useconds_t HV_SETTLE_US = 50000;

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A null finish means no stop can be requested.
bool stop_requested(const gpp_t* gpp) { return gpp->finish && gpp->finish->load(); }

// One message of 16-bit words: the address ORed with GPP_WRITE, then the data, with at most 15
// data words. Example: n=3 gives 4 words, so len=8, and success needs all 8 bytes exchanged.
int reg_write(gpp_t* gpp, uint16_t addr, const uint16_t* data, int n) {
  uint16_t tx[16], rx[16];
  if (n < 0 || n + 1 > 16) return -1;
  tx[0] = (uint16_t)(GPP_WRITE | addr);
  for (int i = 0; i < n; ++i) tx[i + 1] = data[i];
  int len = (n + 1) * 2;
  return spi_txrx(gpp->spi, tx, rx, len, gpp->baud_rate, 16) == len ? 0 : -1;
}

int reg_write1(gpp_t* gpp, uint16_t addr, uint16_t value) { return reg_write(gpp, addr, &value, 1); }

// A read of n data words: command, turnaround, data.
int reg_read(gpp_t* gpp, uint16_t addr, uint16_t* data, int n) {
  // The top address bit is cleared and the remaining words are 0xFFFF fillers. The two words
  // received during command and turnaround are dropped, so data starts at rx+2. Example: n=1 gives
  // 3 words and 6 bytes.
  uint16_t tx[MAX_WORDS], rx[MAX_WORDS];
  if (n < 1 || n + 2 > MAX_WORDS) return -1;
  tx[0] = (uint16_t)(addr & 0x7FFF);
  for (int i = 1; i < n + 2; ++i) tx[i] = 0xFFFF;
  int len = (n + 2) * 2;
  if (spi_txrx(gpp->spi, tx, rx, len, gpp->baud_rate, 16) != len) return -1;
  memcpy(data, rx + 2, (size_t)n * 2);
  return 0;
}

// {0x1234, 0x5678} gives 0x12345678 here and 0x56781234 from lo_first.
uint32_t hi_first(const uint16_t* w) { return ((uint32_t)w[0] << 16) | w[1]; }
uint32_t lo_first(const uint16_t* w) { return ((uint32_t)w[1] << 16) | w[0]; }

int read32_hi_first(gpp_t* gpp, uint16_t addr, uint32_t* out) {
  uint16_t w[2];
  if (reg_read(gpp, addr, w, 2) != 0) return -1;
  if (out) *out = hi_first(w);
  return 0;
}

// Read-modify-write of CONTROL. Passing a field's whole mask as clear makes set replace that
// field, as gpp_cs_select does.
int control_update(gpp_t* gpp, uint16_t clear, uint16_t set) {
  uint16_t ctrl;
  if (reg_read(gpp, GPP_REG_CONTROL, &ctrl, 1) != 0) return -1;
  ctrl = (uint16_t)((ctrl & ~clear) | set);
  return reg_write1(gpp, GPP_REG_CONTROL, ctrl);
}

// A transfer to one auxiliary device: select, transfer, deselect. The
// device is deselected even when the transfer failed.
int aux_transfer(gpp_t* gpp, int device, uint16_t tx, uint16_t* rx) {
  if (gpp_cs_select(gpp, device) != 0) return -1;
  int rc = gpp_spi_xfer(gpp, tx, rx);
  // A failed deselect makes the call fail even when the transfer succeeded.
  if (gpp_cs_select(gpp, 0) != 0) rc = -1;
  return rc;
}

// Channel 0 is the high voltage and 1 the auxiliary voltage. The reply drops its two low bits:
// 0x1234 becomes 0x48D.
int monitor_read(gpp_t* gpp, int channel, int* div) {
  if (gpp_ch_select(gpp, channel) != 0) return -1;
  uint16_t rx = 0;
  if (aux_transfer(gpp, GPP_AUX_MONITOR_ADC, 0xFFFF, &rx) != 0) return -1;
  if (div) *div = rx >> 2;
  return 0;
}

// Period goes low word first: 0x00012345 is sent as {0x2345, 0x0001, autoreload}.
int counter_setup(gpp_t* gpp, uint16_t addr, uint32_t period, int autoreload) {
  uint16_t w[3] = {(uint16_t)(period & 0xFFFF), (uint16_t)(period >> 16), (uint16_t)autoreload};
  return reg_write(gpp, addr, w, 3);
}

// Six words hold three 32-bit counts, each low word first; a null pointer skips that count.
int counter_read(gpp_t* gpp, uint16_t addr, uint32_t* c1, uint32_t* c2, uint32_t* c3) {
  uint16_t w[6];
  if (reg_read(gpp, addr, w, 6) != 0) return -1;
  if (c1) *c1 = lo_first(w);
  if (c2) *c2 = lo_first(w + 2);
  if (c3) *c3 = lo_first(w + 4);
  return 0;
}

int lut_select_level(gpp_t* gpp, int level) {
  // The level is sent as a one-hot mask, e.g. level 3 gives 0x0008, followed by 1.
  uint16_t w[2] = {(uint16_t)(1u << level), 1};
  return reg_write(gpp, GPP_REG_LUT_LEVEL, w, 2);
}

int lut_write_entry(gpp_t* gpp, uint32_t value) {
  // Low half first, then 1.
  uint16_t w[3] = {(uint16_t)(value & 0xFFFF), (uint16_t)(value >> 16), 1};
  return reg_write(gpp, GPP_REG_LUT_ENTRY, w, 3);
}

// Rounds to nearest at 40 ticks per µs: 100 ticks gives 2.5+0.5, which truncates to 3.
int ticks_to_us(uint32_t ticks) { return (int)(ticks / 40.0 + 0.5); }

} // namespace

// Defaults are set before the pin lookup, so gpp_set_params is optional. All interrupt bits are
// reset with 0xFFFF before the monitor reads.
int gpp_init(gpp_t* gpp, spi_t* spi, const char* pin_irq, int baud_rate) {
  gpp->spi = spi;
  gpp->baud_rate = baud_rate;
  gpp->irq_fd = -1;
  gpp->hv_min = 500;
  gpp->hv_max = 1000;
  gpp->div_to_hv = 0.25f;
  gpp->hv_adc_k = 1;
  gpp->vaux_adc_k = 1;
  gpp->pin_irq = gpio_get_no(pin_irq);
  if (gpp->pin_irq < 0) {
    log_error("Pin IRQ not found!\n");
    return -1;
  }
  if (gpio_set_edge(gpp->pin_irq, 1) != 0) {
    log_error("Cannot set trigger edge for IRQ!\n");
    return -1;
  }
  gpp->irq_fd = gpio_open_fd(gpp->pin_irq);
  gpp_reset_irq(gpp, 0xFFFF);
  // The first conversion of the monitor ADC returns the previous channel.
  gpp_hv_get_div(gpp, nullptr);
  gpp_vaux_get_div(gpp, nullptr);
  return 0;
}

void gpp_shut(gpp_t* gpp) {
  if (gpp->irq_fd > 0) gpio_close_fd(gpp->irq_fd);
  gpp->irq_fd = -1;
}

// Only the divider is checked: zero, negative, NaN and infinity are refused. Nothing is stored on
// refusal.
int gpp_set_params(gpp_t* gpp, float hv_min, float hv_max, float div_to_hv, float hv_adc_k,
                   float vaux_adc_k) {
  if (!(div_to_hv > 0) || !std::isfinite(div_to_hv)) {
    log_error("GPP rejected high-voltage divider %f!\n", (double)div_to_hv);
    return -1;
  }
  gpp->hv_min = hv_min;
  gpp->hv_max = hv_max;
  gpp->div_to_hv = div_to_hv;
  gpp->hv_adc_k = hv_adc_k;
  gpp->vaux_adc_k = vaux_adc_k;
  return 0;
}

int gpp_read_sig_rev(gpp_t* gpp, uint32_t* sig, uint32_t* rev) {
  if (read32_hi_first(gpp, GPP_REG_SIGNATURE, sig) != 0) return -1;
  return read32_hi_first(gpp, GPP_REG_REVISION, rev);
}

int gpp_read_info_reg(gpp_t* gpp, uint32_t* info) { return read32_hi_first(gpp, GPP_REG_INFO, info); }

int gpp_read_test_reg(gpp_t* gpp, uint16_t* test_reg) {
  uint16_t w;
  if (reg_read(gpp, GPP_REG_TEST, &w, 1) != 0) return -1;
  if (test_reg) *test_reg = w;
  return 0;
}

int gpp_write_test_reg(gpp_t* gpp, uint16_t test_reg) { return reg_write1(gpp, GPP_REG_TEST, test_reg); }

// 0 clears the LED bit, 1 sets it and any other value toggles it. CONTROL is read back afterwards;
// only that read's success is returned.
int gpp_led_set(gpp_t* gpp, int set) {
  uint16_t ctrl;
  if (reg_read(gpp, GPP_REG_CONTROL, &ctrl, 1) != 0) return -1;
  if (set == 0)
    ctrl &= (uint16_t)~GPP_CTRL_LED;
  else if (set == 1)
    ctrl |= GPP_CTRL_LED;
  else
    ctrl ^= GPP_CTRL_LED;
  if (reg_write1(gpp, GPP_REG_CONTROL, ctrl) != 0) return -1;
  return reg_read(gpp, GPP_REG_CONTROL, &ctrl, 1);
}

int gpp_adc_clock_en(gpp_t* gpp, int enable) {
  return control_update(gpp, GPP_CTRL_ADC_CLOCK, enable ? GPP_CTRL_ADC_CLOCK : 0);
}

int gpp_hv_enable(gpp_t* gpp, int enable) {
  return control_update(gpp, GPP_CTRL_HV_ENABLE, enable ? GPP_CTRL_HV_ENABLE : 0);
}

int gpp_cs_select(gpp_t* gpp, int cs_no) {
  if (cs_no < 0 || cs_no > 3) return -1;
  // 0 deselects all; devices 1, 2 and 3 map to bits 0x0004, 0x0008 and 0x0010 inside the select
  // field.
  uint16_t bits = cs_no == 0 ? 0 : (uint16_t)(0x0004 << (cs_no - 1));
  return control_update(gpp, GPP_CTRL_CS_MASK, bits);
}

int gpp_ch_select(gpp_t* gpp, int ch_state) {
  return control_update(gpp, GPP_CTRL_MON_VAUX, ch_state ? GPP_CTRL_MON_VAUX : 0);
}

// Starts the transfer, then polls bit 0 of the status. The first nine polls run back to back and
// later ones sleep 50 µs. A stop request or AUX_WAIT_US ends the poll with -1.
int gpp_spi_xfer(gpp_t* gpp, uint16_t tx_data, uint16_t* rx_data) {
  uint16_t start[2] = {AUX_START_WORD, tx_data};
  if (reg_write(gpp, GPP_REG_AUX_START, start, 2) != 0) return -1;
  long long deadline = now_us() + AUX_WAIT_US;
  for (int polls = 0;; ++polls) {
    uint16_t st;
    if (reg_read(gpp, GPP_REG_AUX_STATUS, &st, 1) != 0) return -1;
    if (st & 1) break;
    if (stop_requested(gpp)) return -1;
    if (now_us() > deadline) {
      log_error("GPP auxiliary SPI transfer timed out!\n");
      return -1;
    }
    if (polls > 8) usleep(50);
  }
  uint16_t rx;
  if (reg_read(gpp, GPP_REG_AUX_RX, &rx, 1) != 0) return -1;
  if (rx_data) *rx_data = rx;
  return 0;
}

// Clamps to 0..4095 and sends the setup word, then the write word. Example: 5000 becomes 4095,
// sent as 0x9FFF.
int gpp_hv_set_div(gpp_t* gpp, int div) {
  if (div < 0) div = 0;
  if (div > HV_DAC_MAX) div = HV_DAC_MAX;
  if (aux_transfer(gpp, GPP_AUX_HV_DAC, HV_DAC_SETUP, nullptr) != 0) return -1;
  return aux_transfer(gpp, GPP_AUX_HV_DAC, (uint16_t)((HV_DAC_WRITE | div) & 0xFFFF), nullptr);
}

int gpp_hv_get_div(gpp_t* gpp, int* div) { return monitor_read(gpp, 0, div); }
int gpp_vaux_get_div(gpp_t* gpp, int* div) { return monitor_read(gpp, 1, div); }

int gpp_hv_get_volt(gpp_t* gpp, float* volt) {
  int div;
  if (gpp_hv_get_div(gpp, &div) != 0) return -1;
  if (volt) *volt = (float)div * gpp->hv_adc_k;
  return 0;
}

int gpp_vaux_get_volt(gpp_t* gpp, float* volt) {
  int div;
  if (gpp_vaux_get_div(gpp, &div) != 0) return -1;
  if (volt) *volt = (float)div * gpp->vaux_adc_k;
  return 0;
}

// Clamps to [hv_min, hv_max], divides and truncates. With the defaults (500, 1000, 0.25): 750
// gives 3000, 2000 clamps to 1000 and gives 4000, and 300 clamps to 500 and gives 2000. A
// non-positive divider gives -1.
int gpp_hv_volt_to_div(const gpp_t* gpp, float val) {
  if (!(val >= gpp->hv_min)) val = gpp->hv_min; // NaN too
  if (val > gpp->hv_max) val = gpp->hv_max;
  if (!(gpp->div_to_hv > 0)) return -1;
  double div = (double)val / gpp->div_to_hv;
  if (!(div > 0)) return 0;
  if (div > HV_DAC_MAX) return HV_DAC_MAX;
  return (int)div;
}

// 0 when the read-back is within 1% of the set value, 1 otherwise, -1 on a bus error. Example: div
// 3000 with divider 0.25 sets 750, so 742.5 to 757.5 passes. The read uses hv_adc_k, the target
// uses div_to_hv.
int gpp_hv_set_volt(gpp_t* gpp, float val) {
  int div = gpp_hv_volt_to_div(gpp, val);
  if (div < 0) return -1;
  if (gpp_hv_set_div(gpp, div) != 0) return -1;
  usleep(HV_SETTLE_US);
  float read;
  if (gpp_hv_get_volt(gpp, &read) != 0) return -1;
  float set = (float)div * gpp->div_to_hv;
  // A zero target avoids dividing by zero and passes only on an exact zero read.
  if (set <= 0) return read == 0 ? 0 : 1;
  return std::fabs(read - set) / set < 0.01f ? 0 : 1;
}

int gpp_counter1_setup(gpp_t* gpp, uint32_t period, int autoreload) {
  return counter_setup(gpp, GPP_REG_CNT1_SETUP, period, autoreload);
}
int gpp_counter2_setup(gpp_t* gpp, uint32_t period, int autoreload) {
  return counter_setup(gpp, GPP_REG_CNT2_SETUP, period, autoreload);
}

int gpp_counter1_run(gpp_t* gpp) {
  uint16_t w[2] = {1, 1};
  return reg_write(gpp, GPP_REG_CNT1_CTRL, w, 2);
}
int gpp_counter2_run(gpp_t* gpp) {
  uint16_t w[2] = {1, 1};
  return reg_write(gpp, GPP_REG_CNT2_CTRL, w, 2);
}

// One 1 to the control register; run sends {1, 1}.
int gpp_counter1_stop_clear(gpp_t* gpp) { return reg_write1(gpp, GPP_REG_CNT1_CTRL, 1); }
int gpp_counter2_stop_clear(gpp_t* gpp) { return reg_write1(gpp, GPP_REG_CNT2_CTRL, 1); }

int gpp_counter1_read(gpp_t* gpp, uint32_t* cntr1, uint32_t* cntr2, uint32_t* cntr3) {
  return counter_read(gpp, GPP_REG_CNT1_VALUES, cntr1, cntr2, cntr3);
}
int gpp_counter2_read(gpp_t* gpp, uint32_t* cntr1, uint32_t* cntr2, uint32_t* cntr3) {
  return counter_read(gpp, GPP_REG_CNT2_VALUES, cntr1, cntr2, cntr3);
}

// All coefficients go one after another to the same register. ch_red_n is sent minus 16 and
// meas_time low word first. The default table is loaded last.
int gpp_spectr_setup(gpp_t* gpp, const int* coeffs, int ch_red_m, int ch_red_n, int lld,
                     int pileup_guard, int cosmic_guard, uint32_t meas_time) {
  for (int i = 0; i < GPP_FILTER_COEFFS; ++i)
    if (reg_write1(gpp, GPP_REG_FLT_COEFF, (uint16_t)(coeffs[i] & 0xFFFF)) != 0) return -1;
  uint16_t setup[7] = {(uint16_t)ch_red_m,     (uint16_t)(ch_red_n - 16),     (uint16_t)lld,
                       (uint16_t)pileup_guard, (uint16_t)cosmic_guard,        (uint16_t)(meas_time & 0xFFFF),
                       (uint16_t)(meas_time >> 16)};
  if (reg_write(gpp, GPP_REG_SPECT_SETUP, setup, 7) != 0) return -1;
  // The default table: every leaf 65536, sent as its sum tree.
  for (int level = 0; level < GPP_LUT_LEVELS; ++level) {
    if (lut_select_level(gpp, level) != 0) return -1;
    // Level L holds 2<<L entries, each summing 2048>>(L+1) leaves of 65536. Level 10 has 2048
    // entries of 65536, level 9 has 131072, and level 0 has two halves of 67108864.
    uint32_t value = 65536u << (10 - level);
    for (int e = 0; e < (2 << level); ++e)
      if (lut_write_entry(gpp, value) != 0) return -1;
  }
  return 0;
}

// Truncates gain*32767 and saturates: 0.5 gives 16383, 2.5 gives 65535, and negatives or NaN give
// 0.
uint16_t gpp_gain_word(float gain) {
  double w = (double)gain * 32767.0;
  if (!(w > 0)) return 0;
  if (w >= 65535.0) return 65535;
  return (uint16_t)w;
}

int gpp_spectr_set_gain(gpp_t* gpp, float gain) { return reg_write1(gpp, GPP_REG_GAIN, gpp_gain_word(gain)); }

// Nothing is sent when a leaf is negative or a sum overflows. Sums are built in 64 bits so an
// overflow is caught and does not wrap. Level 10 is read at entries 0..2047.
int gpp_spectr_load_lut(gpp_t* gpp, const int* lut) {
  // levels[10] are the leaves; every level above is the pairwise sum of the
  // one below, down to the two halves of level 0.
  static thread_local uint64_t tree[GPP_LUT_LEVELS][GPP_LUT_LEAVES];
  for (int i = 0; i < GPP_LUT_LEAVES; ++i) {
    if (lut[i] < 0) {
      log_error("GPP lookup table leaf %d is negative!\n", i);
      return -1;
    }
    tree[10][i] = (uint64_t)lut[i];
  }
  for (int level = 10; level >= 1; --level)
    for (int i = 0; i < (2 << (level - 1)); ++i) tree[level - 1][i] = tree[level][2 * i] + tree[level][2 * i + 1];
  // Every other entry sums a subset of one of these halves, so checking level 0 covers the whole
  // tree.
  if (tree[0][0] > 0xFFFFFFFFu || tree[0][1] > 0xFFFFFFFFu) {
    log_error("GPP lookup table sums exceed 32 bits!\n");
    return -1;
  }
  for (int level = 0; level < GPP_LUT_LEVELS; ++level) {
    if (lut_select_level(gpp, level) != 0) return -1;
    for (int e = 0; e < (2 << level); ++e)
      if (lut_write_entry(gpp, (uint32_t)tree[level][e]) != 0) return -1;
  }
  return 0;
}

int gpp_spectr_enable(gpp_t* gpp, int enable) { return reg_write1(gpp, GPP_REG_SPECT_ENABLE, enable ? 1 : 0); }

// The same register reads nonzero while the clear runs. Polling follows gpp_spi_xfer: nine quick
// reads, then 50 µs sleeps, until CLEAR_WAIT_US or a stop.
int gpp_spectr_clear(gpp_t* gpp) {
  if (reg_write1(gpp, GPP_REG_SPECT_CLEAR, 1) != 0) return -1;
  long long deadline = now_us() + CLEAR_WAIT_US;
  for (int polls = 0;; ++polls) {
    uint16_t busy;
    if (reg_read(gpp, GPP_REG_SPECT_CLEAR, &busy, 1) != 0) return -1;
    if (busy == 0) return 0;
    if (stop_requested(gpp)) return -1;
    if (now_us() > deadline) {
      log_error("GPP spectrum clear timed out!\n");
      return -1;
    }
    if (polls > 8) usleep(50);
  }
}

int gpp_spectr_run(gpp_t* gpp) { return reg_write1(gpp, GPP_REG_SPECT_RUN, 1); }

// The ten info words, read before the channels, give five counts, each low word first. A bank
// switch is written at every multiple of GPP_BANK_CHANNELS, and a new block is read at every
// multiple of GPP_BLOCK_WORDS.
int gpp_spectr_read(gpp_t* gpp, int* spect, int length, uint32_t* num_ok, uint32_t* num_pu,
                    uint32_t* num_co, int* clock_time, int* live_time, int64_t* total) {
  if (!spect || length < 1 || length > GPP_SPECT_CHANNELS) return -1;
  uint16_t info[10];
  if (reg_read(gpp, GPP_REG_SPECT_INFO, info, 10) != 0) return -1;
  uint16_t block[GPP_BLOCK_WORDS];
  for (int i = 0; i < length; ++i) {
    int offset = i % GPP_BANK_CHANNELS;
    if (offset == 0 && reg_write1(gpp, GPP_REG_SPECT_BANK, (uint16_t)(i / GPP_BANK_CHANNELS)) != 0) return -1;
    if (offset % GPP_BLOCK_WORDS == 0 &&
        reg_read(gpp, (uint16_t)(GPP_REG_SPECT_DATA + offset), block, GPP_BLOCK_WORDS) != 0)
      return -1;
    // Sign-extended from 16 bits, so 0xFFFF becomes -1; total sums these signed values in 64 bits.
    spect[i] = (int16_t)block[offset % GPP_BLOCK_WORDS];
  }
  if (num_ok) *num_ok = lo_first(info);
  if (num_pu) *num_pu = lo_first(info + 2);
  if (num_co) *num_co = lo_first(info + 4);
  if (clock_time) *clock_time = ticks_to_us(lo_first(info + 6));
  if (live_time) *live_time = ticks_to_us(lo_first(info + 8));
  if (total) {
    int64_t sum = 0;
    for (int i = 0; i < length; ++i) sum += spect[i];
    *total = sum;
  }
  return 0;
}

int gpp_oscill_setup(gpp_t* gpp, int mode, int trig_level, int amp_min, int amp_max, int diff_min,
                     int diff_max, int bs_rem_grd_cntr, int bs_rem_diff_max) {
  // The eight words follow the argument order, each cut to 16 bits.
  uint16_t w[8] = {(uint16_t)mode,     (uint16_t)trig_level, (uint16_t)amp_min,         (uint16_t)amp_max,
                   (uint16_t)diff_min, (uint16_t)diff_max,   (uint16_t)bs_rem_grd_cntr, (uint16_t)bs_rem_diff_max};
  return reg_write(gpp, GPP_REG_OSC_SETUP, w, 8);
}

int gpp_oscill_arm(gpp_t* gpp) { return reg_write1(gpp, GPP_REG_OSC_ARM, 1); }

int gpp_oscill_data_read(gpp_t* gpp, int16_t* data, int length) {
  if (!data || length < 1 || length > GPP_OSC_SAMPLES) return -1;
  uint16_t bank[GPP_BANK_CHANNELS];
  // Whole banks are always read, but only the needed samples are copied. Example:
  // GPP_BANK_CHANNELS+1 samples read two banks and copy one sample from the second.
  for (int b = 0; b * GPP_BANK_CHANNELS < length; ++b) {
    if (reg_write1(gpp, GPP_REG_OSC_BANK, (uint16_t)b) != 0) return -1;
    if (reg_read(gpp, GPP_REG_OSC_DATA, bank, GPP_BANK_CHANNELS) != 0) return -1;
    int n = length - b * GPP_BANK_CHANNELS;
    if (n > GPP_BANK_CHANNELS) n = GPP_BANK_CHANNELS;
    for (int i = 0; i < n; ++i) data[b * GPP_BANK_CHANNELS + i] = (int16_t)bank[i];
  }
  return 0;
}

int gpp_read_irq_status(gpp_t* gpp, uint16_t* irq_status) {
  uint16_t st;
  if (reg_read(gpp, GPP_REG_IRQ, &st, 1) != 0) return -1;
  if (irq_status) *irq_status = st;
  return 0;
}

// gpp_wait_for_irq passes back the status it just read, so only those bits are reset.
int gpp_reset_irq(gpp_t* gpp, uint16_t irq_mask) { return reg_write1(gpp, GPP_REG_IRQ, irq_mask); }

// Returns 1 when an edge was consumed, 0 on a time-out or a stop (*finished=1), -1 on failure. A
// stop wins over an edge in the same wake-up. A negative gpio_fd is ignored by poll, which gives a
// plain wait on finish and time.
int irq_poll(int gpio_fd, int finished_fd, int timeout_ms, int* finished) {
  if (finished) *finished = 0;
  for (;;) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {gpio_fd, gpio_irq_events(), 0};
    if (finished_fd > 0) fds[n++] = {finished_fd, POLLIN, 0};
    int rc = poll(fds, (nfds_t)n, timeout_ms);
    if (rc < 0) {
      // A signal restarts the poll with the full time-out.
      if (errno == EINTR) continue;
      log_error("GPIO poll failed!\n");
      return -1;
    }
    if (rc == 0) return 0;
    if (n == 2 && (fds[1].revents & POLLIN)) {
      char buf[256];
      // Draining the finish descriptor keeps it from waking the next poll; at most 256 bytes are
      // consumed.
      ssize_t r = read(finished_fd, buf, sizeof buf);
      (void)r;
      if (finished) *finished = 1;
      return 0;
    }
    if (fds[0].revents & gpio_irq_events()) {
      gpio_irq_clear(gpio_fd);
      return 1;
    }
    if (fds[0].revents & POLLNVAL) {
      log_error("GPIO poll failed!\n");
      return -1;
    }
  }
}

// Returns the status once it meets irq_mask, 0 on a stop, -1 on an error. An irq_poll time-out
// only starts another round, so timeout_ms limits each wait, not the call. Without a line, level
// stays 1 and the status is read every 5 ms.
int gpp_wait_for_irq(gpp_t* gpp, int timeout_ms, uint16_t irq_mask, int finish_fd, int* finished) {
  // Without an interrupt line the status register is polled at this pace.
  constexpr int NO_LINE_POLL_MS = 5;
  for (;;) {
    if (finished && *finished) return 0;
    int level = 1;
    if (gpp->irq_fd > 0 && gpio_pin_get(gpp->pin_irq, &level) != 0) return -1;
    if (!level) {
      int fin = 0;
      if (irq_poll(gpp->irq_fd, finish_fd, timeout_ms, &fin) < 0) return -1;
      if (fin && finished) *finished = 1;
      if (fin) return 0;
      continue;
    }
    uint16_t st;
    if (gpp_read_irq_status(gpp, &st) != 0) return -1;
    // Pending bits are reset even when irq_mask ignores them, so they cannot hold the line.
    if (st && gpp_reset_irq(gpp, st) != 0) return -1;
    if (st & irq_mask) return st;
    // Nothing pending: without a line poll again shortly; with one, a line
    // stuck high must not turn this into a busy loop.
    if (gpp->irq_fd <= 0 || st == 0) {
      int fin = 0;
      if (irq_poll(-1, finish_fd, gpp->irq_fd <= 0 ? NO_LINE_POLL_MS : 1, &fin) < 0) return -1;
      if (fin) {
        if (finished) *finished = 1;
        return 0;
      }
    }
  }
}
