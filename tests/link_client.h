// A link client that talks to corvid over TCP or a pseudo-terminal with the
// project's own frame codec.
#pragma once

#include "link/r52_codes.h"
#include "link/r52_wire.h"
#include "link/rlk_frame.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace link_test {

using namespace std::chrono;
using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t cmd = 0;
  uint16_t status = 0;
  uint8_t error = 0;
  Bytes payload;
  template <typename T> T as() const {
    T v{};
    EXPECT_EQ(sizeof(T), payload.size());
    memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
    return v;
  }
};

inline Bytes build(uint16_t cmd, const void* payload, size_t len, uint16_t status = 0) {
  Bytes out(len + 13);
  int n = RLK_frame_build(out.data(), cmd, static_cast<const uint8_t*>(payload), (uint16_t)len,
                          status, 0);
  out.resize(n < 0 ? 0 : (size_t)n);
  return out;
}
template <typename T> Bytes build(uint16_t cmd, const T& v) { return build(cmd, &v, sizeof v); }
inline Bytes build(uint16_t cmd) { return build(cmd, nullptr, 0); }

// One client connection (a TCP socket or a pty master).
class Link {
public:
  Link() : ctx_(new RLK_context_t()) { ctx_->user_data = this; }
  ~Link() { close(); }
  Link(const Link&) = delete;

  bool connect_tcp(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void adopt(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write_bytes(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }
  bool send(uint16_t cmd) { return write_bytes(build(cmd)); }
  template <typename T> bool send(uint16_t cmd, const T& v) { return write_bytes(build(cmd, v)); }

  // Reads for at most `limit`; false when the peer closed the link.
  bool pump(milliseconds limit) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)limit.count()) <= 0) return true;
    uint8_t buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    RLK_process_data(buf, (int)n, ctx_.get(), on_frame, nullptr, 0);
    return true;
  }
  // The first frame with this code (others stay queued), or none in time.
  std::optional<Frame> wait(uint16_t cmd, milliseconds limit = milliseconds(2000)) {
    auto end = steady_clock::now() + limit;
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it)
        if (it->cmd == cmd) {
          Frame f = *it;
          frames_.erase(it);
          return f;
        }
      auto left = duration_cast<milliseconds>(end - steady_clock::now());
      if (left.count() <= 0 || !pump(std::min(left, milliseconds(50)))) return std::nullopt;
    }
  }
  // Request and reply in one.
  std::optional<Frame> call(uint16_t cmd) {
    send(cmd);
    return wait(cmd + 1000);
  }
  template <typename T> std::optional<Frame> call(uint16_t cmd, const T& v) {
    send(cmd, v);
    return wait(cmd + 1000);
  }
  // Every frame that arrives within `d`.
  std::vector<Frame> collect(milliseconds d) {
    auto end = steady_clock::now() + d;
    while (steady_clock::now() < end)
      if (!pump(milliseconds(20))) break;
    std::vector<Frame> all(frames_.begin(), frames_.end());
    frames_.clear();
    return all;
  }
  int count(uint16_t cmd, milliseconds d) {
    int n = 0;
    for (auto& f : collect(d)) n += f.cmd == cmd;
    return n;
  }
  // True when the peer has closed the connection within `limit`.
  bool closed_by_peer(milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end)
      if (!pump(milliseconds(20))) return true;
    return false;
  }

private:
  static int on_frame(RLK_context_t* c, RLK_frame* f, comm_write_data_t, int) {
    Link* self = static_cast<Link*>(c->user_data);
    Frame fr;
    fr.cmd = f->hdr.cmd;
    fr.status = f->hdr.status;
    fr.error = f->hdr.error;
    fr.payload.assign(f->data, f->data + RLK_payload_len(f));
    self->frames_.push_back(std::move(fr));
    return 0;
  }
  int fd_ = -1;
  std::unique_ptr<RLK_context_t> ctx_;
  std::deque<Frame> frames_;
};

// The master side of a new pseudo-terminal in raw mode, or -1; ptsname()
// names the side a serial link opens.
inline int open_raw_pty() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  termios t;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || tcgetattr(master, &t) != 0) {
    ::close(master);
    return -1;
  }
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  return master;
}

// n TCP clients of the daemon on port with their event filters on; none
// when one of them fails.
inline std::vector<std::unique_ptr<Link>> event_clients(int port, int n) {
  std::vector<std::unique_ptr<Link>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Link>());
    if (!clients.back()->connect_tcp(port) || !clients.back()->call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)))
      return {};
  }
  return clients;
}

// Prepares a bulk buffer and pulls it in chunks the way clients do; the
// chunk lengths go to chunks and the prepared count to count when given.
// Empty on a failed prepare.
inline Bytes bulk_download(Link& c, uint32_t type, uint32_t a1, uint32_t buffer = 0, uint32_t from = 0,
                           uint32_t to = 0, std::vector<uint32_t>* chunks = nullptr, uint32_t* count = nullptr) {
  auto info = c.call(R52_CMD_TX_BUFF_INFO, buffer);
  if (!info) return {};
  R52_tx_buff_prepare_req req{};
  req.type = type;
  req.args[0] = buffer;
  req.args[1] = a1;
  req.args[3] = from;
  req.args[4] = to;
  auto prep = c.call(R52_CMD_TX_BUFF_PREPARE, req);
  if (!prep || prep->error != 0) return {};
  if (count) *count = prep->as<R52_tx_buff_prepare_rsp>().args[0];
  Bytes all;
  for (;;) {
    R52_tx_buff_get_req get = {(uint32_t)all.size(), R52_TX_CHUNK_SIZE, buffer};
    auto chunk = c.call(R52_CMD_TX_BUFF_GET, get);
    if (!chunk || chunk->payload.size() < 8) return {};
    uint32_t len;
    memcpy(&len, chunk->payload.data(), 4);
    if (chunks) chunks->push_back(len);
    if (len == 0) return all;
    all.insert(all.end(), chunk->payload.begin() + 8, chunk->payload.end());
  }
}

} // namespace link_test
