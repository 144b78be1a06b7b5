// A command set spoken over a device's link: bound to the link while the
// device is connected, fed the device's events in the GUI thread.
#pragma once

#include <QObject>
#include <QThread>
#include <QVariant>

class Protocol : public QObject {
  Q_OBJECT

public:
  explicit Protocol(QObject* parent = nullptr) : QObject(parent) {}

  virtual void bind(int conn_id, QThread* thread);
  virtual void unbind();
  virtual int type() const = 0;
  // Turns one event payload into a signal; false when it is not this
  // protocol's.
  virtual bool receiveData(QVariant& data);

  bool isBound() const { return m_conn_id != -1; }
  int connId() const { return m_conn_id; }
  // Closes the bound link; false when unbound or refused.
  bool disconnectDevice();

signals:
  void bindStateChanged(bool is_bound);

protected:
  int m_conn_id = -1;
};
