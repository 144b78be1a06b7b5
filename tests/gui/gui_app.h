// One QApplication for a GUI test program, on the offscreen platform, with
// the resource file registered and the session keys of a 320 x 240 display.
#pragma once

#include "utils/resources.h"
#include "utils/sessionsettings.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

inline QApplication* guiApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tq70_gui_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setOrganizationName("Norvale");
    QApplication::setApplicationName("tq70_gui_test");
    registerResourceFile();
    SessionSettings::storeDefaults(320, 240);
    return a;
  }();
  return app;
}

// A key press and release as the connection delivers them: to whatever
// widget has the focus now. False when no widget has it (the key is lost).
inline bool keyToFocus(int key) {
  QWidget* w = QApplication::focusWidget();
  if (!w) return false;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
  return true;
}

class GuiTest : public ::testing::Test {
protected:
  void SetUp() override { guiApp(); }
};
