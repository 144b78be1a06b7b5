// tq70_gui WIDTH HEIGHT: the instrument's full-screen GUI.
#include "gui/mainwindow.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char** argv) {
  // The application has to exist before prepareApplication, which loads fonts and resources
  // through it.
  auto* app = new QApplication(argc, argv);
  const QSize display = displaySizeFromArguments(argc, argv);
  prepareApplication(display);
  auto* window = new MainWindow(nullptr, daemonPort());
  window->setSize(display);
  window->move(0, 0);
  window->show();
  const int result = app->exec();
  // The window goes first, while the QApplication its widgets rely on still exists.
  delete window;
  delete app;
  return result;
}
