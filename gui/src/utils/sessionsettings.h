// Process-wide display settings (sizes and colours) that main sets once and
// every screen reads. Kept in memory only: nothing here outlives the process.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

class SessionSettings {
public:
  static SessionSettings& instance();

  QVariant value(const QString& key, const QVariant& default_value = QVariant()) const;
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);

  // The session keys that main stores (display size, status bar height,
  // colours, settings dialog sizes).
  static void storeDefaults(int display_width, int display_height);

private:
  SessionSettings() = default;
  QMap<QString, QVariant> m_values;
};

// Shorthands for the keys every screen reads.
int statusBarHeight();
QColor sessionColor(const QString& key);
