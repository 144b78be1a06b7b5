// The spectrum graph: scales, energy axis, zoom, labels and spectrum files.
#include "gui/specgraph.h"
#include "gui_app.h"
#include "rlk_cpp/spectrum.h"
#include "temp_dir.h"

#include <QSignalSpy>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

class SpecGraphTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    graph = std::make_unique<SpecGraph>(nullptr, 320, 200);
    graph->show();
  }
  // A peak of the given height on a flat background.
  QVector<int> peak(int channels, int height) {
    QVector<int> v(channels, 3);
    v[channels / 3] = height;
    return v;
  }
  void draw() { graph->grab(); }
  std::unique_ptr<SpecGraph> graph;
};

TEST_F(SpecGraphTest, AutomaticScaleIsTheFirstEntryNotBelowTheMaximum) {
  const int cases[][2] = {{4800, 5000}, {5000, 5000}, {5001, 10000}, {3, 5}, {0, 5},
                          {120000000, 10000000}};
  for (auto& c : cases) {
    graph->showSpectrum(0, peak(1024, c[0]), 1, 1, 0);
    draw();
    EXPECT_EQ(graph->fullScale(), c[1]) << c[0];
  }
}

TEST_F(SpecGraphTest, FixedScalesStopAtTheEnds) {
  graph->SetScale(0);
  graph->scaleUp();
  EXPECT_EQ(graph->Scale(), 0);
  graph->SetScale(40);
  EXPECT_EQ(graph->Scale(), 18);
  graph->scaleDown();
  EXPECT_EQ(graph->Scale(), 18);
  graph->SetScale(7);
  graph->scaleUp();
  EXPECT_EQ(graph->Scale(), 6);
  graph->autoScale();
  graph->showSpectrum(0, peak(1024, 700), 1, 1, 0);
  draw();
  EXPECT_EQ(graph->Scale(), 6);
}

TEST_F(SpecGraphTest, LogarithmicBaseLineAndTopOfScale) {
  QVector<int> v(1024, 0);
  v[10] = 1;
  v[500] = 5000;
  graph->showSpectrum(0, v, 1, 1, 0);
  graph->scaleLog();
  draw();
  ASSERT_TRUE(graph->isLog());
  const QImage img = graph->grab().toImage();
  const QRect plot = graph->plotRect();
  // Counts of 0 and 1 lie on the base line: no spectrum colour above it there.
  const QColor yellow(241, 233, 28);
  auto yellowAbove = [&](int ch) {
    const int x0 = graph->channelToX(ch + 0.5f);
    for (int x = x0 - 1; x <= x0 + 1; ++x)
      for (int y = plot.top(); y < plot.bottom() - 2; ++y) {
        QColor c = img.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 200 && c.blue() < 100) return true;
      }
    return false;
  };
  EXPECT_FALSE(yellowAbove(5));
  EXPECT_FALSE(yellowAbove(10));
  EXPECT_TRUE(yellowAbove(500)) << "5000 reaches the top of the 5000 scale";
}

TEST_F(SpecGraphTest, EnergyCalibrationBothWays) {
  EXPECT_FLOAT_EQ(graph->ch2ene(100), 300);
  EXPECT_NEAR(graph->ene2ch(300), 100, 1e-4);
  graph->setEnergyParams(0, 3.0f, 0.001f, 0);
  const float ch = graph->ene2ch(300);
  EXPECT_NEAR(ch, (-3 + std::sqrt(9 + 1.2)) / 0.002, 1e-2);
  EXPECT_NEAR(graph->ch2ene(ch), 300, 1e-2);
  graph->setEnergyParams(5, 0.5f, 0, 1); // channel from energy
  EXPECT_FLOAT_EQ(graph->ene2ch(100), 55);
  EXPECT_FLOAT_EQ(graph->ch2ene(55), 100);
  EXPECT_EQ(graph->ch2ene(2), 0) << "energies below the offset are never negative";
  graph->setEnergyParams(10, 0, 0, 0); // no slope: back to the defaults
  EXPECT_FLOAT_EQ(graph->ch2ene(100), 300);
  graph->setEnergyParams(0, 3, -0.001f, 0); // no real root above 2250 keV
  EXPECT_EQ(graph->ene2ch(3000), 0);
  // Without a calibration, a spectrum of any channel count spans 0-3072 keV.
  graph->setEnergyParams(0, 0, 0, 0);
  graph->showSpectrum(0, QVector<int>(256, 1), 1, 1, 0);
  EXPECT_FLOAT_EQ(graph->ch2ene(256), 3072);
}

TEST_F(SpecGraphTest, DragZoomAndTooSmallADragRestores) {
  graph->showSpectrum(0, peak(1024, 100), 1, 1, 0);
  draw();
  const QRect plot = graph->plotRect();
  QSignalSpy zoom(graph.get(), &SpecGraph::zoomChanged);
  graph->zoomPress(plot.left() + 50); // not armed: nothing
  graph->zoomRelease(plot.left() + 150);
  EXPECT_EQ(zoom.count(), 0);

  graph->zoomExtent();
  QTest::mousePress(graph.get(), Qt::LeftButton, Qt::NoModifier, QPoint(plot.left() + 150, 60));
  QTest::mouseRelease(graph.get(), Qt::LeftButton, Qt::NoModifier, QPoint(plot.left() + 50, 60));
  ASSERT_EQ(zoom.count(), 1);
  draw();
  EXPECT_FALSE(graph->zoomArmed());
  EXPECT_NEAR(graph->windowFraction(), 100.0 / plot.width(), 5e-3);
  const int from = graph->fromChannel();
  EXPECT_NEAR(from, 50.0 * 1024 / plot.width(), 4);

  // Now every pixel is fewer channels: a 20 px drag is below the minimum and
  // brings back the whole spectrum remembered before.
  graph->zoomExtent();
  graph->zoomPress(plot.left() + 100);
  graph->zoomRelease(plot.left() + 120);
  draw();
  EXPECT_EQ(graph->fromChannel(), 0);
  EXPECT_EQ(graph->toChannel(), 1024);

  graph->zoomExtent(); // the deepest zoom is 1/64 of the spectrum
  graph->zoomPress(plot.left());
  graph->zoomRelease(plot.left() + 12);
  draw();
  EXPECT_GE(graph->windowFraction(), 1.0f / 64 - 1e-6);
}

TEST_F(SpecGraphTest, EmptyLayersAndNarrowPlotsStillGetLabels) {
  draw(); // nothing shown yet
  EXPECT_EQ(graph->fullScale(), 5);
  graph->enableLayer(3, true); // switched on, but no channels
  draw();
  EXPECT_GT(graph->labelStepChannels(), 0);

  graph->resize(120, 100);
  graph->showSpectrum(0, QVector<int>(8096, 7), 1, 1, 0);
  graph->scaleEnergy(); // channel axis: 8096 channels on ~90 px
  draw();
  const float step = graph->labelStepChannels();
  EXPECT_GT(step, 250);
  EXPECT_GE(step * graph->plotRect().width() / 8096.0, 12.0) << "labels stand apart";
}

TEST_F(SpecGraphTest, SpectrumFileRoundTripAndErrors) {
  TempDir dir;
  QVector<int> v = peak(1024, 4321);
  graph->showSpectrum(2, v, 290, 300, 12.34f);
  graph->setEnergyParams(1.5f, 2.9f, 0.0001f, 0);
  const QString path = QString::fromStdString(dir.file("a.spc"));
  ASSERT_TRUE(graph->saveFile(path));
  const std::string text = read_file(path.toStdString());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1027);
  EXPECT_EQ(text.substr(0, 8), "290\n300\n");
  EXPECT_NE(text.find("\n1234 1.500000 2.900000 0.000100\n"), std::string::npos);

  SpecGraph other(nullptr, 320, 200);
  ASSERT_TRUE(other.openFile(path)) << other.lastError().toStdString();
  const TGraphSpectrum* l = other.layer(other.activeLayer());
  EXPECT_EQ(l->live_time, 290);
  EXPECT_EQ(l->clock_time, 300);
  EXPECT_EQ(l->nch, 1024);
  EXPECT_EQ(l->spectrum[1024 / 3], 4321);
  EXPECT_NEAR(l->Fwhm, 12.34, 1e-4);
  EXPECT_FLOAT_EQ(other.ch2ene(0), 1.5f);

  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {"x\n300\n", "First line must be live time!"},
      {"290\ny\n", "Second line must be clock time!"},
      {"290\n300\n1\n2\n", "File must have 1027 or 1026 lines!"},
      {"290\n300\n" + std::string(500, '\n').replace(0, 500, "") + [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += i == 7 ? "seven\n" : "1\n";
         return s;
       }(), "Line between 2 and 1027 must be spectrum data!"},
  };
  for (auto& b : bad) {
    const std::string p = dir.file("bad.spc");
    write_file(p, b.text);
    EXPECT_FALSE(other.openFile(QString::fromStdString(p)));
    EXPECT_EQ(other.lastError().toStdString(), b.error);
  }
  EXPECT_EQ(other.layer(other.activeLayer())->spectrum[1024 / 3], 4321) << "a bad file keeps the spectrum";
  EXPECT_FALSE(graph->saveFile(QString::fromStdString(dir.path() + "/no/such/dir/x.spc")));
  EXPECT_EQ(graph->lastError(), "Can't save spectrum to file.");
}

// Ends the test program with a message when a step hangs: a paint that never
// returns cannot be interrupted otherwise.
class Watchdog {
public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : m_thread([this, what, limit] {
          std::unique_lock<std::mutex> g(m_m);
          if (!m_cv.wait_for(g, limit, [this] { return m_done; })) {
            fprintf(stderr, "hung: %s\n", what);
            _exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_m);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// A calibration from a file or a record that gives non-finite, absurd or
// falling energies is taken as none: the axis keeps its default span and
// the label loop ends (with an offset of -1e16 keV and a slope of 1e12 a
// step no longer changes the label value).
TEST_F(SpecGraphTest, AbsurdCalibrationsCountAsNoneAndPaintingEnds) {
  TempDir dir;
  const struct {
    const char* last_line;
    bool usable;
  } cases[] = {
      {"0 -10000000000000000.000000 1000000000000.000000 0.000000", false},
      {"0 0.000000 1000000000000.000000 0.000000", false},
      {"0 nan 3.000000 0.000000", false},
      {"0 0.000000 inf 0.000000", false},
      {"0 0.000000 -3.000000 0.000000", false}, // falling
      {"0 0.000000 3.000000 -0.100000", false}, // turns over inside the spectrum
      {"0 -5.000000 2.900000 0.000010", true},
  };
  ASSERT_TRUE(graph->energyAxis());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    std::string text = "1000\n1000\n";
    for (int i = 0; i < 1024; ++i) text += std::to_string(10 + i % 7) + "\n";
    write_file(dir.file("cal.spc"), text + c.last_line + "\n");
    ASSERT_TRUE(graph->openFile(QString::fromStdString(dir.file("cal.spc")))) << graph->lastError().toStdString();
    {
      Watchdog dog(c.last_line, std::chrono::seconds(20));
      draw();
    }
    if (c.usable) {
      EXPECT_NEAR(graph->ch2ene(100), -5 + 290 + 0.1, 0.01);
    } else {
      EXPECT_FLOAT_EQ(graph->ch2ene(100), 300) << "the default 0-3072 keV axis";
    }
    EXPECT_GT(graph->labelStepChannels(), 0);
  }
  // The same from a record shown with its calibration.
  auto layer = std::make_unique<TGraphSpectrum>();
  memset(layer.get(), 0, sizeof *layer);
  layer->nch = 1024;
  layer->a3[0] = -1e16f;
  layer->a3[1] = 1e12f;
  graph->showSpectrum(2, layer.get(), nullptr);
  {
    Watchdog dog("record calibration", std::chrono::seconds(20));
    draw();
  }
  EXPECT_FLOAT_EQ(graph->ch2ene(100), 300);
}

TEST_F(SpecGraphTest, RollingSeriesShowsTheNewestValues) {
  graph->setNumChannels(5);
  QVector<int> series;
  for (int i = 1; i <= 8; ++i) series << i * 10;
  graph->liveData(1, 1, series, -1, 100);
  const TGraphSpectrum* l = graph->layer(graph->activeLayer());
  EXPECT_EQ(l->nch, 5);
  EXPECT_EQ(l->spectrum[0], 40);
  EXPECT_EQ(l->spectrum[4], 80);
  graph->continueLive(true);
  graph->moveTimeGraph(-2);
  EXPECT_EQ(l->spectrum[0], 20);
  graph->liveData(1, 1, series + QVector<int>{90}, -1, 100); // not following: the window stays
  EXPECT_EQ(l->spectrum[0], 20);
  graph->moveTimeGraph(10); // back at the right end: following again
  graph->liveData(1, 1, series + QVector<int>{90, 100}, -1, 100);
  EXPECT_EQ(l->spectrum[4], 100);
}

TEST_F(SpecGraphTest, SpectrumObjectBecomesTheActiveLayer) {
  QVector<int> v(9000, 2); // more than a layer holds
  v[100] = 77;
  auto s = std::make_shared<Spectrum>(v, 290000000u, 300000000u, 18000u, 5u, 7.25f);
  graph_peaks peaks{};
  peaks.num = 1;
  peaks.peaks[0].channel = 100;
  graph->showSpectrum(4, s, &peaks);
  EXPECT_EQ(graph->activeLayer(), 4);
  const TGraphSpectrum* l = graph->layer(4);
  EXPECT_EQ(l->nch, GRAPH_MAX_CHANNELS);
  EXPECT_EQ(l->spectrum[100], 77);
  EXPECT_EQ(l->live_time, 290000000);
  EXPECT_FLOAT_EQ(l->Fwhm, 7.25f);
  EXPECT_FLOAT_EQ(l->a3[1], 3072.0f / GRAPH_MAX_CHANNELS);
  EXPECT_EQ(graph->peaks().num, 1);
  graph->showSpectrum(4, s, nullptr); // no peaks given: the overlay stays
  EXPECT_EQ(graph->peaks().num, 1);
  graph->showSpectrum(11, s, nullptr); // no such layer
  graph->showSpectrum(-1, s, nullptr);
  EXPECT_EQ(graph->activeLayer(), 4);
}

} // namespace
