// Looking for instruments: on the local network (the discovery request and
// the announcements it brings back), over Bluetooth and USB (neither is
// available on this system: the searches end at once, finding nothing).
// Its construction initialises the link layer for the program.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <utility>
#include <vector>

typedef std::vector<std::pair<QString, QString>> BTDeviceList; // (name, address)

class RLKSeeker : public QObject {
  Q_OBJECT

public:
  // Throws std::runtime_error("RLK initialization failed!") when the link
  // layer cannot start.
  explicit RLKSeeker(QObject* parent = nullptr);
  ~RLKSeeker() override;

  bool isBTAvailable();
  void listUSBDevices(std::vector<QString>& list);
  // Where the network search sends its request and listens for answers
  // (the instrument's network: "255.255.255.255", 4455, any local address).
  // Takes effect at the next discoverNet().
  void setNetDiscovery(const QString& target, quint16 port, const QString& local_address);

signals:
  void discoveredBTDevices(BTDeviceList devices, bool done);
  void discoveredNetDevices(QStringList devices);
  void deviceUSBListChanged();

public slots:
  void discoverBT();
  void cancelDiscoverBT();
  void discoverNet();
  void cancelDiscoverNet();
  void settingsChanged(QStringList what);
  void setEnabledNetTimer(bool status);
  // One tick of the network search (every 500 ms).
  void updateNetList();

private:
  static constexpr int NET_TICK_MS = 500;
  static constexpr int NET_ROUND_TICKS = 16; // a new request every 8 s

  QTimer* m_timer;
  int m_timer_count = 0;
  QString m_net_target;
  quint16 m_net_port;
  QString m_net_local;
};

Q_DECLARE_METATYPE(BTDeviceList)
