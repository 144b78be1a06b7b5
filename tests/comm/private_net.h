// A network namespace of the test's own: the loopback interface up and
// extra addresses on it, so that a client can come from an address that is
// not loopback (a "remote" client) and can vanish when its address is taken
// away. Nothing leaves the namespace.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace private_net {

// Moves the calling thread, and every thread and process it starts from now
// on, into a new network namespace with loopback up. Call it before any
// thread that should share it is started. false where no namespace can be
// made (no privilege, no `ip`).
inline bool enter() {
  static int state = 0; // 1 entered, -1 impossible
  if (state != 0) return state > 0;
  state = -1;
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (system("ip link set lo up 2>/dev/null") != 0) return false;
  state = 1;
  return true;
}

// Adds or removes one address on the loopback interface of the namespace.
inline bool add_address(const std::string& a) {
  return system(("ip addr add " + a + "/32 dev lo 2>/dev/null").c_str()) == 0;
}
inline bool remove_address(const std::string& a) {
  return system(("ip addr del " + a + "/32 dev lo 2>/dev/null").c_str()) == 0;
}

// A TCP connection from address `from` to 127.0.0.1:port; -1 on failure.
inline int connect_from(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace private_net
