/*
 * Fetches one host's instrument list. Each seekForDevices() opens a fresh TCP connection, and the
 * connected slot sends the request. readDeviceList() gathers the size-prefixed answer over as many
 * readyRead calls as it takes, emits devicesFound and drops the connection. m_blocksize holds the
 * size read so far between those calls.
 */
#include "rlk_cpp/rlknetseeker.h"

#include <QDataStream>
#include <cstdio>

RLKNetSeeker::RLKNetSeeker(const QString& host, quint16 port, QObject* parent)
    : QObject(parent), m_found_devices(new VirtualDeviceList), m_sock(new QTcpSocket(this)), m_host(host),
      m_port(port) {
  // These registrations let the socket error and the list travel as arguments of queued
  // connections.
  qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
  qRegisterMetaType<VirtualDeviceList>("VirtualDeviceList");
  QObject::connect(m_sock, &QTcpSocket::readyRead, this, &RLKNetSeeker::readDeviceList);
  QObject::connect(m_sock, &QTcpSocket::connected, this, &RLKNetSeeker::connected);
  QObject::connect(m_sock, &QAbstractSocket::errorOccurred, this, &RLKNetSeeker::connectionError);
  // The list lives on the heap and is freed when the seeker is destroyed; the lambda holds its own
  // copy of the pointer.
  connect(this, &QObject::destroyed, [list = m_found_devices] { delete list; });
}

void RLKNetSeeker::seekForDevices() {
  // Dropping any earlier connection and forgetting a half-read size makes each round start again
  // from the size word.
  m_sock->abort();
  m_blocksize = 0;
  m_sock->connectToHost(m_host, m_port);
}

// Five bytes are sent: the four letters and the literal's terminating zero.
void RLKNetSeeker::connected() { m_sock->write("list", 5); }

void RLKNetSeeker::connectionError(QAbstractSocket::SocketError error) {
  printf("Net seeker error %d\n", (int)error);
  fflush(stdout);
}

void RLKNetSeeker::readDeviceList() {
  QDataStream in(m_sock);
  // Pins the data-stream format to Qt 5.0's, whatever Qt version runs.
  in.setVersion(QDataStream::Qt_5_0);
  // A zero size means the two-byte size word has not been read yet; with fewer than two bytes
  // buffered, the method waits for the next readyRead.
  if (m_blocksize == 0) {
    if (m_sock->bytesAvailable() < (qint64)sizeof(quint16)) return;
    in >> m_blocksize;
  }
  // Returns until the whole block has arrived; the stored size is kept for the next call.
  if (m_sock->bytesAvailable() < m_blocksize) return;
  m_found_devices->clear();
  in >> *m_found_devices;
  // A damaged list is reported as empty rather than half-filled.
  if (in.status() != QDataStream::Ok) m_found_devices->clear();
  m_blocksize = 0;
  emit devicesFound(m_host, *m_found_devices);
  // Only one answer is taken per connection; the next round reconnects.
  m_sock->abort();
}
