// Front-end emulator: a model of the gate array behind the device seam.
//
// It answers the register map over emulated SPI (signature, revision, info,
// test and control registers, the auxiliary SPI master with the
// high-voltage DAC and the monitor ADC, filter, gain, lookup table, the
// spectrometer and both counters), accepts a bitstream on the configuration
// port (PROG_B, INIT_B, DONE) and raises the interrupt line. Counts and
// spectra are drawn with counting noise from a stored spectrum, scaled by
// the digital gain and the high voltage as a photomultiplier would.
//
// The emulator has no thread: its clock is the monotonic clock times a speed
// factor, and everything due is worked out when the host next touches it.
// The interrupt line's descriptor is a timer armed for the next event, so a
// host waiting for the line wakes when the emulated front end would raise
// it. Tests run it many times faster than real time.
//
// The image it accepts on the configuration port: any bytes, the sync word
// AA 99 55 66, a 32-bit big-endian payload length, and that many payload
// bytes; DONE rises after the last one.
//
// Calls from the acquisition thread and from a test thread are serialised
// by one mutex.
#pragma once

#include "hw/hwio.h"

#include <cstdint>

#define GPP_EMUL_CHANNELS 1024
// GPIO numbers the emulator gives its four lines.
#define GPP_EMUL_PIN_INITB 1
#define GPP_EMUL_PIN_DONE 2
#define GPP_EMUL_PIN_PROGB 3
#define GPP_EMUL_PIN_IRQ 4
// The SPI bus and chip select the front end sits on.
#define GPP_EMUL_SPI_BUS 4
#define GPP_EMUL_SPI_CS 0
// Board constants the model shares with the real board.
#define GPP_EMUL_VOLTS_PER_DAC_STEP 0.25
#define GPP_EMUL_HV_ADC_K 0.5172363519668579
#define GPP_EMUL_VAUX_ADC_K 0.00347900390625
#define GPP_EMUL_VAUX_VOLTS 5.5
// The operating point at which the stored spectrum was taken.
#define GPP_EMUL_NOMINAL_HV 650.0
#define GPP_EMUL_HV_EXP 8.127

struct gpp_emul_faults_t {
  int spi_fail;         // every SPI transfer fails
  int initb_stuck_low;  // INIT_B never rises after PROG_B
  int crc_error;        // INIT_B falls once configuration data arrive
  int done_never;       // DONE never rises
  int aux_dead;         // the auxiliary SPI master never finishes
  int clear_stuck;      // clearing the spectrum memory never finishes
  double hv_monitor_error; // relative error of the high-voltage monitor
  uint16_t fail_cmd;    // messages with this command word (write bit included) ...
  int fail_cmd_times;   // ... fail this many more times, then work again
  int spect_stall;      // a spectrum period never ends (its interrupt is lost)
  int irq_dead;         // the interrupt line never rises
};

struct gpp_emul_cfg_t {
  double speed; // emulated seconds per real second
  uint32_t signature, revision, info;
  int spectrum[GPP_EMUL_CHANNELS]; // stored counts
  double spectrum_seconds;         // live time they took
  double dead_time_us;             // per detected event
  // The detector's own gain relative to the one the stored spectrum was
  // taken with (1.0: its lines sit where they were measured), and how it
  // drifts: a relative change per emulated hour, as temperature would.
  double gain_error;
  double drift_per_hour;
  // A Cs-137 check source beside the detector: counts per second in its
  // 662 keV line (0: none), the line's relative FWHM, and its Compton
  // continuum below the edge.
  double cs137_cps;
  double cs137_fwhm;
  uint64_t seed;
  gpp_emul_faults_t faults;
};

// What a test may inspect.
struct gpp_emul_state_t {
  int configured;
  int config_payload_bytes;
  int prog_pulses;
  uint16_t control;
  uint16_t test_reg;
  uint16_t gain_word;
  int hv_dac;
  int coeff_count;
  int coeffs[80];
  uint16_t spect_setup[7];
  int lut_level_entries[11];
  uint32_t lut_leaves[2048];
  int lut_tree_consistent; // every entry is the sum of its two children
  int spect_enabled;
  int spectra_completed;
  uint32_t cnt_period[2];
  int cnt_autoreload[2];
  int cnt_running[2];
  uint16_t irq_status;
  int protocol_errors; // messages of the wrong length or to unknown registers
  int injected_failures; // transfers failed by fail_cmd
};

// Where the Cs-137 line of a check source lies at the nominal operating
// point (662 keV at 3 keV per channel).
#define GPP_EMUL_CS137_CHANNEL 220.66
// Compton continuum of the check source per count in its line.
#define GPP_EMUL_CS137_COMPTON 1.5

// cfg with the expected signature, real time, a flat spectrum of 300 counts
// per second, no gain error, no source and no faults.
void gpp_emul_default_cfg(gpp_emul_cfg_t* cfg);
// Creates the model and selects it as the device back end; 0 or -1.
int gpp_emul_start(const gpp_emul_cfg_t* cfg);
// Deselects it (back to the Linux back end) and frees it.
void gpp_emul_stop();
const hwio_ops_t* gpp_emul_ops();
void gpp_emul_set_faults(const gpp_emul_faults_t* faults);
void gpp_emul_snapshot(gpp_emul_state_t* out);
// Messages seen with this command word (write bit included) since start.
int gpp_emul_msg_count(uint16_t cmd_word);
// The expected rate of the emulated detector at its current operating
// point, counts per second before dead time.
double gpp_emul_rate();
// How far the stored spectrum is stretched at the current operating point
// (1.0: every line where it was measured).
double gpp_emul_stretch();
// Reads the model settings a file gives (key = value; lines: speed,
// gain_error, drift_per_hour, cs137_cps, cs137_fwhm, dead_time_us) into
// cfg. 0; 1 when there is no such file (cfg unchanged); -1 when a value is
// unusable (logged; cfg unchanged).
int gpp_emul_read_model(const char* path, gpp_emul_cfg_t* cfg);
// Writes an image the emulator accepts, in the .bit container with the
// given part name; 0 or -1.
int gpp_emul_write_bitstream(const char* path, const char* part_name, int payload_bytes);
