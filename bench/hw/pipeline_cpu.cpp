// CPU use of corvid doing its whole measuring job on the data simulator:
// survey recording on, an assay of three components running (evaluated every
// 30 s), background stabilisation, and five TCP clients receiving every
// event. Reads for the given seconds (90 by default, so that three
// evaluations and three background gain-control runs fall inside) and prints
// the daemon's user + system time as a percentage of one core. Goal: below
// 2 % of a core.
#include "bg_model.h"
#include "corvid_daemon.h"
#include "link_client.h"
#include "process_cpu.h"
#include "simulator.h"

#include <cmath>
#include <cstdio>
#include <memory>

using namespace link_test;

namespace {

// Calibration method 1: three components, every spectrum the background
// model's shape at a different strength, measured for an hour; the assay
// runs far longer than the measurement.
bool set_up_method(Link& link, const double* rates) {
  auto m = std::make_unique<R52_calibration_methods>();
  memset(m.get(), 0, sizeof *m);
  R52_copy_text(m->update_method, sizeof m->update_method, "Not defined 1");
  const char* names[] = {"BG", "K-40", "U-238", "Th-232"};
  const double lines_kev[][2] = {{0, 0}, {1380, 1540}, {560, 660}, {2500, 2700}};
  for (int r = 0; r < 7; ++r) {
    R52_calib_methods& row = m->method[r];
    R52_copy_text(row.method_name, sizeof row.method_name, "Bench");
    row.rank = (uint16_t)r;
    row.meas_time = 3600;
    if (r == 0 || r > 3) continue;
    R52_copy_text(row.component, sizeof row.component, names[r]);
    row.enabled = 1;
    row.value[r - 1] = 100.0f;
    row.correction_factor = 1.0f;
    row.roi_low[0] = (float)lines_kev[r][0];
    row.roi_high[0] = (float)lines_kev[r][1];
    row.det_limit = 1.0f;
  }
  std::optional<Frame> saved;
  for (int i = 0; i < 100 && !(saved && saved->error == 0); ++i) {
    if (i) std::this_thread::sleep_for(milliseconds(50));
    saved = link.call(R52_CMD_SAVE_CALIBRATION_METHODS, *m);
  }
  if (!saved || saved->error) return false;
  for (int rank : {0, 1, 2, 3}) {
    auto w = std::make_unique<R52_calib_spectrum>();
    memset(w.get(), 0, sizeof *w);
    w->rank = (uint16_t)rank;
    R52_copy_text(w->method, sizeof w->method, "Bench");
    w->spect.nch = 1024;
    w->spect.live_time = w->spect.clock_time = 3600000000u;
    for (int i = 0; i < 1024; ++i) w->spect.spectrum[i] = (uint32_t)std::llround(rates[i] * 3600 * (1 + 0.3 * rank));
    auto up = link.call(R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, *w);
    if (!up || up->error) return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  int seconds_to_run = argc > 1 ? atoi(argv[1]) : 90;
  Corvid d;
  double rates[BG_MODEL_CHANNELS];
  bg_model_rates(rates);
  std::vector<int> counts;
  for (double r : rates) counts.push_back((int)std::llround(r * 1800));
  sim_test::lay_out_simulator(d.root, {sim_test::spectrum_file(1800000000, 1800000000, counts),
                                       "310 305 322 298 315", "0 1 0", "", ""});
  std::filesystem::create_directories(d.root.file("opt/data"));
  write_file(d.root.file("opt/cfg/public"), "active_meas_method = 1;\n");
  if (!d.start()) {
    fprintf(stderr, "corvid did not start\n");
    return 1;
  }
  auto clients = event_clients(d.port, 5);
  if (clients.empty()) {
    fprintf(stderr, "clients could not connect\n");
    return 1;
  }
  Link& control = *clients[0];
  if (!set_up_method(control, rates)) {
    fprintf(stderr, "calibration method not set up\n");
    return 1;
  }
  auto survey = control.call(R52_CMD_RECORD_SURVEY, uint32_t(1));
  auto assay = control.call(R52_CMD_START_ASSAY_ACC_SPECTRUM);
  if (!survey || survey->error || !assay || assay->error) {
    fprintf(stderr, "survey or assay not started\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(1));
  double c0 = process_cpu_seconds(d.pid);
  auto t0 = steady_clock::now();
  long events = 0, results = 0;
  while (steady_clock::now() - t0 < seconds(seconds_to_run))
    for (auto& c : clients)
      for (const Frame& f : c->collect(milliseconds(10))) {
        ++events;
        results += f.cmd == R52_EVT_ASSAY_RESULTS;
      }
  double wall = duration<double>(steady_clock::now() - t0).count();
  double used = process_cpu_seconds(d.pid) - c0;
  printf("corvid CPU on the simulator over %.1f s, survey recording, an assay of 3 components and 5 clients "
         "receiving every event: %.3f %% of one core (%.2f s of CPU; %.1f events per client per second, %ld "
         "assay results per client)\n",
         wall, 100.0 * used / wall, used, events / 5.0 / wall, results / 5);
  d.stop();
  return 0;
}
