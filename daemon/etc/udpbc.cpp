// UDP discovery: the listener thread and the announcement.
#include "etc/udpbc.h"

#include "link/r52_wire.h"
#include "log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

broadcast_listener_t broadcast_listener;

namespace {

// Unanswered requests are logged as one count, this long after the first
// of them.
constexpr long long REFUSED_LOG_INTERVAL_MS = 10000;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set by the frame callback when a datagram holds a discovery request.
int on_datagram_frame(RLK_context_t* ctx, RLK_frame* f, comm_write_data_t, int) {
  if (f->hdr.cmd == R52_CMD_DISCOVERY_REQUEST) *static_cast<bool*>(ctx->user_data) = true;
  return 0;
}

void ring_store(broadcast_listener_t* bl, const char* address) {
  snprintf(bl->receipers[bl->receipers_counter], sizeof bl->receipers[0], "%s", address);
  bl->receipers_counter = (bl->receipers_counter + 1) % UDPBC_RING;
}

// Brings a bucket up to date and takes one answer from it when it has one.
bool take(udpbc_bucket_t* b, long long now, int burst, int per_min) {
  long long full = (long long)burst * 1000;
  b->tokens = std::min(full, b->tokens + (now - b->at_ms) * per_min / 60);
  b->at_ms = now;
  if (b->tokens < 1000) return false;
  b->tokens -= 1000;
  return true;
}

// The sender's bucket: its own, or a fresh one in place of the least
// recently used.
udpbc_bucket_t* sender_bucket(broadcast_listener_t* bl, uint32_t address, long long now) {
  udpbc_bucket_t* oldest = &bl->senders[0];
  for (udpbc_bucket_t& b : bl->senders) {
    if (b.address == address) return &b;
    if (b.at_ms < oldest->at_ms) oldest = &b;
  }
  oldest->address = address;
  oldest->at_ms = now;
  oldest->tokens = (long long)bl->limits.sender_burst * 1000;
  return oldest;
}

// The count of unanswered requests, once REFUSED_LOG_INTERVAL_MS after the
// first of them (or at once with force).
void log_refused(broadcast_listener_t* bl, bool force) {
  if (bl->refused == 0 || (!force && now_ms() - bl->refused_logged_ms < REFUSED_LOG_INTERVAL_MS)) return;
  log_error("UDPBC - %d discovery requests over the rate limit not answered\n", bl->refused);
  bl->refused = 0;
}

// Whether a request from this sender may be answered now; the total is
// charged only for an answer the sender's own limit allows.
bool may_answer(broadcast_listener_t* bl, uint32_t address) {
  long long now = now_ms();
  const udpbc_limits_t& l = bl->limits;
  udpbc_bucket_t* b = sender_bucket(bl, address, now);
  udpbc_bucket_t probe = *b;
  if (!take(&probe, now, l.sender_burst, l.sender_per_min) ||
      !take(&bl->total, now, l.total_burst, l.total_per_min)) {
    b->tokens = probe.tokens;
    b->at_ms = probe.at_ms;
    if (++bl->refused == 1) bl->refused_logged_ms = now;
    return false;
  }
  *b = probe;
  return true;
}

// The announcement to one requester, from the listener's socket to the
// discovery port of the address the request came from.
void answer(broadcast_listener_t* bl, int fd, const sockaddr_in& from) {
  udpbc_identity_t identity = bl->identity.load();
  // The limit comes first: asking for the identity may mean asking the
  // network manager.
  if (!identity || !may_answer(bl, from.sin_addr.s_addr)) return;
  char serial[32] = "", ipv4[64] = "", ipv6[64] = "";
  if (identity(serial, sizeof serial, ipv4, sizeof ipv4, ipv6, sizeof ipv6) != 1) return;
  message_t m;
  R52_copy_text(m.serial, sizeof m.serial, serial);
  R52_copy_text(m.ipv4, sizeof m.ipv4, ipv4);
  R52_copy_text(m.ipv6, sizeof m.ipv6, ipv6);
  uint8_t frame[sizeof m + RLK_HEADER_SIZE + 1];
  int len = RLK_frame_build(frame, R52_CMD_DISCOVERY_ANNOUNCE, reinterpret_cast<const uint8_t*>(&m), sizeof m,
                            0, 0);
  sockaddr_in to = from;
  to.sin_port = htons((uint16_t)bl->port);
  if (sendto(fd, frame, (size_t)len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != len) {
    log_error("UDPBC error - sendto:%s \n", strerror(errno));
    return;
  }
  log_write("UDPBC", "udp broadcast sent.\n");
}

int open_listener(broadcast_listener_t* bl) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log_error("NET_BROADCAST - error socket\n");
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    log_error("NET_BROADCAST - error Reusing ADDR failed\n");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)bl->port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The auxiliary task retries every second: one line per outage.
    if (!bl->bind_error_logged) log_error("NET_BROADCAST - error bind\n");
    bl->bind_error_logged = 1;
    close(fd);
    return -1;
  }
  bl->bind_error_logged = 0;
  socklen_t len = sizeof a;
  if (bl->port == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) bl->port = ntohs(a.sin_port);
  log_write("UDPBC", "UDP discovery on port %d\n", bl->port.load());
  return fd;
}

void broadcast_listener_task(thread_t* t, void* arg) {
  auto* bl = static_cast<broadcast_listener_t*>(arg);
  log_write("UDPBC", "Broadcast listener thread started.\n");
  int fd = open_listener(bl);
  // One context for every datagram; each datagram is parsed from a reset.
  std::unique_ptr<RLK_context_t> ctx(fd >= 0 ? new RLK_context_t() : nullptr);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[RLK_BUFFER_SIZE]);
  while (fd >= 0) {
    int finished = 0;
    int rc = thread_wait_for(t, &fd, nullptr, nullptr, 1, 1, 0, &finished);
    if (finished) break;
    if (rc < 0) {
      log_error("Broadcast listener error.\n");
      break;
    }
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd, buf.get(), RLK_BUFFER_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      char host[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      {
        std::lock_guard<std::recursive_mutex> g(bl->ring_m);
        ring_store(bl, host);
      }
      // However many requests the datagram holds, it gets one answer.
      bool requested = false;
      ctx->user_data = &requested;
      RLK_process_data(nullptr, 0, ctx.get(), nullptr, nullptr, 0);
      RLK_process_data(buf.get(), (int)n, ctx.get(), on_datagram_frame, nullptr, 0);
      if (requested) answer(bl, fd, from);
    }
    log_refused(bl, false);
  }
  if (fd >= 0) close(fd);
  log_write("UDPBC", "Broadcast listener thread closed.\n");
  bl->running = 0;
}

} // namespace

void udpbc_default_limits(udpbc_limits_t* l) {
  l->sender_burst = 3;
  l->sender_per_min = 12;
  l->total_burst = 20;
  l->total_per_min = 120;
}

void udpbc_set_limits(broadcast_listener_t* bl, const udpbc_limits_t* l) {
  bl->limits = *l;
  bl->limits_set = 1;
}

void udpbc_set_identity(broadcast_listener_t* bl, udpbc_identity_t identity) { bl->identity = identity; }

int udpbc_start_broadcast_listener(broadcast_listener_t* bl, const char* receiver, int port) {
  // A restart follows a thread that has ended: join it first.
  if (bl->thread.term_fd[1] > 0) thread_shut(&bl->thread);
  if (!bl->limits_set) udpbc_default_limits(&bl->limits);
  memset(bl->senders, 0, sizeof bl->senders);
  bl->total = udpbc_bucket_t{0, now_ms(), (long long)bl->limits.total_burst * 1000};
  bl->refused = 0;
  bl->refused_logged_ms = 0;
  char rx[sizeof bl->receiper];
  snprintf(rx, sizeof rx, "%s", receiver ? receiver : "");
  {
    std::lock_guard<std::recursive_mutex> g(bl->ring_m);
    memcpy(bl->receiper, rx, sizeof rx);
    memset(bl->receipers, 0, sizeof bl->receipers);
    bl->receipers_counter = 0;
    bl->port = port;
  }
  bl->running = 1;
  if (thread_create(&bl->thread, broadcast_listener_task, THREAD_STACK_SIZE, bl) != 0) {
    bl->running = 0;
    return -1;
  }
  bl->started = 1;
  return 0;
}

void udpbc_shut_broadcast_listener(broadcast_listener_t* bl) {
  bl->started = 0;
  if (bl->thread.term_fd[1] > 0) thread_shut(&bl->thread);
  log_refused(bl, true);
}

int udpbc_send_broadcast(const char* serial, const char* ipv4, const char* ipv6, const char* receiver,
                         int port) {
  message_t m;
  R52_copy_text(m.serial, sizeof m.serial, serial);
  R52_copy_text(m.ipv4, sizeof m.ipv4, ipv4);
  R52_copy_text(m.ipv6, sizeof m.ipv6, ipv6);
  broadcast_listener_t* bl = &broadcast_listener;
  std::lock_guard<std::recursive_mutex> g(bl->ring_m);
  if (receiver && receiver[0]) ring_store(bl, receiver);
  return RLK_send_command(R52_CMD_DISCOVERY_ANNOUNCE, reinterpret_cast<const uint8_t*>(&m), sizeof m, 0, 0,
                          udpbc_event_broadcast, port);
}

int udpbc_event_broadcast(const uint8_t* frame, int len, int arg) {
  broadcast_listener_t* bl = &broadcast_listener;
  std::lock_guard<std::recursive_mutex> g(bl->ring_m);
  bl->receipers_counter = (bl->receipers_counter + UDPBC_RING - 1) % UDPBC_RING;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)arg);
  if (inet_pton(AF_INET, bl->receipers[bl->receipers_counter], &to.sin_addr) != 1) {
    log_error("UDPBC error - no destination \n");
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("UDPBC - error socket\n");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ssize_t n = sendto(fd, frame, (size_t)len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = errno;
  close(fd);
  if (n != len) {
    log_error("UDPBC error - sendto:%s \n", strerror(err));
    return -1;
  }
  log_write("UDPBC", "udp broadcast sent.\n");
  return 0;
}
