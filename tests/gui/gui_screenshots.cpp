// Writes PNG pictures of the GUI at the instrument's 320 x 240, rendered on
// the offscreen platform: the main menu, a context menu, a message box and
// the spectrum graph. Run by scripts/gui_screenshots.sh.
//
//   gui_screenshots OUT_DIR [SPECTRUM_TXT]
//
// SPECTRUM_TXT: "channel count" lines (as in ../shared/spectra); without it
// the graph shows a synthetic spectrum.
#include "gui/contextmenu.h"
#include "gui/mainmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/messagebox.h"
#include "gui/specgraph.h"
#include "gui/statusbar.h"
#include "utils/resources.h"
#include "utils/sessionsettings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QTest>
#include <cmath>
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
  return ok;
}

QVector<int> readSpectrum(const QString& path) {
  QVector<int> v;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return v;
  while (!f.atEnd()) {
    const QByteArray line = f.readLine().trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() >= 2) v.append(parts.last().toInt());
  }
  return v;
}

QVector<int> syntheticSpectrum() {
  QVector<int> v(1024);
  for (int i = 0; i < 1024; ++i) {
    double c = 3000.0 * std::exp(-i / 110.0) + 30;
    c += 800 * std::exp(-0.5 * std::pow((i - 220) / 8.0, 2));
    c += 150 * std::exp(-0.5 * std::pow((i - 487) / 11.0, 2));
    v[i] = (int)c;
  }
  return v;
}

std::shared_ptr<R52_status> sampleStatus() {
  auto s = std::make_shared<R52_status>();
  memset(s.get(), 0, sizeof(R52_status));
  s->hours = 10;
  s->minutes = 42;
  s->colon = 1;
  s->bat_gauge = 76;
  s->bat_charger_status = 1;
  s->gps_comm_status = 2;
  s->wifi_status = 4;
  s->wifi_signal = 50;
  s->usb_status = 1;
  s->stabilization_status = 1;
  return s;
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUT_DIR [SPECTRUM_TXT]\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  if (!registerResourceFile()) return 1;
  const int id = QFontDatabase::addApplicationFont(":/fonts/Roboto-Regular.ttf");
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (!families.isEmpty()) QApplication::setFont(QFont(families.first(), 14));
  SessionSettings::storeDefaults(kDisplay.width(), kDisplay.height());
  const int bar_h = statusBarHeight();
  const QSize screen(kDisplay.width(), kDisplay.height() - bar_h);

  StatusBar bar;
  bar.setFixedSize(kDisplay.width(), bar_h);
  bar.move(0, 0);
  bar.setDeviceConnectionStatus(true);
  bar.update(sampleStatus());
  bar.show();

  MainMenuWidget menu;
  menu.init({6, 7, 3, 5, 4}, {"Survey", "Assay", "Storage", "Settings", "Shutdown"},
            {":/icons/survey.svg", ":/icons/spectrum.svg", ":/icons/storage.svg", ":/icons/settings.svg",
             ":/icons/shutdown.svg"},
            screen, QSize(0, bar_h));
  menu.show();
  QTest::qWait(900); // the centred icon grows and its label fades in
  bool ok = save(compose({&bar, &menu}), out, "main_menu.png");

  MessageBox box;
  box.setSize(kDisplay, QSize(220, 120));
  box.setCaption(QObject::tr("Exit"));
  box.setText(QObject::tr("Do you want to shut down?"));
  box.setButton(QObject::tr("Yes"));
  box.setButton2(QObject::tr("No"));
  box.show();
  QTest::qWait(50);
  ok = save(compose({&bar, &menu, &box}), out, "message_box.png") && ok;
  box.hide();

  QWidget graph_screen;
  graph_screen.setStyleSheet("background-color:black;color:white;");
  graph_screen.setGeometry(QRect(QPoint(0, bar_h), screen));
  SpecGraph graph(&graph_screen, screen.width(), screen.height());
  QVector<int> spectrum = argc > 2 ? readSpectrum(QString::fromLocal8Bit(argv[2])) : QVector<int>();
  if (spectrum.isEmpty()) spectrum = syntheticSpectrum();
  graph.showSpectrum(0, spectrum, 296, 300, 7.5f);
  graph.graphPointer(220);
  graph_screen.show();
  QTest::qWait(50);
  ok = save(compose({&bar, &graph_screen}), out, "spectrum_graph.png") && ok;

  ContextMenu context(&graph_screen);
  QStringList icons = {":/icons/continue.svg", ":/icons/autoscale.svg", ":/icons/extent.svg",
                       ":/icons/settings_menu.svg"};
  QStringList texts = {QObject::tr("Continue"), QObject::tr("Autoscale"), QObject::tr("Zoom"),
                       QObject::tr("Back to menu")};
  context.setupMenu(icons, texts, 4);
  context.init(screen, 0.7f, 0.85f);
  context.show();
  QTest::qWait(50);
  ok = save(compose({&bar, &graph_screen, &context}), out, "context_menu.png") && ok;
  return ok ? 0 : 1;
}
