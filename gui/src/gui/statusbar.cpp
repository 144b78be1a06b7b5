/*
 * Shows the daemon's status record as a row of labels: a clock, icons in slots 1 to 7 and 9, a
 * stretching filler, a stabilisation icon and a battery picture. update receives each record,
 * either from the protocol's statusData signal or once from init, and passes its fields to one
 * setter per area. Each setter keeps what it last applied in m_last_status and changes a label
 * only when its input differs. All pictures are rendered once in the constructor and reused. The
 * database-suspend state links the save, error and connection setters: while the database is
 * suspended, the error icon stays hidden.
 */
#include "gui/statusbar.h"

#include "rlk_cpp/r52protocol.h"
#include "utils/cache_svg.h"
#include "utils/sessionsettings.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {
// Size of the state icons; kWide is used for the battery and the Wi-Fi level pictures.
const QSize kIcon(20, 17);
const QSize kWide(30, 17);
// Slot numbers in label_conn for the error or no-link icon and for the database saving icon.
constexpr int kError = 7;
constexpr int kSaving = 9;
} // namespace

// A protocol object exists from construction, so init can query the status before setProtocol
// replaces it.
StatusBar::StatusBar(QWidget* parent) : QWidget(parent), m_r52protocol(std::make_shared<R52Protocol>()) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground);
  const QColor bg = sessionColor("Colors/Statusbar/Background");
  setStyleSheet(QString("background-color:rgb(%1,%2,%3);color:white;").arg(bg.red()).arg(bg.green()).arg(bg.blue()));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 0, 2, 0);
  row->setSpacing(2);
  m_ui.label_time = new QLabel(this);
  QFont f = m_ui.label_time->font();
  // The bar is 20 px high: the time keeps to a face that fits it.
  f.setPixelSize(15);
  m_ui.label_time->setFont(f);
  // The minimum width fits "00:00" plus 4 px, so the row does not shift as the digits or the colon
  // change.
  m_ui.label_time->setMinimumWidth(QFontMetrics(f).horizontalAdvance("00:00") + 4);
  row->addWidget(m_ui.label_time);

  // index is the slot in label_conn, and slot 8 stays empty. Every icon starts hidden until its
  // setter shows it.
  const struct {
    int index;
    const char* icon;
    QSize size;
  } icons[] = {{1, ":/icons/wifi.svg", kIcon},          {2, ":/icons/usb.svg", kIcon},
               {3, ":/icons/bluetooth.svg", QSize(12, 17)}, {4, ":/icons/gps_no.svg", kIcon},
               {5, ":/icons/record_status.svg", kIcon}, {6, ":/icons/alarms_status.svg", kIcon},
               {7, ":/icons/error.svg", kIcon},         {9, ":/icons/save_prog.svg", QSize(16, 17)}};
  for (const auto& i : icons) {
    auto* l = new QLabel(this);
    l->setPixmap(cachedPixmap(i.icon, i.size.width(), i.size.height()));
    l->hide();
    m_ui.label_conn[i.index] = l;
    row->addWidget(l);
  }
  m_ui.label = new QLabel(this);
  // The filler takes the spare width, which keeps stabilisation and battery at the right end.
  row->addWidget(m_ui.label, 1);
  m_ui.label_stab = new QLabel(this);
  m_ui.label_stab->setPixmap(cachedPixmap(":/icons/stab.svg", kIcon.width(), kIcon.height()));
  m_ui.label_stab->hide();
  row->addWidget(m_ui.label_stab);
  m_ui.label_battery = new QLabel(this);
  m_ui.label_battery->setFixedSize(kWide);
  row->addWidget(m_ui.label_battery);

  // The bar owns both GPS pixmaps and frees them in the destructor; setPixmap swaps them into slot
  // 4.
  m_gps_no = new QPixmap(cachedPixmap(":/icons/gps_no.svg", kIcon.width(), kIcon.height()));
  m_gps_fixed = new QPixmap(cachedPixmap(":/icons/gps.svg", kIcon.width(), kIcon.height()));
  // Eleven battery pictures: index 0 is empty, 1 to 9 stand for 10 % to 90 %, and 10 is full.
  m_battery_pictures.append(cachedPixmap(":/icons/battery_empty.svg", kWide.width(), kWide.height()));
  for (int p = 10; p <= 90; p += 10)
    m_battery_pictures.append(
        cachedPixmap(QString(":/icons/battery_%1_full.svg").arg(p), kWide.width(), kWide.height()));
  m_battery_pictures.append(cachedPixmap(":/icons/battery_full.svg", kWide.width(), kWide.height()));
  // Four Wi-Fi level pictures, from 0 (weakest) to 3 (strongest), chosen in setConnectionsStatus.
  for (int i = 0; i < 4; ++i)
    m_wifi_pictures.append(cachedPixmap(QString(":/icons/wifi_%1.svg").arg(i), kWide.width(), kWide.height()));
}

StatusBar::~StatusBar() {
  delete m_gps_no;
  delete m_gps_fixed;
}

QLabel* StatusBar::iconLabel(int index) const {
  // Only slots 1 to 7 and 9 hold labels. Any other index gives null, which the callers skip.
  if (index < 1 || index > 9 || index == 8) return nullptr;
  return m_ui.label_conn[index];
}

QString StatusBar::timeText() const { return m_ui.label_time->text(); }
bool StatusBar::iconVisible(int index) const {
  QLabel* l = iconLabel(index);
  // isHidden reports the label's own state, so the answer holds even while the bar itself is not
  // shown.
  return l && !l->isHidden();
}
bool StatusBar::stabilisationVisible() const { return !m_ui.label_stab->isHidden(); }
bool StatusBar::fillerVisible() const { return !m_ui.label->isHidden(); }

void StatusBar::setProtocol(std::shared_ptr<R52Protocol> protocol) {
  if (m_r52protocol) disconnect(m_r52protocol.get(), nullptr, this, nullptr);
  m_r52protocol = std::move(protocol);
  if (m_r52protocol) connect(m_r52protocol.get(), &R52Protocol::statusData, this, &StatusBar::update);
}

void StatusBar::init(QSize parent, QSize size, QSize pos) {
  init(parent, size);
  move(pos.width(), pos.height());
}

void StatusBar::init(QSize, QSize size) {
  setFixedSize(size);
  auto status = std::make_shared<R52_status>();
  // The record is zeroed before the query and applied only if getStatus succeeds; after a failed
  // query every label stays as it was.
  memset(status.get(), 0, sizeof(R52_status));
  if (m_r52protocol->getStatus(*status)) update(status);
}

void StatusBar::setDeviceConnectionStatus(bool device_connected) {
  // While the database is suspended, the error icon is left to setDataSaveProgress, which hides
  // it.
  if (m_last_status.db_suspend == 1) return;
  // Icon 7 stands for a missing link or a system error: back on the link, it
  // shows whatever error the daemon last reported, which may have lasted
  // through the reconnection.
  setPixmapVisibility(kError, !device_connected || m_last_status.error > 0);
}

void StatusBar::update(std::shared_ptr<R52_status> status) {
  if (!status) return;
  const R52_status s = *status;
  // The 2 bit of bat_charger_status is passed as charging and the 1 bit as charger_ok. The colon
  // flag also paces the charging sweep.
  setBattery(s.bat_charger_status & 2, (int)s.bat_gauge, s.bat_charger_status & 1, s.colon);
  setStabilization((int)s.stabilization_status);
  setConnectionsStatus(s.wifi_status, s.usb_status, s.bt_status, (int)s.gps_comm_status, (int)s.record_survey,
                       s.system_status, s.db_suspend, (int)s.wifi_signal);
  // setAlarm calls setSystemError itself, and the final setSystemError call repeats it. The repeat
  // changes nothing when the value is unchanged.
  setAlarm((int)s.alarm, s.system_status);
  setTime(s.hours, s.minutes, s.colon);
  setDataSaveProgress(s.db_status, s.db_suspend);
  setSystemError(s.system_status);
}

void StatusBar::setTime(int hours, int minutes, int colon) {
  // With the colon flag off the separator is a space, so the clock blinks as the flag toggles: 9
  // and 5 give "09:05" or "09 05".
  const QString text = QString(colon ? "%1:%2" : "%1 %2")
                           .arg(hours, 2, 10, QChar('0'))
                           .arg(minutes, 2, 10, QChar('0'));
  if (text == m_last_status.time) return;
  m_last_status.time = text;
  m_ui.label_time->setText(text);
}

// Maps a gauge in percent to a picture: 5 gives 1, 11 gives 2, 50 gives 5, 90 gives 9, and 91 or
// more gives 10. Index 0, the empty picture, is reached only by the charging sweep.
int StatusBar::batteryPictureIndex(int gauge) {
  if (gauge < 11) return 1;
  if (gauge > 90) return 10;
  return (gauge - 1) / 10 + 1;
}

void StatusBar::showBatteryPicture(int index) {
  if (index == m_battery_shown) return;
  m_battery_shown = index;
  // Any index outside the list, such as -2, clears the picture.
  if (index >= 0 && index < m_battery_pictures.size())
    m_ui.label_battery->setPixmap(m_battery_pictures[index]);
  else
    m_ui.label_battery->setPixmap(QPixmap());
}

void StatusBar::setBattery(int charging, int gauge, int charger_ok, int colon_status) {
  const int index = batteryPictureIndex(gauge);
  // The key packs the picture, the colon bit and the charging bit. Picture 5 with the colon on
  // while not charging gives 5 + 256 = 261.
  const int key = index + 256 * (colon_status & 1) + 512 * (charging & 1);
  if (!charging) {
    // Leaving charge resets the sweep, so the next one starts at the empty picture.
    m_charging_index = 0;
    if (key != m_last_status.bat_status) {
      if (gauge != m_last_status.bat_gauge || colon_status != m_last_status.bat_colon) {
        // With charger_ok false the picture is cleared (-2) instead of showing the gauge.
        showBatteryPicture(charger_ok ? index : -2);
        m_last_status.bat_gauge = gauge;
        m_last_status.bat_colon = colon_status;
      }
    }
  } else if (colon_status != m_last_status.bat_colon) {
    // Charging: the picture sweeps 0..10..0 as the colon blinks.
    if (colon_status != -2) {
      // Sweep trace, one picture per colon change: 0, 1, … 10 are shown. The step past 10 turns
      // back to 9 with step −1, and the step past 0 turns to 1 with step +1.
      showBatteryPicture(m_charging_index);
      m_charging_index += m_charging_add;
      if (m_charging_index >= 11) {
        m_charging_index = 9;
        m_charging_add = -1;
      } else if (m_charging_index < 0) {
        m_charging_index = 1;
        m_charging_add = 1;
      }
    }
    // The colon value is recorded even when -2 skipped a step, so the next real change is
    // detected.
    m_last_status.bat_colon = colon_status;
  }
  m_last_status.bat_charging = charging;
  m_last_status.bat_status = key;
}

void StatusBar::setStabilization(int value) {
  if (value == m_last_status.stab) return;
  m_last_status.stab = value;
  m_ui.label_stab->setVisible(value != 0);
}

void StatusBar::showWifiPicture(int index) {
  if (index == m_wifi_shown) return;
  m_wifi_shown = index;
  // Slot 1 is the Wi-Fi icon; its pixmap is replaced by the level picture.
  QLabel* l = m_ui.label_conn[1];
  l->setPixmap(m_wifi_pictures[index]);
}

void StatusBar::setConnectionsStatus(int wifi_status, int usb_status, int bt_status, int gps_status,
                                     int record_survey, int, int, int wifi_signal) {
  if (wifi_status != m_last_status.wifi) {
    m_last_status.wifi = wifi_status;
    // Only the 4 bit of wifi_status makes the icon visible.
    setPixmapVisibility(1, (wifi_status & 4) != 0);
  }
  if (wifi_signal != m_last_status.wifi_signal) {
    m_last_status.wifi_signal = wifi_signal;
    // A signal of 20 picks picture 0, 40 picks 1, 65 picks 2, and 66 or more picks 3.
    showWifiPicture(wifi_signal < 21 ? 0 : wifi_signal < 41 ? 1 : wifi_signal < 66 ? 2 : 3);
  }
  if (usb_status != m_last_status.usb) {
    m_last_status.usb = usb_status;
    setPixmapVisibility(2, usb_status != 0);
  }
  if (bt_status != m_last_status.bt) {
    m_last_status.bt = bt_status;
    // Only Bluetooth status 2 shows the icon.
    setPixmapVisibility(3, bt_status == 2);
  }
  if (gps_status != m_last_status.gps) {
    m_last_status.gps = gps_status;
    // GPS status 1 shows the no-fix picture and 2 the fix picture; any other value hides the icon.
    if (gps_status == 1 || gps_status == 2) {
      m_gps_fix_shown = gps_status == 2;
      setPixmap(4, gps_status == 2 ? m_gps_fixed : m_gps_no);
      setPixmapVisibility(4, true);
    } else {
      setPixmapVisibility(4, false);
    }
  }
  if (record_survey != m_last_status.record_survey) {
    m_last_status.record_survey = record_survey;
    setPixmapVisibility(5, record_survey != 0);
  }
}

void StatusBar::setAlarm(int alarm, int sys_error) {
  if (alarm != m_last_status.alarm) {
    m_last_status.alarm = alarm;
    // An alarm value below 1 hides the alarm icon.
    if (alarm < 1) {
      setPixmapVisibility(6, false);
      m_last_status.error = -1; // the next error value is applied again
    } else {
      setPixmapVisibility(6, true);
    }
  }
  // After an alarm clears, error is -1, so this call applies the current error value whatever it
  // is.
  setSystemError(sys_error);
}

void StatusBar::setSystemError(int sys_error) {
  if (sys_error == m_last_status.error) return;
  m_last_status.error = sys_error;
  setPixmapVisibility(kError, sys_error != 0);
}

void StatusBar::setDataSaveProgress(int db_status, int db_suspend) {
  // Suspended: the error icon is hidden and the saving icon shown. db_status is recorded as 1, so
  // after the suspension a status of 0 hides the saving icon while 1 leaves it as it is.
  if (db_suspend == 1) {
    setPixmapVisibility(kError, false);
    setPixmapVisibility(kSaving, true);
    m_last_status.db_suspend = 1;
    m_last_status.db_status = 1;
    return;
  }
  // db_suspend values other than 0 and 1 leave everything unchanged.
  if (db_suspend != 0) return;
  // A daemon that suspended its database at shutdown and came back (a
  // restart) reports 0 again: the suspension is over.
  m_last_status.db_suspend = 0;
  if (db_status == m_last_status.db_status) return;
  bool all_shown = true;
  // The filler hides only when icons 1 to 7 are all visible and saving is shown, which gives its
  // width to the icons.
  for (int i = 1; i <= 7; ++i) all_shown = all_shown && iconVisible(i);
  m_ui.label->setVisible(!(all_shown && db_status != 0));
  setPixmapVisibility(kSaving, db_status != 0);
  m_last_status.db_status = db_status;
}

void StatusBar::setPixmap(int index, QPixmap* pixmap) {
  // Only slots 1 to 5 accept a pixmap, and a null pixmap is ignored.
  if (index < 1 || index > 5 || !pixmap) return;
  m_ui.label_conn[index]->setPixmap(*pixmap);
}

void StatusBar::setPixmapVisibility(int index, bool state) {
  QLabel* l = iconLabel(index);
  // setVisible runs only when the state would change, and an invalid slot is ignored.
  if (l && l->isHidden() == state) l->setVisible(state);
}
