// The measurement source, chosen once at start.
#include "hw/acq.h"

#include "log/log.h"
#include "etc/sysroot.h"
#include "hw/gpp_emul.h"
#include "hw/gppcomm.h"
#include "hw/int_text_file.h"
#include "hw/sim_data.h"
#include "etc/params.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <unistd.h>

acq_t acq;

namespace {

// Settings of the front-end emulator's detector model.
constexpr const char* EMULATOR_MODEL = "/opt/cfg/gpp/emulator";

// Builds the device node from ACQ_SPI_BUS and ACQ_SPI_CS (bus 4, select 0 gives "/dev/spidev4.0")
// and looks for it under the root; a path that does not resolve counts as absent.
bool spi_node_present() {
  char node[64], path[PATH_MAX];
  snprintf(node, sizeof node, "/dev/spidev%d.%d", ACQ_SPI_BUS, ACQ_SPI_CS);
  return sysroot_path(node, path, sizeof path) == 0 && access(path, F_OK) == 0;
}

bool start_emulator(const char* spectrum_file) {
  // Static, so the configuration lives on after this call returns.
  static gpp_emul_cfg_t cfg;
  gpp_emul_default_cfg(&cfg);
  char path[PATH_MAX], err[96];
  int live = 0, clock = 0;
  // Any of three failures rejects the file: a path that does not resolve, a spectrum that does not
  // read, or a live time that is not positive.
  if (sysroot_path(spectrum_file, path, sizeof path) != 0 ||
      int_text_file_read_spectrum(path, &live, &clock, cfg.spectrum, GPP_EMUL_CHANNELS, err, sizeof err) != INT_TEXT_FILE_OK ||
      live <= 0) {
    log_error("Front-end emulator spectrum '%s' unusable, emulator not started!\n", spectrum_file);
    return false;
  }
  // The live time is divided down to seconds: 600000000 gives 600 s.
  cfg.spectrum_seconds = live / 1e6;
  cfg.seed = (uint64_t)time(nullptr);
  // The model's settings beside the front end's files: speed, the
  // detector's gain error and drift, a check source.
  if (sysroot_path(EMULATOR_MODEL, path, sizeof path) == 0 && gpp_emul_read_model(path, &cfg) == 0)
    log_write("HW", "Front-end emulator: speed %g, gain error %g, drift %g/h, Cs-137 source %g/s.\n", cfg.speed,
              cfg.gain_error, cfg.drift_per_hour, cfg.cs137_cps);
  return gpp_emul_start(&cfg) == 0;
}

} // namespace

int acq_init(acq_t* a, const acq_callbacks_t* cb) {
  const hal_t& h = params.hal;
  // Any one configured simulator path selects the simulator, and the front end is then never
  // started.
  if (h.sim_spect_path[0] || h.sim_total_path[0] || h.sim_neutron_path[0]) {
    a->source = ACQ_SOURCE_SIMULATOR;
    log_write("HW", "Measuring from the data simulator.\n");
    return sim_data_init(&sim_data, h.sim_spect_path, h.sim_total_path, h.sim_neutron_path, cb->sim_spect,
                         cb->sim_total, cb->arg);
  }
  a->source = ACQ_SOURCE_FRONT_END;
  // When the emulator is not chosen, the source stays FRONT_END and the real driver starts anyway;
  // both front-end sources go through gppcomm_init.
  if (!spi_node_present() && h.gpp_emulator[0] && start_emulator(h.gpp_emulator)) {
    a->source = ACQ_SOURCE_EMULATOR;
    log_write("HW", "Measuring from the front-end emulator.\n");
  }
  return gppcomm_init(&gppcomm, ACQ_SPI_BUS, ACQ_SPI_CS, "FPGA_INT_INIT_B", "FPGA_INT_DONE", "FPGA_INT_PROG_B",
                      "FPGA_INT_IRQ", cb->counter, cb->spect, cb->arg);
}

void acq_shut(acq_t* a) {
  // Swapping in NONE first makes a second call do nothing, and acq_is_ok reports 0 from then on.
  int source = a->source.exchange(ACQ_SOURCE_NONE);
  if (source == ACQ_SOURCE_SIMULATOR) sim_data_shut(&sim_data);
  if (source == ACQ_SOURCE_FRONT_END || source == ACQ_SOURCE_EMULATOR) gppcomm_shut(&gppcomm);
  // The emulator is stopped only after the driver that talks to it.
  if (source == ACQ_SOURCE_EMULATOR) gpp_emul_stop();
}

int acq_is_ok(acq_t* a) {
  switch (a->source.load()) {
  case ACQ_SOURCE_SIMULATOR:
    return sim_data.running.load() && sim_data.spect.init;
  case ACQ_SOURCE_FRONT_END:
  case ACQ_SOURCE_EMULATOR:
    return gppcomm_is_ok(&gppcomm);
  default:
    return 0;
  }
}

int acq_make_alarm(acq_t* a, int alarm_type) {
  if (a->source != ACQ_SOURCE_SIMULATOR) return -1;
  return sim_data_make_alarm(&sim_data, alarm_type);
}
