// Register interface of the front-end processor (the gate array behind the
// detector): one SPI message of 16-bit words per register access, plus the
// interrupt line. It keeps no state beyond the handle and makes no policy.
//
// Every operation returns 0, or -1 when a transfer failed or the device did
// not answer within its bound: a failed read never yields data, so callers
// skip the round instead of using the 0xFFFF fill of a dead bus. Output
// pointers may be null and are then skipped.
#pragma once

#include "hw/spi.h"

#include <atomic>
#include <cstdint>

// Register addresses; a write sets bit 15 of the address word.
#define GPP_REG_SIGNATURE 0x0000
#define GPP_REG_REVISION 0x0002
#define GPP_REG_INFO 0x0004
#define GPP_REG_TEST 0x0006
#define GPP_REG_CONTROL 0x0800
#define GPP_REG_IRQ 0x1000
#define GPP_REG_AUX_STATUS 0x1800
#define GPP_REG_AUX_START 0x1801
#define GPP_REG_AUX_RX 0x1803
#define GPP_REG_OSC_SETUP 0x2000
#define GPP_REG_OSC_BANK 0x2008
#define GPP_REG_OSC_ARM 0x2010
#define GPP_REG_OSC_DATA 0x2400
#define GPP_REG_FLT_COEFF 0x2800
#define GPP_REG_GAIN 0x2801
#define GPP_REG_SPECT_SETUP 0x2802
#define GPP_REG_LUT_LEVEL 0x2809
#define GPP_REG_LUT_ENTRY 0x280B
#define GPP_REG_SPECT_ENABLE 0x2810
#define GPP_REG_SPECT_CLEAR 0x2811
#define GPP_REG_SPECT_RUN 0x2812
#define GPP_REG_SPECT_BANK 0x2813
#define GPP_REG_SPECT_INFO 0x2820
#define GPP_REG_SPECT_DATA 0x2C00
#define GPP_REG_CNT1_SETUP 0x3000
#define GPP_REG_CNT1_CTRL 0x3003
#define GPP_REG_CNT1_VALUES 0x3008
#define GPP_REG_CNT2_SETUP 0x3800
#define GPP_REG_CNT2_CTRL 0x3803
#define GPP_REG_CNT2_VALUES 0x3808
#define GPP_WRITE 0x8000

// Control register bits.
#define GPP_CTRL_LED 0x0001
#define GPP_CTRL_ADC_CLOCK 0x0002
#define GPP_CTRL_CS_MASK 0x001C
#define GPP_CTRL_MON_VAUX 0x0020
#define GPP_CTRL_HV_ENABLE 0x0040

// Interrupt status bits.
#define GPP_IRQ_SPECTRUM 0x0004
#define GPP_IRQ_COUNTER1 0x0008
#define GPP_IRQ_COUNTER2 0x0010

// Auxiliary SPI devices behind the gate array.
#define GPP_AUX_HV_DAC 1
#define GPP_AUX_MONITOR_ADC 2

#define GPP_SIGNATURE 0xDABA0605u
#define GPP_SPECT_CHANNELS 2048
#define GPP_BANK_CHANNELS 1024
#define GPP_BLOCK_WORDS 64
#define GPP_FILTER_COEFFS 80
#define GPP_LUT_LEAVES 2048
#define GPP_LUT_LEVELS 11
#define GPP_OSC_SAMPLES 2048
#define GPP_CLOCK_HZ 40000000

struct gpp_t {
  spi_t* spi; // not owned
  int pin_irq;
  int irq_fd;
  int baud_rate;
  float hv_min, hv_max; // volts; requests are clamped to this range
  float div_to_hv;      // volts per DAC step of the high-voltage supply
  float hv_adc_k;       // volts per ADC step of the high-voltage monitor
  float vaux_adc_k;     // volts per ADC step of the auxiliary monitor
  // The owner's stop request (may be null): the waits on the device give up
  // when it is set, so a dead device cannot hold up a shutdown.
  const std::atomic<int>* finish;
};

int gpp_init(gpp_t* gpp, spi_t* spi, const char* pin_irq, int baud_rate);
void gpp_shut(gpp_t* gpp);
// -1 (nothing changed) when div_to_hv is not positive.
int gpp_set_params(gpp_t* gpp, float hv_min, float hv_max, float div_to_hv, float hv_adc_k,
                   float vaux_adc_k);

int gpp_read_sig_rev(gpp_t* gpp, uint32_t* sig, uint32_t* rev);
int gpp_read_info_reg(gpp_t* gpp, uint32_t* info);
int gpp_read_test_reg(gpp_t* gpp, uint16_t* test_reg);
int gpp_write_test_reg(gpp_t* gpp, uint16_t test_reg);

// set: 0 off, 1 on, 2 toggle.
int gpp_led_set(gpp_t* gpp, int set);
int gpp_adc_clock_en(gpp_t* gpp, int enable);
int gpp_hv_enable(gpp_t* gpp, int enable);
// cs_no 0 (none) .. 3.
int gpp_cs_select(gpp_t* gpp, int cs_no);
// 0: high-voltage monitor, 1: auxiliary voltage.
int gpp_ch_select(gpp_t* gpp, int ch_state);

int gpp_spi_xfer(gpp_t* gpp, uint16_t tx_data, uint16_t* rx_data);
int gpp_hv_set_div(gpp_t* gpp, int div);
int gpp_hv_get_div(gpp_t* gpp, int* div);
int gpp_vaux_get_div(gpp_t* gpp, int* div);
int gpp_hv_get_volt(gpp_t* gpp, float* volt);
int gpp_vaux_get_volt(gpp_t* gpp, float* volt);
// The DAC value for a request: clamped to [hv_min, hv_max], divided by
// div_to_hv and truncated, clamped to the 12 bits of the DAC word.
int gpp_hv_volt_to_div(const gpp_t* gpp, float val);
// 0 when the monitor reads back within 1 % of the programmed voltage, 1 when
// it does not, -1 when the device cannot be reached.
int gpp_hv_set_volt(gpp_t* gpp, float val);

int gpp_counter1_setup(gpp_t* gpp, uint32_t period, int autoreload);
int gpp_counter1_run(gpp_t* gpp);
int gpp_counter1_stop_clear(gpp_t* gpp);
int gpp_counter1_read(gpp_t* gpp, uint32_t* cntr1, uint32_t* cntr2, uint32_t* cntr3);
int gpp_counter2_setup(gpp_t* gpp, uint32_t period, int autoreload);
int gpp_counter2_run(gpp_t* gpp);
int gpp_counter2_stop_clear(gpp_t* gpp);
int gpp_counter2_read(gpp_t* gpp, uint32_t* cntr1, uint32_t* cntr2, uint32_t* cntr3);

int gpp_spectr_setup(gpp_t* gpp, const int* coeffs, int ch_red_m, int ch_red_n, int lld,
                     int pileup_guard, int cosmic_guard, uint32_t meas_time);
// The gain word: truncate(gain x 32767), clamped to 0..65535.
uint16_t gpp_gain_word(float gain);
int gpp_spectr_set_gain(gpp_t* gpp, float gain);
// lut: 2048 leaves, each >= 0, whose sum fits 32 bits; -1 otherwise.
int gpp_spectr_load_lut(gpp_t* gpp, const int* lut);
int gpp_spectr_enable(gpp_t* gpp, int enable);
int gpp_spectr_clear(gpp_t* gpp);
int gpp_spectr_run(gpp_t* gpp);
// length: 1..2048 channels. Times in microseconds.
int gpp_spectr_read(gpp_t* gpp, int* spect, int length, uint32_t* num_ok, uint32_t* num_pu,
                    uint32_t* num_co, int* clock_time, int* live_time, int64_t* total);

int gpp_oscill_setup(gpp_t* gpp, int mode, int trig_level, int amp_min, int amp_max, int diff_min,
                     int diff_max, int bs_rem_grd_cntr, int bs_rem_diff_max);
int gpp_oscill_arm(gpp_t* gpp);
// length: 1..2048 samples.
int gpp_oscill_data_read(gpp_t* gpp, int16_t* data, int length);

int gpp_read_irq_status(gpp_t* gpp, uint16_t* irq_status);
int gpp_reset_irq(gpp_t* gpp, uint16_t irq_mask);
// Waits for an interrupt with a bit of irq_mask: its status bits (already
// cleared in the device); 0 when finish_fd became readable (finished set) ;
// -1 when the device cannot be read.
int gpp_wait_for_irq(gpp_t* gpp, int timeout_ms, uint16_t irq_mask, int finish_fd, int* finished);
// 1 on an interrupt edge, 0 on a time-out or the finish descriptor
// (finished set), -1 when poll fails.
int irq_poll(int gpio_fd, int finished_fd, int timeout_ms, int* finished);
