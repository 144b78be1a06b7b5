// The acquisition task: the one thread that owns the front end.
//
// Threads: the acquisition thread configures the FPGA, programs the front
// end and then turns each interrupt into a callback on itself — a counter
// record 20 times a second (type 1) and once a second (type 2), and a
// spectrum once a second. Operating-point changes (gppcomm_set_params, from
// the spectrum callback or another thread) only mark reload_params; the
// acquisition thread applies them between two spectra. The saver thread
// writes the operating point to its file, so the acquisition thread never
// waits on the disk. The status task reads gppcomm_is_ok, which holds only
// while spectra keep arriving.
#pragma once

#include "etc/thread.h"
#include "hw/fpga_cfg.h"
#include "hw/gpp.h"
#include "hw/gpp_files.h"
#include "hw/spi.h"

#include <atomic>
#include <mutex>

#define GPP_LIN_CHANNELS 1024
#define GPP_SQR_CHANNELS 256
#define GPP_COUNTER_50MS 1
#define GPP_COUNTER_1S 2

struct gpp_counter_t {
  int type; // GPP_COUNTER_50MS or GPP_COUNTER_1S
  int gamma_ok, gamma_pu, gamma_co;
  int neut_all, neut_ok, gm; // no such counters on this front end: 0
};

struct gpp_spect_t {
  int seq_number;
  int live_time, clock_time; // microseconds
  int total;
  int spect_lin[GPP_LIN_CHANNELS];
  int spect_sqr[GPP_SQR_CHANNELS]; // sums of four channels of spect_lin
};

typedef void (*gpp_counter_event_t)(gpp_counter_t* counter, int arg);
typedef void (*gpp_spect_event_t)(gpp_spect_t* spect, int arg);

struct gppcomm_t {
  thread_t thread;
  int arg;
  std::atomic<int> finish;
  std::atomic<int> is_ok;
  int spi_no, spi_cs;
  std::atomic<int> reload_params;
  char pin_initb[32], pin_done[32], pin_progb[32], pin_irq[32];
  spi_t fpga_spi;
  fpga_cfg_t fpga_cfg;
  gpp_t gpp;
  gain_params_t params; // under params_lock: written from other threads
  std::mutex params_lock;
  int spect_seq_no;
  gpp_counter_event_t counter_event;
  gpp_spect_event_t spect_event;
  // owned by the acquisition thread
  std::atomic<int> running; // threads started, not yet shut
  int configured;       // the front end is measuring
  int rearm_pending;    // the next spectrum period still has to be started
  int periods_without_spectrum; // one-second counter periods since the last spectrum
  std::atomic<long long> last_spectrum_us; // monotonic time of the last spectrum (or of the start)
  gpp_spect_t spect;
  int coeffs[GPP_FILTER_COEFFS + 1];
  int flt_params[8 + 1];
  int lut[GPP_LUT_LEAVES + 1];
  // the operating point's file, written by the saver thread
  thread_t saver;
  event_t save_event;
  std::atomic<int> save_pending;
  std::atomic<int> save_failures;
};

extern gppcomm_t gppcomm;

// Starts the acquisition thread (and the saver); 0, or -1 when a thread
// cannot be started.
int gppcomm_init(gppcomm_t* gppcomm, int spi_no, int spi_cs, const char* pin_initb, const char* pin_done,
                 const char* pin_progb, const char* pin_irq, gpp_counter_event_t counter_event,
                 gpp_spect_event_t spect_event, int arg);
// Stops both threads (a pending save is written first); safe when init
// failed or was never called.
void gppcomm_shut(gppcomm_t* gppcomm);
void gppcomm_get_params(gppcomm_t* gppcomm, gain_params_t* params);
// Takes the operating point; the acquisition thread applies it after the
// next spectrum read-out and the saver writes it to its file. Returns 0.
int gppcomm_set_params(gppcomm_t* gppcomm, const gain_params_t* params);
// 1 while the front end measures: set up, the last round read, and a
// spectrum arrived within the last few seconds.
int gppcomm_is_ok(gppcomm_t* gppcomm);
