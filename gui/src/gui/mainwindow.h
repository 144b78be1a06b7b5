// The main window: status bar, connection, protocol objects and every
// screen. Screens are separate top-level windows below the status bar,
// switched by a screen number; most are created on first use.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QSize>
#include <memory>

class AlarmsWidget;
class AssayLandscapeWidget;
class AssayWidget;
class Connection;
class MainMenuWidget;
class MemoryWidget;
class MessageBox;
class Q64Protocol;
class R52Protocol;
class SettingsMenuWidget;
class StatusBar;
class SurveyLandscapeWidget;

// Screen numbers.
enum Screen {
  // These numbers pass as plain ints through showWidget, m_index and the main menu's idx list;
  // values below 20 count as screens the alarm screen can return to.
  SCREEN_ALARMS = 2,
  SCREEN_MEMORY = 3,
  SCREEN_SHUTDOWN = 4,
  SCREEN_SETTINGS = 5,
  SCREEN_SURVEY = 6,
  SCREEN_ASSAY = 7,
  SCREEN_ADVANCED_ASSAY = 8,
  // Also the fallback whenever a dialog closes or an alarm return has no other target.
  SCREEN_MAIN_MENU = 11,
};

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  // port: the daemon's TCP port on the loopback address.
  explicit MainWindow(QWidget* parent = nullptr, int port = 4444);
  ~MainWindow() override;

  void setSize(QSize size);

  // Connects every form of a screen's switchWidget signal (with or without
  // a second argument) to showWidget(int).
  template <typename T> void connectSwitch(T* screen);

  // For tests and screenshots.
  StatusBar* statusBar() const { return m_status_bar; }
  MainMenuWidget* mainMenu() const { return m_main_menu; }
  MessageBox* shutdownQuestion() const { return m_msg; }
  Connection* connection() const { return m_connect; }
  std::shared_ptr<R52Protocol> r52() const { return m_r52protocol; }
  QList<int> menuScreens() const { return m_idx; }
  int previousIndex() const { return m_previous_index; }
  int currentIndex() const { return m_index; }
  QWidget* centralArea() const { return m_ui.central; }
  MessageBox* savingNotice() const { return m_saving; }
  MessageBox* unavailableNotice() const { return m_unavailable; }
  SurveyLandscapeWidget* survey() const { return m_survey; }
  AlarmsWidget* alarms() const { return m_alarms; }
  AssayLandscapeWidget* assay() const { return m_assay; }

signals:
  void deviceDisconnect();
  void monochromaticMode(int monochromatic);

public slots:
  // Creates the screen if needed, shows it and sets the LEDs; memory, settings and advanced assay
  // only pop the not-available notice and leave m_index unchanged.
  void showWidget(int widget);
  // Shows again whatever m_index names.
  void showWidget();
  void setMonochromaticMode(int mode);
  void deviceConnected();
  void deviceDisconnected();
  void lightSensorMonoData(int monochromatic);
  void alarmData(int alarm);
  void exitMsgDialog(int index);
  void exitMsgDialogCal(int);
  void setExitDialog();
  void setAutomaticMode();
  // Fills the freshly created main menu, so it must run right after checkExist replaces
  // m_main_menu; move rotates the lists so that position comes first.
  void enableCurrentAlarmDialog(int move);
  void alarmsDone();

protected:
  void closeEvent(QCloseEvent*) override {}
  void showEvent(QShowEvent*) override {}
  void hideEvent(QHideEvent*) override {}

private:
  void checkExist(int number);
  void setLeds(int mask);
  // With the Alarms item present, memory, settings and shutdown shift one place right, e.g.
  // settings is 3 without it and 4 with it.
  int menuPosition(int number) const;
  void showUnavailable();

  struct {
    QWidget* central = nullptr;
  } m_ui;
  // Deleted and replaced on every showing of the main menu, so a pointer taken from mainMenu()
  // goes stale.
  MainMenuWidget* m_main_menu = nullptr;
  SurveyLandscapeWidget* m_survey = nullptr;
  AssayLandscapeWidget* m_assay = nullptr;
  SettingsMenuWidget* m_settings = nullptr;
  MemoryWidget* m_memory = nullptr;
  AssayWidget* m_advanced_assay = nullptr;
  StatusBar* m_status_bar = nullptr;
  QSize m_size;
  std::shared_ptr<Q64Protocol> m_q64protocol;
  std::shared_ptr<R52Protocol> m_r52protocol;
  Connection* m_connect = nullptr;
  MessageBox* m_msg = nullptr;
  AlarmsWidget* m_alarms = nullptr;
  // The screen in front; it keeps its old value while a not-available notice is shown.
  int m_index = SCREEN_MAIN_MENU;
  int m_init = 0;
  // Holds a menu position, not a screen number; the start value 11 lies outside the list, so the
  // first menu keeps its order.
  int m_previous_index = SCREEN_MAIN_MENU;
  // Screen numbers in the order the main menu shows them, after rotation.
  QList<int> m_idx;
  // Only ever set to true in the shown code, so once an alarm has been seen the Alarms item stays
  // in later menus.
  bool m_alarm_dlg = false;
  MessageBox* m_saving = nullptr;
  MessageBox* m_unavailable = nullptr;
  int m_alarm_return = SCREEN_MAIN_MENU;
};

// Each requires-expression compiles its connect only when that overload exists, so a screen with
// just one form still builds; Qt drops the second argument for the one-int lambda.
template <typename T> void MainWindow::connectSwitch(T* screen) {
  auto show = [this](int number) { showWidget(number); };
  if constexpr (requires { static_cast<void (T::*)(int)>(&T::switchWidget); })
    connect(screen, static_cast<void (T::*)(int)>(&T::switchWidget), this, show);
  if constexpr (requires { static_cast<void (T::*)(int, int)>(&T::switchWidget); })
    connect(screen, static_cast<void (T::*)(int, int)>(&T::switchWidget), this, show);
}
