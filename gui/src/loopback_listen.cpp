// tq70_gui listens on the loopback address only.
//
// The GUI is a client of the daemon; the one thing that ever listens in its
// process is Qt's VNC platform (a PC without a display shows the GUI through
// it), and that binds every address with no option to choose one. A VNC
// server open to the network would hand the instrument's screen and keys to
// anyone on it, so this definition of bind, which the program's libraries
// resolve to, turns a stream socket's bind to "any address" into the
// loopback address before it reaches the C library.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
using bind_fn = int (*)(int, const struct sockaddr*, socklen_t);

bind_fn realBind() {
  static bind_fn real = reinterpret_cast<bind_fn>(dlsym(RTLD_NEXT, "bind"));
  return real;
}

bool isStream(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}
} // namespace

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  bind_fn real = realBind();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (addr && isStream(fd)) {
    if (addr->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
      sockaddr_in a;
      memcpy(&a, addr, sizeof a);
      if (a.sin_addr.s_addr == htonl(INADDR_ANY)) {
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return real(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    } else if (addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
      sockaddr_in6 a;
      memcpy(&a, addr, sizeof a);
      if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
        // A dual-stack socket: the IPv4 loopback as a mapped address keeps
        // viewers on 127.0.0.1 working.
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        return real(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
  }
  return real(fd, addr, len);
}
