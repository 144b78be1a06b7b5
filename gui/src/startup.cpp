/*
 * Works out the display size from the command line and the daemon port from the environment. It
 * also prepares fonts, resources and session settings before any window is built.
 */
#include "startup.h"

#include "utils/resources.h"
#include "utils/sessionsettings.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <cstdlib>

namespace {
const QSize kInstrumentDisplay(320, 240);
constexpr int kDefaultPort = 4444;
} // namespace

QSize displaySizeFromArguments(int argc, char** argv) {
  int width = argc > 1 ? atoi(argv[1]) : 0;
  int height = argc > 2 ? atoi(argv[2]) : 0;
  // A missing or unparseable value (atoi gives 0) falls back to 320 x 240, so "tq70_gui 640" also
  // gives 320 x 240.
  if (width <= 0 || height <= 0) return kInstrumentDisplay;
  return QSize(width, height);
}

void prepareApplication(QSize display) {
  registerResourceFile();
  // Translatable texts are UTF-8 throughout (the only encoding Qt 6 knows).
  const int id = QFontDatabase::addApplicationFont(":/fonts/Roboto-Regular.ttf");
  const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
  if (!families.isEmpty()) QApplication::setFont(QFont(families.first(), 14));
  QApplication::setOrganizationName("Norvale");
  QApplication::setApplicationName("tq70_gui");
  SessionSettings::storeDefaults(display.width(), display.height());
}

int daemonPort() {
  const int port = qEnvironmentVariableIntValue("TQ70_PORT");
  // An unset or non-numeric TQ70_PORT reads as 0 and gives 4444, and so does 70000.
  return port > 0 && port < 65536 ? port : kDefaultPort;
}
