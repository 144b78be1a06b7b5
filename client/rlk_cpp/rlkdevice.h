// One link to an instrument, with its link-layer callbacks turned into Qt
// signals and its events handed to the registered protocols.
//
// Threads: the link layer calls back on its receiving thread. The callbacks
// only post: connection changes become queued calls of the slots below,
// events become RLKDeviceEvents. So the device's state, its protocol list
// and every signal belong to the thread the device lives in (the GUI
// thread), which therefore needs a running event loop.
#pragma once

#include "rlk_cpp/protocol.h"

#include <QEvent>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>
#include <memory>
#include <mutex>
#include <vector>

// One event payload of a device on its way to the GUI thread.
class RLKDeviceEvent : public QEvent {
public:
  static constexpr QEvent::Type EventType = static_cast<QEvent::Type>(QEvent::User + 1);

  RLKDeviceEvent(int protocol_type, const QVariant& data)
      : QEvent(EventType), m_protocol_type(protocol_type), m_data(data) {}
  RLKDeviceEvent(const RLKDeviceEvent& other) = default;
  RLKDeviceEvent& operator=(const RLKDeviceEvent& other) = default;

  int protocolType() const { return m_protocol_type; }
  QVariant data() const { return m_data; }

private:
  int m_protocol_type;
  QVariant m_data;
};

class RLKDevice : public QObject {
  Q_OBJECT

public:
  explicit RLKDevice(QObject* parent = nullptr);
  // Detaches the link's callbacks (waiting for one that runs), then closes
  // the link.
  ~RLKDevice() override;

  // Opens a link; the device is usable after connected(). False when the
  // link layer refuses the connection string, or while the device still has
  // a link (one link per device: wait for disconnected()).
  bool connect(const QString& conn_string);
  int type() const { return m_type; }
  int connId() const { return m_conn_id; }
  QString connString() const { return m_conn_string; }
  QString name() const;
  // Binds the protocol to the link; false without a device or for one
  // already registered.
  bool registerProtocol(std::shared_ptr<Protocol> protocol);

  bool event(QEvent* e) override;
  // Hands an event from the link layer's receiving thread to the device's
  // thread. The device's own lock around the hand-over makes the order of
  // the two threads' accesses visible to race checkers too (Qt's event queue
  // orders them inside Qt).
  void postFromLink(QEvent* e);

signals:
  void connected();
  void connectionError();
  void disconnected();

public slots:
  void onConnected(int type);
  void onConnectionError();
  void onDisconnected();

private:
  // From the link layer's callbacks: acted on only while the link is still
  // this device's (a late call from an earlier link is ignored).
  void linkConnected(int id, int type);
  void linkError(int id);
  void linkClosed(int id);

  int m_type = 0;
  int m_conn_id = -1;
  QString m_conn_string;
  std::vector<std::shared_ptr<Protocol>> m_protocols;
  QList<RLKDeviceEvent> m_event_queue;
  bool m_processing = false;
  QThread* m_command_queue = nullptr;
  std::mutex m_post_m;
};

// The link layer's callbacks (run on its receiving thread; user data is
// the device).
namespace detail {
int RLKDevConnected(int id, char* context, int type, void* user_data);
int RLKDevConnectionError(int id, char* context, void* user_data);
int RLKDevDisconnected(int id, char* context, void* user_data);
} // namespace detail
