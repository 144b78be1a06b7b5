#include "gui/mainwindow.h"

#include "connection/connection.h"
#include "gui/alarmswidget.h"
#include "gui/assaylandscapewidget.h"
#include "gui/mainmenuwidget.h"
#include "gui/messagebox.h"
#include "gui/statusbar.h"
#include "gui/surveylandscapewidget.h"
#include "utils/sessionsettings.h"
#include "utils/key_focus.h"
#include "rlk_cpp/q64protocol.h"
#include "rlk_cpp/r52protocol.h"

#include <QApplication>
#include <QFile>
#include <cstdio>

namespace {
const char* const kGuiVersion = "0.4";
constexpr int kEveryEvent = 0xFFFF;
} // namespace

MainWindow::MainWindow(QWidget* parent, int port) : QMainWindow(parent) {
  m_status_bar = new StatusBar(this);
  m_q64protocol = std::make_shared<Q64Protocol>();
  m_r52protocol = std::make_shared<R52Protocol>();
  m_connect = new Connection(this, m_q64protocol, m_r52protocol, port);
  m_msg = new MessageBox();
  m_alarms = new AlarmsWidget();
  connect(m_connect, &Connection::deviceConnected, this, &MainWindow::deviceConnected);
  connect(m_connect, &Connection::deviceDisconnected, this, &MainWindow::deviceDisconnected);
  m_connect->init();

  m_ui.central = new QWidget(this);
  m_ui.central->setStyleSheet("background-color: black; color:white");
  setCentralWidget(m_ui.central);
  // The bar lies over the top of the central area, below it the screens.
  m_status_bar->raise();
  setExitDialog();

  connect(m_msg, &MessageBox::selectedItem, this, &MainWindow::exitMsgDialog);
  m_alarms->setProtocol(m_r52protocol);
  connect(m_alarms, &AlarmsWidget::exit, this, &MainWindow::alarmsDone);
  m_status_bar->setProtocol(m_r52protocol);
  connect(m_r52protocol.get(), &R52Protocol::alarmData, this, &MainWindow::alarmData);
  setMonochromaticMode(0);
}

MainWindow::~MainWindow() {
  // Screens are top-level windows without a parent.
  delete m_main_menu;
  delete m_msg;
  delete m_saving;
  delete m_unavailable;
  delete m_survey;
  delete m_alarms;
  delete m_assay;
}

void MainWindow::setSize(QSize size) {
  setFixedSize(size);
  m_size = size;
  m_msg->setSize(size, QSize(220, 120));
  m_alarms->setSize(size, QSize(230, 200));
}

void MainWindow::setLeds(int mask) { m_r52protocol->setLeds(mask); }

// The position in the main menu that brings the screen back first; -1 for
// screens without one.
int MainWindow::menuPosition(int number) const {
  const int alarm = m_alarm_dlg ? 1 : 0;
  switch (number) {
  case SCREEN_ALARMS: return 2;
  case SCREEN_MEMORY: return 2 + alarm;
  case SCREEN_SHUTDOWN: return 4 + alarm;
  case SCREEN_SETTINGS: return 3 + alarm;
  case SCREEN_SURVEY: return 0;
  case SCREEN_ASSAY:
  case SCREEN_ADVANCED_ASSAY: return 1;
  default: return -1;
  }
}

void MainWindow::checkExist(int number) {
  const int bar = statusBarHeight();
  const QSize screen(m_size.width(), m_size.height() - bar);
  if (number == SCREEN_SURVEY) {
    if (m_survey) return;
    m_survey = new SurveyLandscapeWidget();
    m_survey->init(screen, QSize(0, bar));
    m_survey->setProtocol(m_r52protocol);
    connectSwitch(m_survey);
    R52_params params;
    memset(&params, 0, sizeof params);
    if (m_r52protocol->getParams(params) && params.automatic_mode) m_survey->setAutomaticMode(true);
    return;
  }
  if (number == SCREEN_ASSAY) {
    if (m_assay) return;
    m_assay = new AssayLandscapeWidget();
    m_assay->setProtocol(m_r52protocol);
    m_assay->init(screen, QSize(0, bar));
    connectSwitch(m_assay);
    return;
  }
  if (number != SCREEN_MAIN_MENU) return;
  // The main menu is built anew on every showing, so that it opens on the
  // item of the screen shown last.
  delete m_main_menu;
  m_main_menu = new MainMenuWidget();
  enableCurrentAlarmDialog(m_previous_index);
  connect(m_main_menu, &MainMenuWidget::selectedItem, this, qOverload<int>(&MainWindow::showWidget));
}

void MainWindow::enableCurrentAlarmDialog(int move) {
  R52_params params;
  memset(&params, 0, sizeof params);
  if (m_r52protocol->getParams(params) &&
      (params.gamma_alarm_status || params.dose_alarm_status || params.dose_rate_alarm_status ||
       params.neutron_alarm_status))
    m_alarm_dlg = true;

  QList<int> idx = {SCREEN_SURVEY, SCREEN_ASSAY};
  QStringList texts = {tr("Survey"), tr("Assay")};
  QStringList icons = {":/icons/survey.svg", ":/icons/spectrum.svg"};
  if (m_alarm_dlg) {
    idx << SCREEN_ALARMS;
    texts << tr("Alarms");
    icons << ":/icons/alarms_main.svg";
  }
  idx << SCREEN_MEMORY << SCREEN_SETTINGS << SCREEN_SHUTDOWN;
  texts << tr("Storage") << tr("Settings") << tr("Shutdown");
  icons << ":/icons/storage.svg" << ":/icons/settings.svg" << ":/icons/shutdown.svg";

  // The item of the screen shown last comes first. A position outside the
  // list (the start value) leaves the order as it is.
  if (move > 0 && move < idx.size()) {
    for (int i = 0; i < move; ++i) {
      idx.append(idx.takeFirst());
      texts.append(texts.takeFirst());
      icons.append(icons.takeFirst());
    }
  }
  m_idx = idx;
  const int bar = statusBarHeight();
  m_main_menu->init(m_idx, texts, icons, QSize(m_size.width(), m_size.height() - bar), QSize(0, bar));
}

void MainWindow::showWidget() { showWidget(m_index); }

void MainWindow::showWidget(int number) {
  checkExist(number);
  switch (number) {
  case SCREEN_MAIN_MENU:
    showActivated(m_main_menu);
    setLeds(1);
    if (m_survey && m_survey->isVisible()) m_survey->hide();
    break;
  case SCREEN_SHUTDOWN:
    showActivated(m_msg);
    setLeds(1);
    break;
  case SCREEN_SURVEY:
    m_survey->activateProtocols();
    setLeds(0);
    showActivated(m_survey);
    break;
  case SCREEN_ALARMS: {
    // Chosen from the main menu: the alarms as the daemon has them now.
    R52_status status;
    memset(&status, 0, sizeof status);
    if (m_r52protocol->getStatus(status)) m_alarms->setAlarm((int)status.alarm);
    m_alarm_return = m_index < 20 ? m_index : (int)SCREEN_MAIN_MENU;
    showActivated(m_alarms);
    setLeds(2);
    break;
  }
  case SCREEN_ASSAY:
    m_assay->prepareShow();
    showActivated(m_assay);
    setLeds(3);
    break;
  case SCREEN_MEMORY:
  case SCREEN_SETTINGS:
  case SCREEN_ADVANCED_ASSAY:
    showUnavailable();
    return;
  default: return;
  }
  m_index = number;
  const int position = menuPosition(number);
  if (position >= 0) m_previous_index = position;
}

void MainWindow::setMonochromaticMode(int mode) {
  const QString path = mode == 1 ? ":/stylesheet/mono_stylesheet.qss" : ":/stylesheet/rgb_stylesheet.qss";
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    printf("file %s could not be read!\n", qPrintable(path));
    fflush(stdout);
    return;
  }
  qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
  emit monochromaticMode(mode);
}

void MainWindow::deviceConnected() {
  if (m_saving && m_saving->isVisible()) {
    // The daemon is back after the power-off: it did not happen. The notice
    // and the question go, and the keys return to the screen underneath.
    m_saving->hide();
    m_msg->hide();
    m_index = SCREEN_MAIN_MENU;
  }
  const int bar = statusBarHeight();
  const int width = SessionSettings::instance().value("Display/Width", m_size.width()).toInt();
  m_status_bar->init(m_size, QSize(width, bar), QSize(0, 0));
  R52_params params;
  memset(&params, 0, sizeof params);
  m_r52protocol->getParams(params);
  m_r52protocol->setGuiSerial(kGuiVersion);
  m_status_bar->setDeviceConnectionStatus(true);
  // The daemon starts every connection with the events off: they are asked
  // for on each one, not only the first.
  m_r52protocol->setEventFilter(kEveryEvent);
  if (m_init != 1) {
    m_init = 1;
    showWidget(SCREEN_SURVEY);
    m_r52protocol->setupDisplay(1);
  }
}

void MainWindow::deviceDisconnected() {
  emit deviceDisconnect();
  m_status_bar->setDeviceConnectionStatus(false);
}

void MainWindow::lightSensorMonoData(int) {}

void MainWindow::alarmData(int alarm) {
  m_alarms->setAlarm(alarm);
  if (m_alarms->isVisible() || alarm == 0) return;
  // The screen underneath is where Continue goes back to.
  if (m_index < 20) m_alarm_return = m_index;
  m_index = SCREEN_ALARMS;
  showActivated(m_alarms);
  setLeds(2);
}

// Continue (or Reset) on the alarm screen: back to the screen shown before
// the alarm came, not always the main menu.
void MainWindow::alarmsDone() {
  const int back = m_alarm_return == SCREEN_ALARMS ? (int)SCREEN_MAIN_MENU : m_alarm_return;
  m_index = back;
  showWidget(back);
}

void MainWindow::exitMsgDialog(int index) {
  if (index == 1) {
    if (!m_saving) m_saving = new MessageBox();
    m_saving->clear();
    m_saving->setSize(m_size, QSize(210, 107));
    if (!m_r52protocol->powerOff()) {
      // Not taken: nothing is saved and nothing will go down. Saying so and
      // going back beats a "Saving Data..." that stays for ever.
      printf("power-off not answered\n");
      fflush(stdout);
      m_index = SCREEN_MAIN_MENU;
      m_msg->hide();
      m_saving->setText(tr("Power-off failed."));
      m_saving->setOneTimeTimer(2000);
      showActivated(m_saving);
      return;
    }
    m_saving->setText(tr("Saving Data..."));
    showActivated(m_saving);
    return;
  }
  m_index = SCREEN_MAIN_MENU;
  m_msg->hide();
  // Nothing gives the focus back by itself: the menu under the question
  // takes it again, or the forwarded keys would be lost.
  if (m_main_menu && m_main_menu->isVisible()) showActivated(m_main_menu);
}

void MainWindow::exitMsgDialogCal(int) {
  disconnect(m_msg, &MessageBox::selectedItem, this, &MainWindow::exitMsgDialogCal);
  disconnect(m_msg, &MessageBox::selectedItem, this, &MainWindow::exitMsgDialog);
  connect(m_msg, &MessageBox::selectedItem, this, &MainWindow::exitMsgDialog);
  setExitDialog();
  m_index = SCREEN_MAIN_MENU;
  m_msg->hide();
  if (m_main_menu && m_main_menu->isVisible()) showActivated(m_main_menu);
}

void MainWindow::setExitDialog() {
  m_msg->clear();
  m_msg->setCaption(tr("Exit"));
  m_msg->setText(tr("Do you want to shut down?"));
  m_msg->setButton(tr("Yes"));
  m_msg->setButton2(tr("No"));
}

void MainWindow::setAutomaticMode() {
  R52_params params;
  memset(&params, 0, sizeof params);
  if (m_r52protocol->getParams(params) && params.automatic_mode && m_survey) m_survey->setAutomaticMode(true);
}

// A screen this version does not have: the user is told on the display, and
// the keys stay where they were.
void MainWindow::showUnavailable() {
  if (!m_unavailable) m_unavailable = new MessageBox();
  m_unavailable->clear();
  m_unavailable->setSize(m_size, QSize(220, 100));
  m_unavailable->setCaption(tr("Info"));
  m_unavailable->setText(tr("Not available in this version."));
  m_unavailable->setOneTimeTimer(1500);
  showActivated(m_unavailable);
}
