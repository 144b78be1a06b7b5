// Asks a host over TCP for the instruments it knows: it answers the text
// "list" with a two-byte block size (big-endian) and the list as a Qt data
// stream of a map from text to text.
#pragma once

#include <QAbstractSocket>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpSocket>

typedef QMap<QString, QString> VirtualDeviceList;

class RLKNetSeeker : public QObject {
  Q_OBJECT

public:
  RLKNetSeeker(const QString& host, quint16 port, QObject* parent = nullptr);

signals:
  void devicesFound(QString host, VirtualDeviceList dev_addrs);

public slots:
  void seekForDevices();
  void connected();
  void connectionError(QAbstractSocket::SocketError error);
  void readDeviceList();

private:
  VirtualDeviceList* m_found_devices;
  QTcpSocket* m_sock;
  QString m_host;
  quint16 m_port;
  quint16 m_blocksize = 0;
};

Q_DECLARE_METATYPE(VirtualDeviceList)
