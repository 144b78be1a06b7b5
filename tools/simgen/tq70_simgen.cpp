// tq70_simgen: writes the data the daemon measures on a PC.
//
//   tq70_simgen DIR                 simulator files in DIR
//   tq70_simgen DIR --front-end ROOT  also the emulated front end's bitstream
//                                   and filter files under ROOT
//
// DIR receives sim_spectrum.txt (a natural-background spectrum of 1800 s,
// live and clock time in microseconds, then 1024 counts), sim_gamma.txt and
// sim_neutron.txt (51 one-second counts each), and sim_gamma_alarm.txt and
// sim_neutron_alarm.txt (30 s of a source passing by). The output is the
// same on every run.
#include "bg_model.h"

#include "etc/fsutil.h"
#include "hw/gpp_emul.h"
#include "hw/prng.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr double LIVE_S = 1800.0;
constexpr double DEAD_TIME_US = 2.0;
constexpr int COUNT_SECONDS = 51;
constexpr int ALARM_SECONDS = 30;
constexpr double NEUTRON_BG_CPS = 0.3;

bool write_values(const std::string& path, const long long* v, int n) {
  fs_make_parent_dirs(path.c_str());
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    fprintf(stderr, "tq70_simgen: cannot write %s\n", path.c_str());
    return false;
  }
  for (int i = 0; i < n; ++i) fprintf(f, "%lld\n", v[i]);
  return fclose(f) == 0;
}

bool write_simulator(const std::string& dir, prng_t* rng) {
  double rates[BG_MODEL_CHANNELS];
  bg_model_rates(rates);
  double total = 0;
  for (double r : rates) total += r;
  long long spect[BG_MODEL_CHANNELS + 2];
  double live_fraction = 1.0 / (1.0 + total * DEAD_TIME_US * 1e-6);
  spect[0] = (long long)(LIVE_S * 1e6);
  spect[1] = (long long)(LIVE_S / live_fraction * 1e6);
  for (int c = 0; c < BG_MODEL_CHANNELS; ++c) spect[c + 2] = std::llround(rates[c] * LIVE_S * live_fraction);

  double cps = total * live_fraction;
  long long gamma[COUNT_SECONDS], neutron[COUNT_SECONDS], gamma_alarm[ALARM_SECONDS], neutron_alarm[ALARM_SECONDS];
  for (long long& g : gamma) g = prng_poisson(rng, cps);
  for (long long& n : neutron) n = prng_poisson(rng, NEUTRON_BG_CPS);
  for (int t = 0; t < ALARM_SECONDS; ++t) {
    double pass = std::exp(-std::pow((t - 15) / 5.0, 2));
    gamma_alarm[t] = prng_poisson(rng, cps * (1 + 4 * pass));
    neutron_alarm[t] = prng_poisson(rng, NEUTRON_BG_CPS + 8 * pass);
  }
  bool ok = write_values(dir + "/sim_spectrum.txt", spect, BG_MODEL_CHANNELS + 2) &&
            write_values(dir + "/sim_gamma.txt", gamma, COUNT_SECONDS) &&
            write_values(dir + "/sim_neutron.txt", neutron, COUNT_SECONDS) &&
            write_values(dir + "/sim_gamma_alarm.txt", gamma_alarm, ALARM_SECONDS) &&
            write_values(dir + "/sim_neutron_alarm.txt", neutron_alarm, ALARM_SECONDS);
  if (ok) printf("tq70_simgen: %.0f counts/s of natural background in %s\n", cps, dir.c_str());
  return ok;
}

// The files the acquisition task loads, for the emulated front end: a
// trapezoidal shaping filter and a channel reduction of 2048 to 1024.
bool write_front_end(const std::string& root) {
  std::string bit = root + "/opt/fw/data/gpp.bit";
  fs_make_parent_dirs(bit.c_str());
  if (gpp_emul_write_bitstream(bit.c_str(), "6slx75lcsg484", 4096) != 0) {
    fprintf(stderr, "tq70_simgen: cannot write %s\n", bit.c_str());
    return false;
  }
  long long coeffs[80];
  for (int i = 0; i < 80; ++i) coeffs[i] = i < 20 ? 100 * (i + 1) : i < 60 ? 2000 : 100 * (80 - i);
  long long flt[8] = {16, 32, 16, 4, 0, 0, 32768, 16};
  return write_values(root + "/opt/cfg/gpp/flt_long.coe", coeffs, 80) &&
         write_values(root + "/opt/cfg/gpp/flt_params.dat", flt, 8);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && strcmp(argv[2], "--front-end") == 0)) {
    fprintf(stderr, "usage: tq70_simgen DIR [--front-end ROOT]\n");
    return 2;
  }
  prng_t rng;
  prng_seed(&rng, 70);
  if (!write_simulator(argv[1], &rng)) return 1;
  if (argc == 4 && !write_front_end(argv[3])) return 1;
  return 0;
}
