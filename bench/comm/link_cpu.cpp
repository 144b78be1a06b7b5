// CPU use of an idle corvid serving five clients with their event filters
// on: starts the daemon in a sandbox root, connects five TCP clients, reads
// their events for the given seconds (30 by default) and prints the
// daemon's user + system time as a percentage of one core.
#include "corvid_daemon.h"
#include "link_client.h"
#include "process_cpu.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace link_test;

int main(int argc, char** argv) {
  int seconds_to_run = argc > 1 ? atoi(argv[1]) : 30;
  Corvid d;
  if (!d.start()) {
    fprintf(stderr, "corvid did not start\n");
    return 1;
  }
  auto clients = event_clients(d.port, 5);
  if (clients.empty()) {
    fprintf(stderr, "clients could not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(1));
  double c0 = process_cpu_seconds(d.pid);
  auto t0 = steady_clock::now();
  int events = 0;
  while (steady_clock::now() - t0 < seconds(seconds_to_run))
    for (auto& c : clients) events += c->count(R52_EVT_STATUS, milliseconds(20));
  double wall = duration<double>(steady_clock::now() - t0).count();
  double used = process_cpu_seconds(d.pid) - c0;
  printf("corvid CPU over %.1f s with 5 clients, filters on: %.3f %% of one core "
         "(%.2f s of CPU; %d status events received, %.1f per client per second)\n",
         wall, 100.0 * used / wall, used, events, events / 5.0 / wall);
  d.stop();
  return 0;
}
