// Repaint time of the spectrum graph at the instrument's display size, with
// a new 1024-channel spectrum each time (recompute and redraw, as every
// second on the instrument) and with an unchanged one (blit only).
#include "gui/specgraph.h"
#include "utils/resources.h"
#include "utils/sessionsettings.h"

#include <QApplication>
#include <QTest>
#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>

namespace {

QApplication* app() {
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_gui";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    registerResourceFile();
    SessionSettings::storeDefaults(320, 240);
    return created;
  }();
  return a;
}

// A background continuum with a few Gaussian peaks and some noise.
QVector<int> spectrum(int seed) {
  QVector<int> v(1024);
  unsigned r = 12345u + seed;
  for (int i = 0; i < 1024; ++i) {
    double c = 4000.0 * std::exp(-i / 120.0) + 40;
    for (auto [pos, h, w] : {std::tuple{220.0, 900.0, 8.0}, {390.0, 300.0, 10.0}, {487.0, 260.0, 11.0}})
      c += h * std::exp(-0.5 * (i - pos) * (i - pos) / (w * w));
    r = r * 1103515245u + 12345u;
    v[i] = (int)(c + std::sqrt(c) * (((r >> 16) & 0xFF) / 128.0 - 1.0));
  }
  return v;
}

std::unique_ptr<SpecGraph> shownGraph() {
  app();
  auto g = std::make_unique<SpecGraph>(nullptr, 320, 220);
  g->move(0, 20);
  g->show();
  (void)QTest::qWaitForWindowExposed(g.get());
  return g;
}

void BM_SpecGraphRepaintNewSpectrum(benchmark::State& state) {
  auto g = shownGraph();
  const QVector<int> spectra[2] = {spectrum(1), spectrum(2)};
  int i = 0;
  for (auto _ : state) {
    g->showSpectrum(0, spectra[i++ & 1], 290, 300, 7.2f);
    g->repaint();
  }
}
BENCHMARK(BM_SpecGraphRepaintNewSpectrum)->Unit(benchmark::kMicrosecond);

void BM_SpecGraphRepaintLogScale(benchmark::State& state) {
  auto g = shownGraph();
  const QVector<int> spectra[2] = {spectrum(1), spectrum(2)};
  g->scaleLog();
  int i = 0;
  for (auto _ : state) {
    g->showSpectrum(0, spectra[i++ & 1], 290, 300, 7.2f);
    g->repaint();
  }
}
BENCHMARK(BM_SpecGraphRepaintLogScale)->Unit(benchmark::kMicrosecond);

void BM_SpecGraphRepaintUnchanged(benchmark::State& state) {
  auto g = shownGraph();
  g->showSpectrum(0, spectrum(1), 290, 300, 7.2f);
  g->repaint();
  for (auto _ : state) g->repaint();
}
BENCHMARK(BM_SpecGraphRepaintUnchanged)->Unit(benchmark::kMicrosecond);

} // namespace
