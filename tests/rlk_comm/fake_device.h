// A scripted instrument on 127.0.0.1: it answers the serial-number probe
// like an instrument, records every request, and lets a test choose the
// replies (acknowledgements, error replies, wrong sizes, silence) and push
// events the daemon never sends. It reads with the project's frame parser.
#pragma once

#include "link_client.h"

#include <atomic>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>

namespace client_test {

using link_test::Bytes;
using link_test::Frame;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class FakeDevice {
public:
  // Called on the device's thread for every request but the probe.
  using Responder = std::function<void(FakeDevice&, const Frame&)>;

  explicit FakeDevice(std::string serial = "CFAKE001") : serial_(std::move(serial)), ctx_(new RLK_context_t()) {
    ctx_->user_data = this;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDevice() {
    if (write(stop_[1], "x", 1) < 0) {}
    thread_.join();
    drop_client();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  // Answering the probe can be switched off: a link that never proves itself.
  void answer_probe(bool on) { answer_probe_ = on; }
  // Waits for a responder that is running to return, so the state a test
  // gave the old one may go once this returns. Not from a responder.
  void on_request(Responder r) {
    std::unique_lock<std::mutex> g(m_);
    idle_.wait(g, [this] { return responding_ == 0; });
    responder_ = std::move(r);
  }

  void send(uint16_t cmd, const void* payload, size_t len, uint16_t status = 0, uint8_t error = 0) {
    send_raw(link_test::build(cmd, payload, len, status), error);
  }
  template <typename T> void send(uint16_t cmd, const T& v) { send(cmd, &v, sizeof v); }
  void reply(const Frame& req, const void* payload = nullptr, size_t len = 0, uint8_t error = 0) {
    send(req.cmd + 1000, payload, len, 0, error);
  }
  void send_raw(Bytes b, uint8_t error = 0) {
    if (error && b.size() >= 12) {
      // build() leaves error 0: set it and mend the header checksum.
      b[10] = error;
      uint8_t x = 0;
      for (int i = 0; i < 11; ++i) x ^= b[i];
      b[11] = x;
    }
    std::lock_guard<std::mutex> g(write_m_);
    if (client_fd_ >= 0) {
      size_t off = 0;
      while (off < b.size()) {
        ssize_t n = ::send(client_fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
      }
    }
  }
  // Closes the client's connection: a broken link.
  void drop_client() {
    std::lock_guard<std::mutex> g(write_m_);
    if (client_fd_ >= 0) {
      shutdown(client_fd_, SHUT_RDWR);
    }
  }
  int requests(uint16_t cmd) {
    std::lock_guard<std::mutex> g(m_);
    return counts_[cmd];
  }
  bool wait_requests(uint16_t cmd, int n, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (requests(cmd) >= n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

private:
  void run() {
    for (;;) {
      pollfd p[3] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}, {client_fd_, POLLIN, 0}};
      int n = poll(p, client_fd_ >= 0 ? 3 : 2, -1);
      if (n < 0) continue;
      if (p[1].revents & POLLIN) return;
      if (p[0].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> g(write_m_);
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = fd;
        RLK_process_data(nullptr, 0, ctx_.get(), nullptr, nullptr, 0);
        continue;
      }
      if (client_fd_ >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[8192];
        ssize_t got = read(client_fd_, buf, sizeof buf);
        if (got <= 0) {
          std::lock_guard<std::mutex> g(write_m_);
          ::close(client_fd_);
          client_fd_ = -1;
          continue;
        }
        RLK_process_data(buf, (int)got, ctx_.get(), on_frame, nullptr, 0);
      }
    }
  }

  static int on_frame(RLK_context_t* c, RLK_frame* f, comm_write_data_t, int) {
    auto* self = static_cast<FakeDevice*>(c->user_data);
    Frame fr;
    fr.cmd = f->hdr.cmd;
    fr.status = f->hdr.status;
    fr.payload.assign(f->data, f->data + RLK_payload_len(f));
    Responder r;
    {
      std::lock_guard<std::mutex> g(self->m_);
      ++self->counts_[fr.cmd];
      r = self->responder_;
      if (r) ++self->responding_;
    }
    if (fr.cmd == R52_CMD_GET_SERIAL && self->answer_probe_) {
      char s[8] = {};
      memcpy(s, self->serial_.data(), std::min<size_t>(8, self->serial_.size()));
      self->reply(fr, s, sizeof s);
      return 0;
    }
    if (r) {
      r(*self, fr);
      std::lock_guard<std::mutex> g(self->m_);
      --self->responding_;
      self->idle_.notify_all();
    }
    return 0;
  }

  std::string serial_;
  std::unique_ptr<RLK_context_t> ctx_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> answer_probe_{true};
  std::thread thread_;
  std::mutex m_;       // responder and counts
  std::condition_variable idle_;
  int responding_ = 0; // responder calls under way
  std::mutex write_m_; // the client's socket
  Responder responder_;
  std::map<uint16_t, int> counts_;
};

} // namespace client_test
