// The worst second of the spectrum pipeline: background gain control on
// 30 s of natural background and the assay's least-squares evaluation
// (three components, K, U and Th) falling due in the same second, with the
// live, stabilisation and assay spectra and the results framed for a client.
// The instrument's processor is about ten times slower than a PC, and the
// second must never overrun: the goal here is below 20 ms.
#include "math/synth.h"
#include "bg_model.h"
#include "comm/broadcast.h"
#include "etc/params.h"
#include "etc/queue.h"
#include "hw/prng.h"
#include "main/assay.h"
#include "main/bg_stab.h"
#include "main/spect_proc.h"
#include "math/spectrum.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>

namespace {

int client_queue = -1;

int to_queue(const uint8_t* frame, int len, comm_broadcast_filter_t, int) {
  return queue_send(client_queue, frame, (size_t)len, 0);
}

struct seconds_t {
  prng_t rng;
  double rates[BG_MODEL_CHANNELS];
  spectrum_t s1024, s256;
  // One second of natural background with counting noise.
  void next() {
    memset(&s1024, 0, sizeof s1024);
    memset(&s256, 0, sizeof s256);
    s1024.nch = 1024;
    s256.nch = 256;
    s1024.live_time = s256.live_time = 990000;
    s1024.clock_time = s256.clock_time = 1000000;
    for (int i = 0; i < 1024; ++i) {
      int n = (int)prng_poisson(&rng, rates[i]);
      s1024.spectrum[i] = n;
      s256.spectrum[i / 4] += n;
      s1024.total_cnt += n;
    }
    s256.total_cnt = s1024.total_cnt;
  }
  void run() {
    next();
    spect_proc_do(&s1024, &s256);
  }
};

// An assay of three synthetic components (K-40, the U and the Th series,
// their main lines with Compton continua), etalons and background measured
// for an hour, handed over as the start command would after reading the
// store.
void start_assay() {
  static const std::vector<std::vector<std::pair<double, double>>> lines = {
      {{486.9, 1.0}}, {{203.1, 1.0}, {373.3, 0.35}, {588.0, 0.4}}, {{194.4, 0.9}, {303.7, 0.6}, {871.5, 1.0}}};
  static const std::vector<std::vector<roi_t>> regions = {
      {{455, 520}}, {{185, 222}, {350, 396}, {555, 620}}, {{280, 328}, {830, 915}}};
  auto* c = static_cast<assay_calib_t*>(calloc(1, sizeof(assay_calib_t)));
  std::vector<double> bg = synth_expected(1024, {{486.9, 29.0, 3600.0}}, {.flat = 3, .height = 1200, .decay = 90});
  c->bg.live_time = c->bg.clock_time = 3600000;
  for (int k = 0; k < 1024; ++k) c->bg.spec[k] = (int)bg[(size_t)k];
  c->etalons.num = 3;
  for (int j = 0; j < 3; ++j) {
    etalon_t& e = c->etalons.etalons[j];
    e.weight = 1.0f;
    e.activity[j] = 500.0f;
    e.calib_live_time = e.calib_clock_time = e.bg_live_time = e.bg_clock_time = 3600000;
    e.add_to_summ = 1;
    for (const auto& [pos, share] : lines[(size_t)j]) {
      std::vector<double> g = synth_expected(1024, {{pos, 0.075 * 220.0 * std::pow(pos / 220.0, 0.62), 1.2e5 * share}});
      for (int k = 0; k < 1024; ++k) e.calib_spec[k] += (int)g[(size_t)k] + (k > 10 && k < pos * 0.85 ? 240 : 0);
    }
    for (int k = 0; k < 1024; ++k) {
      e.calib_spec[k] += c->bg.spec[k];
      e.bg_spec[k] = c->bg.spec[k];
    }
    for (const roi_t& r : regions[(size_t)j]) e.rois.rois[e.rois.num++] = r;
    c->etalons.det_limit[j] = 5.0f;
  }
  c->sample.weight = 1.0f;
  c->sample.component_count = 3;
  c->tot_sec = 300;
  std::lock_guard<std::mutex> lock(spect_proc_cmd_lock());
  free(assay.staged);
  assay.staged = c;
  assay.request = SPECT_REQ_START;
  assay.active = 1;
}

void BM_WorstPipelineSecond(benchmark::State& state) {
  params_init(&params);
  params_publish();
  broadcast_init(nullptr);
  broadcast_add(to_queue, 0);
  if (client_queue < 0) client_queue = queue_open("/bench_spect_proc", O_CREAT | O_RDWR | O_NONBLOCK, 64, 8192);
  auto sec = std::make_unique<seconds_t>();
  bg_model_rates(sec->rates);
  prng_seed(&sec->rng, 5);
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spect_proc_init();
    sec->run(); // background stabilisation's settling second
    start_assay();
    for (int s = 1; s < ASSAY_EVAL_PERIOD; ++s) {
      sec->run();
      queue_drain(client_queue);
    }
    int runs = bg_stab.gain_runs, evals = assay.evaluations;
    state.ResumeTiming();
    sec->run();
    state.PauseTiming();
    if (bg_stab.gain_runs != runs + 1 || assay.evaluations != evals + 1) {
      state.SkipWithError("gain control and the evaluation did not fall into the same second");
      break;
    }
    frames = queue_drain(client_queue);
    state.ResumeTiming();
  }
  state.counters["frames"] = frames;
}
BENCHMARK(BM_WorstPipelineSecond)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
