/*
 * Drives the link layer's instrument searches and turns its callbacks into this object's signals.
 * The constructor starts the link layer with the USB-change callback. The destructor detaches the
 * network listener and then shuts the layer down. discoverNet() starts listening, and while the
 * timer runs, updateNetList() reports the announcements heard and sends a new request every
 * sixteenth tick. Bluetooth results arrive through bt_discovered.
 */
#include "rlk_cpp/rlkseeker.h"

#include "rlk_comm/rlk_broadcast.h"
#include "rlk_comm/rlk_comm.h"

#include <QMetaObject>
#include <cstdio>
#include <stdexcept>

namespace {

void usb_list_changed(void* user_data) {
  // The call is queued, so deviceUSBListChanged is emitted in the seeker's thread rather than in
  // the link layer's calling thread.
  QMetaObject::invokeMethod(static_cast<RLKSeeker*>(user_data), "deviceUSBListChanged", Qt::QueuedConnection);
}

void bt_discovered(const comm_bt_inquiry_result_t* results, int count, int done, void* user_data) {
  BTDeviceList devices;
  // A null result array yields an empty list.
  for (int i = 0; results && i < count; ++i)
    devices.emplace_back(QString::fromUtf8(results[i].name), QString::fromLatin1(results[i].bda));
  // This is emitted on the link layer's calling thread. Receivers in other threads get it queued,
  // which the BTDeviceList registration in the constructor makes possible.
  emit static_cast<RLKSeeker*>(user_data)->discoveredBTDevices(devices, done != 0);
}

void datagram(const uint8_t* data, int len, void*) { RLK_broadcast_event_proc(data, len); }

} // namespace

RLKSeeker::RLKSeeker(QObject* parent)
    : QObject(parent), m_timer(new QTimer(this)), m_net_target(QStringLiteral(RLK_DISCOVERY_ALL)),
      m_net_port(RLK_DISCOVERY_PORT), m_net_local(QStringLiteral("0.0.0.0")) {
  qRegisterMetaType<BTDeviceList>("BTDeviceList");
  // The seeker itself is the user data handed back to usb_list_changed.
  if (RLK_init(nullptr, usb_list_changed, this) != 0) throw std::runtime_error("RLK initialization failed!");
  connect(m_timer, &QTimer::timeout, this, &RLKSeeker::updateNetList, Qt::UniqueConnection);
}

RLKSeeker::~RLKSeeker() {
  m_timer->stop();
  delete m_timer;
  // The datagram callback is detached before the link layer shuts down.
  RLK_net_broadcast_deregister();
  RLK_shut();
}

bool RLKSeeker::isBTAvailable() { return RLK_bt_is_available() != 0; }

void RLKSeeker::listUSBDevices(std::vector<QString>& list) {
  // The array is static, so its 255 strings live outside the stack and are shared by every call.
  static char strings[255][COMM_CONN_STRING_SIZE];
  int count = 0;
  RLK_list_usb_devices(strings, 255, &count);
  list.clear();
  for (int i = 0; i < count; ++i) list.push_back(QString::fromLatin1(strings[i]));
}

void RLKSeeker::setNetDiscovery(const QString& target, quint16 port, const QString& local_address) {
  m_net_target = target;
  m_net_port = port;
  m_net_local = local_address;
}

void RLKSeeker::discoverBT() {
  if (RLK_comm_bt_discover(bt_discovered, this) != 0) {
    printf("Bluetooth not available\n");
    fflush(stdout);
    // A failed start still ends the search as a finished one would: done is true and there are no
    // devices.
    emit discoveredBTDevices(BTDeviceList(), true);
  }
}

void RLKSeeker::cancelDiscoverBT() { RLK_comm_bt_discover_cancel(); }

void RLKSeeker::discoverNet() {
  // This only sets the interval and restarts the tick count; the timer itself is started and
  // stopped by setEnabledNetTimer().
  m_timer->setInterval(NET_TICK_MS);
  m_timer_count = 0;
  // The listener uses the address and port from setNetDiscovery(). A failed registration is only
  // printed.
  comm_net_broadcast_bind(m_net_local.toLatin1().constData(), m_net_port);
  int rc = RLK_net_broadcast_register(datagram, this);
  if (rc != 0) {
    printf("Network discovery cannot listen on %s:%u: %s\n", qPrintable(m_net_local), m_net_port,
           comm_strerror(rc));
    fflush(stdout);
  }
}

void RLKSeeker::cancelDiscoverNet() { RLK_net_broadcast_deregister(); }

void RLKSeeker::settingsChanged(QStringList what) { Q_UNUSED(what); }

void RLKSeeker::setEnabledNetTimer(bool status) {
  if (status)
    m_timer->start();
  else
    m_timer->stop();
}

void RLKSeeker::updateNetList() {
  ++m_timer_count;
  RLK_message_list_t list;
  RLK_broadcast_list(&list);
  QStringList addresses;
  // IPv4 is preferred; an announcement carrying neither address is skipped.
  for (int i = 0; i < list.count; ++i) {
    const RLK_message_t& m = list.list[i];
    if (m.ipv4[0])
      addresses << QString::fromLatin1(m.ipv4);
    else if (m.ipv6[0])
      addresses << QString::fromLatin1(m.ipv6);
  }
  // Ticks in the middle of a round report only when something was heard.
  if (list.count > 0) emit discoveredNetDevices(addresses);
  // Every NET_ROUND_TICKS ticks (16 × 500 ms = 8 s) the round closes: the list is reported even
  // when empty, then cleared, and a new request is sent. A closing tick that has entries emits
  // twice.
  if (m_timer_count >= NET_ROUND_TICKS) {
    m_timer_count = 0;
    emit discoveredNetDevices(addresses);
    RLK_net_broadcast_reset_list();
    RLK_send_broadcast_net_message(m_net_target.toLatin1().constData(), m_net_port);
  }
}
