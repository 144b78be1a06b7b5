/*
 * Keeps display sizes and colours in a single in-memory map shared by the whole process.
 * storeDefaults fills it at start, and screens then read it through value or the two shorthands,
 * each with its own fallback.
 */
#include "utils/sessionsettings.h"

#include <QColor>

SessionSettings& SessionSettings::instance() {
  static SessionSettings settings;
  return settings;
}

QVariant SessionSettings::value(const QString& key, const QVariant& default_value) const {
  // A key that was never set, or has been removed, gives default_value. setValue on an existing
  // key replaces its value.
  return m_values.value(key, default_value);
}

void SessionSettings::setValue(const QString& key, const QVariant& value) { m_values[key] = value; }

void SessionSettings::remove(const QString& key) { m_values.remove(key); }

void SessionSettings::storeDefaults(int display_width, int display_height) {
  SessionSettings& s = instance();
  s.setValue("Display/Width", display_width);
  s.setValue("Display/Height", display_height);
  s.setValue("Display/Statusbar/Height", 20);
  s.setValue("Colors/Statusbar/Background", QColor(29, 52, 104, 255));
  s.setValue("Colors/Table/Active", QColor(49, 72, 194, 255));
  s.setValue("Colors/Table/Inactive", QColor(50, 50, 50, 255));
  s.setValue("Colors/Menu/Active", QColor(29, 52, 104, 255));
  s.setValue("Colors/Button/Inactive", QColor(63, 63, 63, 255));
  // The key names are spelled as the screens read them, typo included.
  s.setValue("Display/SessingsDialog/Width-normal", 300);
  s.setValue("Display/SessingsDialog/Width-scroll", 270);
  s.setValue("Display/SessingsDialog/Height-scroll", 92);
}

int statusBarHeight() {
  return SessionSettings::instance().value("Display/Statusbar/Height", 20).toInt();
}

QColor sessionColor(const QString& key) {
  // A missing key gives black, and a stored value that is not a colour converts to an invalid
  // QColor.
  return SessionSettings::instance().value(key, QColor(Qt::black)).value<QColor>();
}
