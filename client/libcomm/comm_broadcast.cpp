// Discovery datagrams: one UDP receiver with its own thread, and sending.
//
// The receiver binds to the configured address and port (any address, 4455
// on an instrument's network). Requests are sent from the receiver's socket
// when it exists, so that an instrument that answers to the requester's
// address and the discovery port reaches this receiver.
#include "libcomm/comm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Port the receiver binds to until comm_net_broadcast_bind sets another.
constexpr int DEFAULT_PORT = 4455;
// Receive buffer size: no UDP datagram is larger, so recv never cuts one short.
constexpr int MAX_DATAGRAM = 65535;

// Shared by the registration calls and the sender, guarded by m; the receiving thread gets its own
// copies of the descriptors, procedure and user data, so it never takes m.
struct broadcast_t {
  std::mutex m;
  std::string local_address = "0.0.0.0";
  int port = DEFAULT_PORT;
  int fd = -1;
  // A byte written to stop[1] wakes the receiver's poll on stop[0] and ends its thread.
  int stop[2] = {-1, -1};
  std::thread thread;
  comm_broadcast_proc_t proc = nullptr;
  void* user_data = nullptr;
};

broadcast_t bc;

// False for a null text or one that is not an IPv4 address; the port is filled in either way, and
// callers check its range themselves.
bool to_address(const char* text, int port, sockaddr_in* a) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return text && inet_pton(AF_INET, text, &a->sin_addr) == 1;
}

int open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets a new registration bind the port again right after the last one closed;
  // without SO_BROADCAST, sending to a broadcast address fails.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  return fd;
}

void receive_task(int fd, int stop_fd, comm_broadcast_proc_t proc, void* user_data) {
  std::vector<uint8_t> buf(MAX_DATAGRAM);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // No time-out: the thread sleeps until a datagram or the stop byte arrives; EINTR is retried,
    // any other poll error ends the thread.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop byte wins over waiting datagrams, so nothing reaches proc once deregistration has
    // begun.
    if (p[1].revents & POLLIN) break;
    // MSG_DONTWAIT keeps a wake-up with no datagram from blocking the thread where the stop pipe
    // could no longer end it.
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0 && proc) proc(buf.data(), (int)n, user_data);
  }
}

} // namespace

int comm_net_broadcast_bind(const char* local_address, int port) {
  sockaddr_in a;
  // Only stored: a receiver already running keeps its binding until the next
  // comm_net_broadcast_register.
  if (!to_address(local_address, port, &a) || port <= 0 || port > 65535) return COMM_E_ARG;
  std::lock_guard<std::mutex> g(bc.m);
  bc.local_address = local_address;
  bc.port = port;
  return COMM_OK;
}

int comm_net_broadcast_register(comm_broadcast_proc_t proc, void* user_data) {
  // A second registration replaces the first: the old receiver is stopped and joined before the
  // new socket is bound.
  comm_net_broadcast_deregister();
  std::lock_guard<std::mutex> g(bc.m);
  sockaddr_in a;
  to_address(bc.local_address.c_str(), bc.port, &a);
  int fd = open_socket();
  if (fd < 0) return COMM_E_SOCKET;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      pipe2(bc.stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return COMM_E_SOCKET;
  }
  bc.fd = fd;
  bc.proc = proc;
  bc.user_data = user_data;
  // The thread is started with copies of the values it needs, so it never reads bc.
  bc.thread = std::thread(receive_task, fd, bc.stop[0], proc, user_data);
  return COMM_OK;
}

int comm_net_broadcast_deregister() {
  std::thread t;
  int fd, stop[2];
  {
    std::lock_guard<std::mutex> g(bc.m);
    // Nothing registered: success, so comm_shut and repeated calls need no check of their own.
    if (bc.fd < 0) return COMM_OK;
    char b = 1;
    if (write(bc.stop[1], &b, 1) < 0) {}
    // The thread is joined outside the lock: a procedure that is sending a datagram at that moment
    // waits for bc.m, and joining under it would never return.
    t = std::move(bc.thread);
    fd = bc.fd;
    stop[0] = bc.stop[0];
    stop[1] = bc.stop[1];
    bc.fd = -1;
    bc.stop[0] = bc.stop[1] = -1;
    bc.proc = nullptr;
  }
  if (t.joinable()) t.join();
  // The descriptors close only after the join, so the thread never polls a closed descriptor.
  close(fd);
  close(stop[0]);
  close(stop[1]);
  return COMM_OK;
}

int comm_net_broadcast_send(const uint8_t* data, int len, const char* receiver, int port) {
  sockaddr_in to;
  if (!data || len <= 0 || !to_address(receiver, port, &to) || port <= 0 || port > 65535)
    return COMM_E_ARG;
  std::lock_guard<std::mutex> g(bc.m);
  // With a receiver registered, its bound socket sends, so answers to the source port reach it;
  // otherwise a temporary socket is used and closed.
  int fd = bc.fd >= 0 ? bc.fd : open_socket();
  if (fd < 0) return COMM_E_SOCKET;
  ssize_t n = sendto(fd, data, (size_t)len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (fd != bc.fd) close(fd);
  // A datagram only partly sent counts as failed.
  return n == len ? COMM_OK : COMM_E_SOCKET;
}
