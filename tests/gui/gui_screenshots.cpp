// Writes PNG pictures of tq70_gui at the instrument's 320 x 240, rendered on
// the offscreen platform while it runs against a corvid on the data
// simulator: the survey screen, its menu, the voice-note recorder, the alarm screen, the main menu, the shutdown question, the spectrum graph with
// the live simulated spectrum, and the graph's context menu. Run by
// scripts/gui_screenshots.sh, which starts the daemon.
//
//   gui_screenshots OUT_DIR PORT
#include "connection/connection.h"
#include "gui/alarmswidget.h"
#include "gui/contextmenu.h"
#include "gui/mainmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/mainwindow.h"
#include "gui/messagebox.h"
#include "gui/specgraph.h"
#include "gui/spectrumgraphwidget.h"
#include "gui/recordsoundwidget.h"
#include "gui/surveylandscapewidget.h"
#include "rlk_cpp/r52protocol.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>

namespace {

const QSize kDisplay(320, 240);

// The screen as the display shows it: every given window at its position,
// in stacking order, with its window opacity.
QImage compose(const QList<QWidget*>& windows) {
  QImage img(kDisplay, QImage::Format_ARGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  for (QWidget* w : windows) {
    p.setOpacity(w->windowOpacity());
    w->render(&p, w->pos(), QRegion(), QWidget::DrawChildren | QWidget::DrawWindowBackground);
  }
  return img;
}

bool save(const QImage& img, const QString& dir, const QString& name) {
  const QString path = dir + "/" + name;
  const bool ok = img.save(path);
  printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  fflush(stdout);
  return ok;
}

bool fail(const char* what) {
  fprintf(stderr, "gui_screenshots: %s\n", what);
  return false;
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT_DIR PORT\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  prepareApplication(kDisplay);

  MainWindow window(nullptr, atoi(argv[2]));
  window.setSize(kDisplay);
  window.move(0, 0);
  window.show();
  QSignalSpy connected(window.connection(), &Connection::deviceConnected);
  if (!QTest::qWaitFor([&] { return connected.count() > 0; }, 8000)) return fail("no connection") ? 0 : 1;
  QSignalSpy status(window.r52().get(), &R52Protocol::statusData);
  (void)QTest::qWaitFor([&] { return status.count() >= 2; }, 3000);
  // The start screen with a few seconds of history, then its menu while a
  // survey is being recorded.
  SurveyLandscapeWidget* survey = window.survey();
  if (!survey) return fail("no survey screen") ? 0 : 1;
  (void)QTest::qWaitFor([&] { return survey->counts().size() >= 6; }, 8000);
  bool ok = save(compose({&window, survey}), out, "survey.png");
  window.r52()->recordSurvey(1);
  (void)QTest::qWaitFor([&] { return survey->recording(); }, 3000);
  QKeyEvent menu_key(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier);
  QApplication::sendEvent(survey, &menu_key);
  QTest::qWait(300);
  ok = save(compose({&window, survey, survey->contextMenuWidget()}), out, "survey_menu.png") && ok;
  survey->contextMenuWidget()->hide();
  survey->openRecorderForScreenshot();
  QTest::qWait(50);
  ok = save(compose({&window, survey, survey->recorder()}), out, "voice_note.png") && ok;
  survey->recorder()->exitDialog();
  window.r52()->recordSurvey(0);

  // The alarm screen over the survey, as an alarm event brings it up, and
  // once the horn is silenced.
  window.alarmData(0x40000012);
  QTest::qWait(50);
  ok = save(compose({&window, survey, window.alarms()}), out, "alarm_horn.png") && ok;
  window.alarms()->setAlarm(0x12);
  QTest::qWait(50);
  ok = save(compose({&window, survey, window.alarms()}), out, "alarm.png") && ok;
  window.alarms()->keyContinue();

  window.showWidget(SCREEN_MAIN_MENU);
  QTest::qWait(900); // the centred icon grows and its label fades in
  MainMenuWidget* menu = window.mainMenu();
  ok = save(compose({&window, menu}), out, "main_menu.png") && ok;

  window.showWidget(SCREEN_SHUTDOWN);
  QTest::qWait(50);
  ok = save(compose({&window, menu, window.shutdownQuestion()}), out, "message_box.png") && ok;
  window.exitMsgDialog(0);

  SpectrumGraphWidget graph;
  graph.init(QSize(kDisplay.width(), kDisplay.height() - 20));
  graph.move(0, 20);
  graph.setProtocol(window.r52());
  QObject::connect(window.r52().get(), &R52Protocol::spectrumData, &graph, &SpectrumGraphWidget::spectrumData);
  QSignalSpy spectra(window.r52().get(), &R52Protocol::spectrumData);
  graph.show();
  if (!QTest::qWaitFor([&] { return spectra.count() >= 2; }, 5000)) return fail("no spectrum") ? 0 : 1;
  // The cursor on the highest channel above the low-energy rise.
  const TGraphSpectrum* layer = graph.graph()->layer(graph.graph()->activeLayer());
  int peak = layer->nch / 8;
  for (int i = layer->nch / 8; i < layer->nch; ++i)
    if (layer->spectrum[i] > layer->spectrum[peak]) peak = i;
  graph.graph()->graphPointer(peak - graph.graph()->graphPointerChannel());
  QTest::qWait(50);
  ok = save(compose({&window, &graph}), out, "spectrum_graph.png") && ok;

  QKeyEvent s(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier);
  QApplication::sendEvent(&graph, &s);
  QTest::qWait(100);
  ok = save(compose({&window, &graph, graph.contextMenu()}), out, "context_menu.png") && ok;
  return ok ? 0 : 1;
}
