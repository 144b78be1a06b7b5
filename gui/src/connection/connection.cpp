#include "connection/connection.h"
#include "rlk_comm/rlk_comm.h"
#include "rlk_cpp/q64protocol.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/rlkdevice.h"
#include "rlk_cpp/rlkseeker.h"


#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kRetryMs = 1500;
const char* const kHost = "127.0.0.1";

void say(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}
} // namespace

Connection::Connection(QWidget* parent, std::shared_ptr<Q64Protocol> q64, std::shared_ptr<R52Protocol> r52,
                       int port)
    : QWidget(parent), m_q64(std::move(q64)), m_r52(std::move(r52)), m_port(port) {
  setFixedSize(0, 0);
  m_rlk_seeker = std::make_shared<RLKSeeker>();
  m_device = std::make_shared<RLKDevice>();
  m_timer = new QTimer(this);
  connect(m_device.get(), &RLKDevice::connected, this, &Connection::connectedDevice);
  connect(m_device.get(), &RLKDevice::disconnected, this, &Connection::disconnectedDevice);
  connect(m_device.get(), &RLKDevice::connectionError, this, &Connection::connectedDeviceError);
  connect(m_r52.get(), &R52Protocol::keyboardData, this, &Connection::keyboardData);
  connect(m_timer, &QTimer::timeout, this, &Connection::tryConnect);
  m_timer->setInterval(kRetryMs);
  m_timer->stop();
}

Connection::~Connection() = default;

bool Connection::retryTimerActive() const { return m_timer->isActive(); }

void Connection::init() { connectToDevice(); }

void Connection::connectToDevice() {
  char conn[COMM_CONN_STRING_SIZE];
  memset(conn, 0, sizeof conn);
  RLK_make_net_conn_string(conn, kHost, m_port);
  // RLKDevice::connect also returns false while it still holds a link id, and that case ends up
  // below, like a refusal.
  if (m_device->connect(QString::fromLocal8Bit(conn))) {
    m_connecting = true;
    return;
  }
  // Refused at once: no callback will end this attempt, so the next one is
  // scheduled here.
  printf("connection to %s:%d refused\n", kHost, m_port);
  fflush(stdout);
  m_connecting = false;
  if (!m_timer->isActive()) m_timer->start();
}

void Connection::tryConnect() {
  // The timer keeps ticking while an attempt is pending; this flag makes those ticks do nothing
  // until the attempt ends one way or the other.
  if (m_connecting) return;
  m_connecting = true;
  connectToDevice();
}

void Connection::connectedDevice() {
  m_timer->stop();
  m_connecting = false;
  // Registration has to wait until this point: the device refuses protocols until it has set its
  // type, which happens just before it emits connected.
  m_device->registerProtocol(m_q64);
  m_device->registerProtocol(m_r52);
  m_r52->welcome();
  emit deviceConnected();
}

void Connection::linkDown() {
  emit deviceDisconnected();
  m_connecting = false;
  // QTimer::start on a running timer would restart its interval, so an error followed by a
  // disconnect does not put the next attempt off again.
  if (!m_timer->isActive()) m_timer->start();
}

void Connection::connectedDeviceError() { linkDown(); }

void Connection::disconnectedDevice() { linkDown(); }

int Connection::qtKey(uint32_t input_key) {
  switch (input_key) {
  case 103: return Qt::Key_W; // up
  case 105: return Qt::Key_A; // left
  case 106: return Qt::Key_D; // right
  case 108: return Qt::Key_X; // down
  case 28: return Qt::Key_S;  // enter
  // keyboardData reports a 0 as an unknown key and drops the event.
  default: return 0;
  }
}

void Connection::keyboardData(std::shared_ptr<R52_keyboard_data> keyboard_data) {
  if (!keyboard_data) return;
  const int key = qtKey(keyboard_data->key);
  if (!key) {
    say("neznama klavesa");
    return;
  }
  QWidget* focus = QApplication::focusWidget();
  if (!focus) {
    say("neni nic FOCUS");
    return;
  }
  QApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(), false, 1));
}

void Connection::connmanData(std::shared_ptr<R52_connman_data> connman) {
  if (!connman) return;
  // The record's texts come from outside: read them only within their fields.
  const QString property = QString::fromUtf8(connman->property, strnlen(connman->property, sizeof connman->property));
  const QString value = QString::fromUtf8(connman->value, strnlen(connman->value, sizeof connman->value));
  if (property == "Passphrase" && value == "Required")
    emit requestPassphrase(QString::fromUtf8(connman->name, strnlen(connman->name, sizeof connman->name)));
}
