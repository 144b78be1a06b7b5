// Keeps the GUI linked to the daemon on the loopback address: opens the
// link, registers the protocol objects once the device has answered, retries
// every 1.5 s while the link is down, and turns the daemon's keyboard events
// into key presses for the focused widget. Everything runs in the GUI
// thread: the device's signals arrive queued.
#pragma once

#include "link/r52_wire.h"

#include <QString>
#include <QWidget>
#include <memory>

class Q64Protocol;
class QTimer;
class R52Protocol;
class RLKDevice;
class RLKSeeker;

class Connection : public QWidget {
  Q_OBJECT
public:
  Connection(QWidget* parent, std::shared_ptr<Q64Protocol> q64, std::shared_ptr<R52Protocol> r52, int port = 4444);
  ~Connection() override;

  bool isConnecting() const { return m_connecting; }
  bool retryTimerActive() const;
  int port() const { return m_port; }
  // The Qt key posted for a key code of the daemon's keyboard event; 0 for
  // a code the instrument does not have.
  static int qtKey(uint32_t input_key);

signals:
  void deviceConnected();
  void deviceDisconnected();
  void requestPassphrase(QString network);

public slots:
  void init();
  void connectToDevice();
  void connectedDevice();
  void connectedDeviceError();
  void disconnectedDevice();
  void tryConnect();
  void keyboardData(std::shared_ptr<R52_keyboard_data> keyboard_data);
  void connmanData(std::shared_ptr<R52_connman_data> connman);

private:
  void linkDown();

  int m_first_run = 0;
  std::shared_ptr<Q64Protocol> m_q64;
  std::shared_ptr<R52Protocol> m_r52;
  std::shared_ptr<RLKSeeker> m_rlk_seeker;
  std::shared_ptr<RLKDevice> m_device;
  QTimer* m_timer;
  bool m_connecting = false;
  int m_port;
};
