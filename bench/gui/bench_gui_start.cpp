// Start-to-first-frame of the GUI with the daemon running: from creating the
// main window (which opens the link) to the first painted frame of the first
// screen after the first connection (the main menu), against a real corvid
// on the data simulator in a sandbox root.
#include "rlk_cpp/r52protocol.h"
#include "gui/mainmenu.h"
#include "gui/mainwindow.h"
#include "startup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QTest>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// corvid -n -r ROOT -p 0 on the simulator; the port it reports.
class Daemon {
public:
  Daemon() {
    char tmpl[] = "/tmp/tq70_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    write("/opt/sim/spect.txt", spectrum());
    write("/opt/sim/gamma.txt", "1000 1001 1002");
    write("/opt/sim/neutron.txt", "0 1");
    write("/opt/cfg/hal", "sim_spect_path = \"/opt/sim/spect.txt\";\nsim_total_path = \"/opt/sim/gamma.txt\";\n"
                          "sim_neutron_path = \"/opt/sim/neutron.txt\";\n");
    out_ = root_ + ".out";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(CORVID_BIN, CORVID_BIN, "-n", "-r", root_.c_str(), "-p", "0", (char*)nullptr);
      _exit(127);
    }
    const std::string key = "TCP server listening on port ";
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(out_);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      const size_t at = text.find(key);
      if (at != std::string::npos) port_ = atoi(text.c_str() + at + key.size());
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + root_ + "' '" + out_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
  }
  int port() const { return port_; }

private:
  static std::string spectrum() {
    std::ostringstream s;
    s << 98000000 << "\n" << 100000000 << "\n";
    for (int i = 0; i < 1024; ++i) s << 2000 - i << "\n";
    return s.str();
  }
  void write(const std::string& path, const std::string& text) {
    const std::string full = root_ + path;
    std::string dir = full.substr(0, full.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) return;
    std::ofstream(full) << text;
  }
  std::string root_, out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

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
  Daemon daemon;
  if (daemon.port() <= 0) {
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
    auto w = std::make_unique<MainWindow>(nullptr, daemon.port());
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
