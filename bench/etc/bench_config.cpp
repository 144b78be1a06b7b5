// Reading and writing a parameter file: done at start and on every
// set-params command from a client.
#include "etc/params.h"

#include <benchmark/benchmark.h>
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

} // namespace
