// Cost of one second of measurement processing on the acquisition thread:
// twenty 50 ms counter read-outs, the one-second counter and the spectrum,
// through the callbacks, dose and background, to the totals and spectrum
// events framed and queued for a client.
#include "comm/broadcast.h"
#include "etc/queue.h"
#include "hw/sim_data.h"
#include "main/cb_meas.h"
#include "etc/params.h"
#include "math/bg.h"
#include "math/dose.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <vector>

namespace {

int client_queue = -1;

// Stands in for a transport: offers the frame to one client's writer queue.
int to_queue(const uint8_t* frame, int len, comm_broadcast_filter_t, int) {
  return queue_send(client_queue, frame, (size_t)len, 0);
}

void setup() {
  params_init(&params);
  dose_init();
  bg_init(&bg);
  broadcast_init(nullptr);
  broadcast_add(to_queue, 0);
  if (client_queue < 0) client_queue = queue_open("/bench_meas", O_CREAT | O_RDWR | O_NONBLOCK, 64, 8192);
}

gpp_spect_t* make_spectrum() {
  static gpp_spect_t sp;
  prng_t rng;
  prng_seed(&rng, 1);
  for (int i = 0; i < 1024; ++i) sp.spect_lin[i] = (int)prng_poisson(&rng, 0.3 + 30.0 * (i < 200));
  for (int k = 0; k < 256; ++k)
    sp.spect_sqr[k] = sp.spect_lin[4 * k] + sp.spect_lin[4 * k + 1] + sp.spect_lin[4 * k + 2] + sp.spect_lin[4 * k + 3];
  sp.clock_time = 1000000;
  sp.live_time = 999000;
  return &sp;
}

void BM_FrontEndSecond(benchmark::State& state) {
  setup();
  gpp_spect_t* sp = make_spectrum();
  gpp_counter_t fast = {GPP_COUNTER_50MS, 15, 0, 0, 0, 0, 0};
  gpp_counter_t second = {GPP_COUNTER_1S, 300, 2, 0, 0, 0, 0};
  int frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) cb_gpp_counter_event(&fast, 0);
    cb_gpp_counter_event(&second, 0);
    sp->seq_number++;
    cb_gpp_spect_event(sp, 0);
    state.PauseTiming();
    frames = queue_drain(client_queue); // the client's writer thread, not timed
    state.ResumeTiming();
  }
  state.counters["frames_per_second"] = frames; // totals, two spectra
  benchmark::DoNotOptimize(cb_meas.total);
}
BENCHMARK(BM_FrontEndSecond)->Unit(benchmark::kMicrosecond);

void BM_SimulatorSecond(benchmark::State& state) {
  setup();
  static sim_data_t sim;
  sim.sim_spect_event = cb_sim_spect_event;
  sim.sim_total_event = cb_sim_total_event;
  prng_seed(&sim.rng, 2);
  sim.spect.init = 1;
  sim.spect.clock_time = sim.spect.live_time = 1800000000;
  for (int i = 0; i < 1024; ++i) sim.spect.spect[i] = 540000 / (i + 10);
  sim.total.init = sim.neutron.init = 1;
  sim.total.max_pos = sim.neutron.max_pos = 1;
  sim.total.total[0] = 300;
  int frames = 0;
  for (auto _ : state) {
    sim_data_step(&sim);
    state.PauseTiming();
    frames = queue_drain(client_queue);
    state.ResumeTiming();
  }
  state.counters["frames_per_second"] = frames;
}
BENCHMARK(BM_SimulatorSecond)->Unit(benchmark::kMicrosecond);

} // namespace
