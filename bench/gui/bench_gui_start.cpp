// Start-to-first-frame of the GUI with the daemon running: from creating the
// main window (which opens the link) to the first painted frame of the first
// screen after the first connection (the main menu), against a real corvid
// on the data simulator in a sandbox root.
#include "rlk_cpp/r52protocol.h"
#include "gui/mainmenu.h"
#include "gui/mainwindow.h"
#include "corvid_daemon.h"
#include "simulator.h"
#include "startup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QTest>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

// corvid on the simulator: a spectrum sloping down over 100 s.
bool start_corvid(link_test::Corvid& corvid) {
  std::vector<int> counts(1024);
  for (int i = 0; i < 1024; ++i) counts[i] = 2000 - i;
  sim_test::lay_out_simulator(corvid.root,
                              {sim_test::spectrum_file(98000000, 100000000, counts), "1000 1001 1002", "0 1", "", ""});
  return corvid.start();
}

// Notes the first paint of the main menu's carousel.
class FirstFrame : public QObject {
public:
  bool painted = false;

protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o->parent() && qobject_cast<MainMenu*>(o->parent())) painted = true;
    return false;
  }
};

void BM_StartToFirstFrame(benchmark::State& state) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "bench_gui_start";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  prepareApplication(QSize(320, 240));
  link_test::Corvid daemon;
  if (!start_corvid(daemon)) {
    state.SkipWithError("corvid did not start");
    return;
  }
  FirstFrame frame;
  app->installEventFilter(&frame);
  double connected_ms = 0;
  for (auto _ : state) {
    frame.painted = false;
    QElapsedTimer t;
    t.start();
    auto w = std::make_unique<MainWindow>(nullptr, daemon.port);
    // The link is up (the device answered the probe) when the protocol is
    // bound, just before the first-connection actions.
    QObject::connect(w->r52().get(), &Protocol::bindStateChanged, [&](bool bound) {
      if (bound) connected_ms += t.nsecsElapsed() / 1e6;
    });
    w->setSize(QSize(320, 240));
    w->show();
    if (!QTest::qWaitFor([&] { return frame.painted; }, 10000)) {
      state.SkipWithError("no frame within 10 s");
      break;
    }
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    state.PauseTiming();
    w.reset();
    QTest::qWait(50); // the daemon lets the old link go
    state.ResumeTiming();
  }
  app->removeEventFilter(&frame);
  state.counters["link_up_ms"] = benchmark::Counter(connected_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
