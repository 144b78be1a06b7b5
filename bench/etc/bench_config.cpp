// Reading and writing a parameter file: done at start and on every
// set-params command from a client. And reading the published parameters,
// as the measurement threads do every round, next to copying the record.
#include "etc/params.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/bench_config_XXXXXX";
  return mkdtemp(tmpl);
}

void BM_PublicLoad(benchmark::State& state) {
  std::string path = temp_dir() + "/public";
  params_t p;
  params_init(&p);
  params_process_public(&p.public_, path.c_str(), 2);
  for (auto _ : state) benchmark::DoNotOptimize(params_process_public(&p.public_, path.c_str(), 1));
  unlink(path.c_str());
}
BENCHMARK(BM_PublicLoad);

void BM_PublicSave(benchmark::State& state) {
  std::string path = temp_dir() + "/public";
  params_t p;
  params_init(&p);
  for (auto _ : state) benchmark::DoNotOptimize(params_process_public(&p.public_, path.c_str(), 2));
  unlink(path.c_str());
}
BENCHMARK(BM_PublicSave);

void BM_PublicCopy(benchmark::State& state) {
  params_t p;
  params_init(&p);
  for (auto _ : state) {
    public_t copy = p.public_;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PublicCopy);

void BM_PublishedRead(benchmark::State& state) {
  params_init(&params);
  for (auto _ : state) {
    public_t copy = params_public();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PublishedRead);

// The same while another thread publishes a change every 10 µs, far more
// often than any client could.
void BM_PublishedReadWhilePublishing(benchmark::State& state) {
  params_init(&params);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int n = 0;
    while (!stop) {
      params_change([&](params_t* p) {
        p->public_.audio_volume = ++n % 100;
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });
  for (auto _ : state) {
    public_t copy = params_public();
    benchmark::DoNotOptimize(copy);
  }
  stop = true;
  writer.join();
}
BENCHMARK(BM_PublishedReadWhilePublishing);

} // namespace
