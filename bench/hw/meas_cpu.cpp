// CPU use of corvid measuring on the data simulator while two clients
// receive every event: starts the daemon in a sandbox root on a generated
// natural-background spectrum, connects two TCP clients with their event
// filters on, reads for the given seconds (30 by default) and prints the
// daemon's user + system time as a percentage of one core.
#include "bg_model.h"
#include "corvid_daemon.h"
#include "link_client.h"
#include "process_cpu.h"
#include "simulator.h"

#include <cmath>
#include <cstdio>

using namespace link_test;

int main(int argc, char** argv) {
  int seconds_to_run = argc > 1 ? atoi(argv[1]) : 30;
  Corvid d;
  double rates[BG_MODEL_CHANNELS];
  bg_model_rates(rates);
  std::vector<int> counts;
  for (double r : rates) counts.push_back((int)std::llround(r * 1800));
  sim_test::lay_out_simulator(d.root, {sim_test::spectrum_file(1800000000, 1800000000, counts),
                                       "310 305 322 298 315", "0 1 0", "", ""});
  if (!d.start()) {
    fprintf(stderr, "corvid did not start\n");
    return 1;
  }
  auto clients = event_clients(d.port, 2);
  if (clients.empty()) {
    fprintf(stderr, "clients could not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(1));
  double c0 = process_cpu_seconds(d.pid);
  auto t0 = steady_clock::now();
  int spectra = 0, totals = 0, others = 0;
  while (steady_clock::now() - t0 < seconds(seconds_to_run))
    for (auto& c : clients)
      for (const Frame& f : c->collect(milliseconds(20))) {
        if (f.cmd == R52_EVT_SPECTRUM) ++spectra;
        else if (f.cmd == R52_EVT_TOTAL) ++totals;
        else ++others;
      }
  double wall = duration<double>(steady_clock::now() - t0).count();
  double used = process_cpu_seconds(d.pid) - c0;
  printf("corvid CPU on the simulator over %.1f s with 2 clients receiving every event: %.3f %% of one core "
         "(%.2f s of CPU; per client per second %.2f spectrum, %.2f totals, %.2f other events)\n",
         wall, 100.0 * used / wall, used, spectra / 2.0 / wall, totals / 2.0 / wall, others / 2.0 / wall);
  d.stop();
  return 0;
}
