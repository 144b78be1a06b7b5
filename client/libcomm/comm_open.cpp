// Opening a link's device: a TCP connection or a serial device.
//
// Runs on the link's receiving thread; every wait also watches the link's
// cancel descriptor, so a disconnect during a slow connect ends it at once.
#include "libcomm/comm.h"
#include "libcomm/comm_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

int connect_error(int err) {
  switch (err) {
  case ECONNREFUSED: return COMM_E_REFUSED;
  default: return COMM_E_UNREACHABLE;
  }
}

// One address: a non-blocking connect that completes within timeout_ms.
int connect_one(const addrinfo* ai, int timeout_ms, int cancel_fd, int* fd_out) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return COMM_E_UNREACHABLE;
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    return connect_error(err);
  }
  if (rc != 0) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int n;
    do n = poll(p, 2, timeout_ms > 0 ? timeout_ms : -1);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || (p[1].revents & POLLIN)) {
      close(fd);
      return n == 0 ? COMM_E_UNREACHABLE : COMM_E_CLOSED;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      return connect_error(err);
    }
  }
  // Commands are small and wait for their replies: send them at once.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd_out = fd;
  return COMM_OK;
}

int open_net(const comm_target_t& t, int cancel_fd, int* fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  char port[16];
  snprintf(port, sizeof port, "%d", t.port);
  if (getaddrinfo(t.host.c_str(), port, &hints, &res) != 0 || !res) return COMM_E_HOST;
  int rc = COMM_E_UNREACHABLE;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    rc = connect_one(ai, t.timeout_ms, cancel_fd, fd);
    if (rc == COMM_OK || rc == COMM_E_CLOSED) break;
  }
  freeaddrinfo(res);
  return rc;
}

speed_t baud_constant(int baud) {
  switch (baud) {
  case 9600: return B9600;
  case 19200: return B19200;
  case 38400: return B38400;
  case 57600: return B57600;
  case 115200: return B115200;
  case 230400: return B230400;
  case 460800: return B460800;
  case 921600: return B921600;
  default: return B0;
  }
}

int open_serial(const comm_target_t& t, int* fd_out) {
  int fd = open(t.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return COMM_E_OPEN;
  termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    // Raw bytes: the link frames are binary.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    speed_t s = baud_constant(t.baud);
    if (s != B0) {
      cfsetispeed(&tio, s);
      cfsetospeed(&tio, s);
    }
    tcsetattr(fd, TCSANOW, &tio);
  }
  *fd_out = fd;
  return COMM_OK;
}

} // namespace

int comm_open_target(const comm_target_t& t, int cancel_fd, int* fd) {
  switch (t.kind) {
  case COMM_KIND_NET: return open_net(t, cancel_fd, fd);
  case COMM_KIND_SERIAL: return open_serial(t, fd);
  case COMM_KIND_BT:
  case COMM_KIND_USB: return COMM_E_NOT_AVAILABLE;
  default: return COMM_E_ARG;
  }
}
