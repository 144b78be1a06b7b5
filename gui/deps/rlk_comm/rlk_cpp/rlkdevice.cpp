/*
 * Wraps one link to a device for the GUI. connect() opens the link through RLK_connect and passes
 * three C callbacks, each given this object as user data. Each callback posts a queued call to the
 * object's thread, where the id is checked against the current link before any state changes.
 * Protocols can be registered only after the connected call has set a nonzero type, and each is
 * bound to the link id and the command thread. Device events are queued and handed to every
 * registered protocol in arrival order. A disconnect unbinds and drops every protocol and resets
 * the id to -1 and the type to 0, so connect() can be called again.
 */
#include "rlk_cpp/rlkdevice.h"

#include "rlk_comm/rlk_comm.h"
#include "rlk_cpp/rlkwait.h"

#include <QMetaObject>
#include <algorithm>
#include <cstdio>

RLKDevice::RLKDevice(QObject* parent) : QObject(parent) {
  // Kept for the protocols' bind; the two protocols here do not use it.
  m_command_queue = new QThread();
  m_command_queue->start(QThread::InheritPriority);
}

RLKDevice::~RLKDevice() {
  m_command_queue->quit();
  m_command_queue->wait();
  delete m_command_queue;
  if (m_conn_id != -1) {
    RLK_detach(m_conn_id);
    RLK_disconnect(m_conn_id);
  }
  for (auto& p : m_protocols) p->unbind();
}

bool RLKDevice::connect(const QString& conn_string) {
  // Only one link at a time: while an id is held, the call fails without touching the link.
  if (m_conn_id != -1) return false;
  QByteArray s = conn_string.toLocal8Bit();
  int id = -1;
  if (RLK_connect(s.constData(), &id, detail::RLKDevConnected, detail::RLKDevConnectionError,
                  detail::RLKDevDisconnected, RLK_device_probe, RLK_device_test_probe, this) != 0)
    return false;
  // The id and string are kept only once RLK_connect has accepted the request; whether the device
  // answers is reported later through the queued callbacks.
  m_conn_id = id;
  m_conn_string = conn_string;
  return true;
}

QString RLKDevice::name() const {
  if (m_conn_string.isNull()) return QStringLiteral("Unknown");
  char out[COMM_CONN_STRING_SIZE];
  QByteArray s = m_conn_string.toUtf8().left(COMM_CONN_STRING_SIZE);
  comm_get_devid_string(s.constData(), out, sizeof out);
  return QString::fromUtf8(out);
}

bool RLKDevice::registerProtocol(std::shared_ptr<Protocol> protocol) {
  // m_type stays 0 until onConnected, so a protocol offered before the device has answered is
  // refused, and so is the same pointer offered twice.
  if (m_type == 0 || !protocol) return false;
  if (std::find(m_protocols.begin(), m_protocols.end(), protocol) != m_protocols.end()) return false;
  m_protocols.push_back(protocol);
  protocol->bind(m_conn_id, m_command_queue);
  return true;
}

bool RLKDevice::event(QEvent* e) {
  if (e->type() != RLKDeviceEvent::EventType) return QObject::event(e);
  m_event_queue.append(*static_cast<RLKDeviceEvent*>(e));
  // A handler inside a nested event loop must not re-enter: what arrives
  // meanwhile waits and goes out in order from the outer loop.
  if (m_processing || RLKWait::idleLoopActive()) return true;
  m_processing = true;
  while (!m_event_queue.isEmpty()) {
    RLKDeviceEvent ev = m_event_queue.takeFirst();
    QVariant data = ev.data();
    // A receiver may register or drop protocols; this round uses the list
    // as it was.
    auto protocols = m_protocols;
    for (auto& p : protocols) p->receiveData(data);
  }
  m_processing = false;
  return true;
}

void RLKDevice::onConnected(int type) {
  m_type = type;
  emit connected();
}

void RLKDevice::onConnectionError() {
  printf("connection error %s\n", qPrintable(m_conn_string));
  fflush(stdout);
  emit connectionError();
}

void RLKDevice::onDisconnected() {
  printf("disconnected %s\n", qPrintable(m_conn_string));
  fflush(stdout);
  for (auto& p : m_protocols) p->unbind();
  m_protocols.clear();
  m_conn_string.clear();
  m_conn_id = -1;
  m_type = 0;
  emit disconnected();
}

// A call that arrives late from an earlier link carries an old id and is ignored here, as in
// linkError and linkClosed.
void RLKDevice::linkConnected(int id, int type) {
  if (id == m_conn_id) onConnected(type);
}

void RLKDevice::linkError(int id) {
  if (id == m_conn_id) onConnectionError();
}

void RLKDevice::linkClosed(int id) {
  if (id == m_conn_id) onDisconnected();
}

namespace detail {

int RLKDevConnected(int id, char*, int type, void* user_data) {
  if (auto* d = static_cast<RLKDevice*>(user_data))
    QMetaObject::invokeMethod(d, "linkConnected", Qt::QueuedConnection, Q_ARG(int, id), Q_ARG(int, type));
  return 0;
}

int RLKDevConnectionError(int id, char*, void* user_data) {
  if (auto* d = static_cast<RLKDevice*>(user_data))
    QMetaObject::invokeMethod(d, "linkError", Qt::QueuedConnection, Q_ARG(int, id));
  return 0;
}

int RLKDevDisconnected(int id, char*, void* user_data) {
  if (auto* d = static_cast<RLKDevice*>(user_data))
    QMetaObject::invokeMethod(d, "linkClosed", Qt::QueuedConnection, Q_ARG(int, id));
  return 0;
}

} // namespace detail
