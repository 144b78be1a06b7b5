// The strip at the top of the display: time, state icons (Wi-Fi, USB,
// Bluetooth, GPS, survey recording, alarm, error or no link, database
// saving), stabilisation and battery, fed by the daemon's status record.
// Every setter compares with the value shown last and touches a label only
// on a change, so an unchanged record (four a second) repaints nothing.
#pragma once

#include "link/r52_wire.h"

#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>
#include <memory>

class QLabel;
class R52Protocol;

// The client's name of the status record; one record, one layout.
using R52_status = R52_status_data;

struct last_status_t {
  int alarm = -1;
  QString time;
  int bat_status = -1;
  int bat_charging = -1;
  int bat_gauge = -1;
  int bat_colon = -1;
  int gps = -1;
  int wifi = -1;
  int usb = -1;
  int stab = -1;
  int bt = -1;
  int error = -1;
  int record_survey = -1;
  int db_status = -1;
  int db_suspend = -1;
  int wifi_signal = -1;
  int dose_calibration = -1;
};

class StatusBar : public QWidget {
  Q_OBJECT
public:
  explicit StatusBar(QWidget* parent = nullptr);
  ~StatusBar() override;

  static int batteryPictureIndex(int gauge);

  // What is shown, for tests and screenshots.
  QString timeText() const;
  bool iconVisible(int index) const;
  int batteryPicture() const { return m_battery_shown; }
  int wifiPicture() const { return m_wifi_shown; }
  bool gpsFixPicture() const { return m_gps_fix_shown; }
  bool stabilisationVisible() const;
  bool fillerVisible() const;
  const last_status_t& lastStatus() const { return m_last_status; }

public slots:
  void setProtocol(std::shared_ptr<R52Protocol> protocol);
  void init(QSize parent, QSize size, QSize pos);
  void init(QSize parent, QSize size);
  void setDeviceConnectionStatus(bool device_connected);
  void update(std::shared_ptr<R52_status> status);
  void setTime(int hours, int minutes, int colon);
  void setBattery(int charging, int gauge, int charger_ok, int colon_status);
  void setStabilization(int value);
  void setConnectionsStatus(int wifi_status, int usb_status, int bt_status, int gps_status, int record_survey,
                            int sys_error, int db_suspend, int wifi_signal);
  void setAlarm(int alarm, int sys_error);
  void setSystemError(int sys_error);
  void setDataSaveProgress(int db_status, int db_suspend);
  void setPixmap(int index, QPixmap* pixmap);
  void setPixmapVisibility(int index, bool state);

private:
  QLabel* iconLabel(int index) const;
  void showBatteryPicture(int index);
  void showWifiPicture(int index);

  struct {
    QLabel* label_time = nullptr;
    QLabel* label_conn[10] = {}; // 1-7 and 9
    QLabel* label = nullptr;     // filler
    QLabel* label_stab = nullptr;
    QLabel* label_battery = nullptr;
  } m_ui;
  std::shared_ptr<R52Protocol> m_r52protocol;
  QPixmap* m_gps_no;
  QPixmap* m_gps_fixed;
  QList<QPixmap> m_battery_pictures;
  QList<QPixmap> m_wifi_pictures;
  last_status_t m_last_status;
  int m_charging_index = 0;
  int m_charging_add = 1;
  int m_battery_shown = -1; // picture index shown, -2 the empty picture
  int m_wifi_shown = -1;    // -1 the plain Wi-Fi picture
  bool m_gps_fix_shown = false;
};
