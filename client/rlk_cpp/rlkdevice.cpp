#include "rlk_cpp/rlkdevice.h"

#include "rlk_comm/rlk_comm.h"
#include "rlk_cpp/rlkwait.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>

namespace {

// A change of the link, from the link layer's receiving thread.
class RLKLinkEvent : public QEvent {
public:
  enum Kind { LINK_UP, LINK_ERROR, LINK_CLOSED };
  static constexpr QEvent::Type EventType = static_cast<QEvent::Type>(QEvent::User + 2);
  RLKLinkEvent(Kind kind, int id, int type) : QEvent(EventType), kind(kind), id(id), type(type) {}
  Kind kind;
  int id;
  int type;
};

} // namespace

RLKDevice::RLKDevice(QObject* parent) : QObject(parent) {
  // Given to every protocol's bind. A protocol that queues its commands
  // starts it; the two protocols of this instrument do not, so no idle
  // thread runs for them.
  m_command_queue = new QThread();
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
  if (m_conn_id != -1) return false;
  QByteArray s = conn_string.toLocal8Bit();
  int id = -1;
  if (RLK_connect(s.constData(), &id, detail::RLKDevConnected, detail::RLKDevConnectionError,
                  detail::RLKDevDisconnected, RLK_device_probe, RLK_device_test_probe, this) != 0)
    return false;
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
  if (m_type == 0 || !protocol) return false;
  if (std::find(m_protocols.begin(), m_protocols.end(), protocol) != m_protocols.end()) return false;
  m_protocols.push_back(protocol);
  protocol->bind(m_conn_id, m_command_queue);
  return true;
}

void RLKDevice::postFromLink(QEvent* e) {
  std::lock_guard<std::mutex> g(m_post_m);
  QCoreApplication::postEvent(this, e);
}

bool RLKDevice::event(QEvent* e) {
  { std::lock_guard<std::mutex> g(m_post_m); } // see postFromLink: before the event is read
  if (e->type() != RLKDeviceEvent::EventType && e->type() != RLKLinkEvent::EventType) return QObject::event(e);
  if (e->type() == RLKLinkEvent::EventType) {
    auto* l = static_cast<RLKLinkEvent*>(e);
    if (l->kind == RLKLinkEvent::LINK_UP) linkConnected(l->id, l->type);
    else if (l->kind == RLKLinkEvent::LINK_ERROR) linkError(l->id);
    else linkClosed(l->id);
    return true;
  }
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
  if (auto* d = static_cast<RLKDevice*>(user_data)) d->postFromLink(new RLKLinkEvent(RLKLinkEvent::LINK_UP, id, type));
  return 0;
}

int RLKDevConnectionError(int id, char*, void* user_data) {
  if (auto* d = static_cast<RLKDevice*>(user_data)) d->postFromLink(new RLKLinkEvent(RLKLinkEvent::LINK_ERROR, id, 0));
  return 0;
}

int RLKDevDisconnected(int id, char*, void* user_data) {
  if (auto* d = static_cast<RLKDevice*>(user_data)) d->postFromLink(new RLKLinkEvent(RLKLinkEvent::LINK_CLOSED, id, 0));
  return 0;
}

} // namespace detail
