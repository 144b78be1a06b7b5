// A UDP socket on a loopback address for the discovery tests: it sends
// frames and collects the frames that arrive.
#pragma once

#include "link_client.h"

#include <arpa/inet.h>

namespace udp_test {

using link_test::Bytes;
using link_test::Frame;
using namespace std::chrono;

// A port no one is bound to at this moment.
inline int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class UdpPeer {
public:
  // reuse: share the port with the daemon's listener, as a second program
  // on the same machine would.
  UdpPeer(const char* address, int port, bool reuse = true) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpPeer() { close(fd_); }
  bool bound() const { return bound_; }

  void send(const Bytes& b, const char* to, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, to, &a.sin_addr);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The frames that arrive until there are n of them or limit has passed.
  std::vector<std::pair<std::string, Frame>> collect_n(size_t n, milliseconds limit) {
    std::vector<std::pair<std::string, Frame>> out;
    auto end = steady_clock::now() + limit;
    while (out.size() < n && steady_clock::now() < end) {
      auto more = collect(milliseconds(20));
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  // The frames of every datagram that arrives within d, each with its
  // sender's address.
  std::vector<std::pair<std::string, Frame>> collect(milliseconds d) {
    std::vector<std::pair<std::string, Frame>> out;
    auto end = steady_clock::now() + d;
    for (;;) {
      auto left = duration_cast<milliseconds>(end - steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      char host[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      std::unique_ptr<RLK_context_t> ctx(new RLK_context_t());
      frames_ = &out;
      host_ = host;
      RLK_process_data(buf, (int)n, ctx.get(), on_frame, nullptr, 0);
    }
    return out;
  }

private:
  static int on_frame(RLK_context_t*, RLK_frame* f, comm_write_data_t, int) {
    Frame fr;
    fr.cmd = f->hdr.cmd;
    fr.payload.assign(f->data, f->data + RLK_payload_len(f));
    frames_->push_back({host_, fr});
    return 0;
  }
  static inline thread_local std::vector<std::pair<std::string, Frame>>* frames_ = nullptr;
  static inline thread_local std::string host_;
  int fd_ = -1;
  bool bound_ = false;
};

inline message_t as_message(const Frame& f) {
  message_t m{};
  memcpy(&m, f.payload.data(), std::min(sizeof m, f.payload.size()));
  return m;
}

} // namespace udp_test
