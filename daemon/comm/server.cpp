// The network server.
//
// Threads: one listen thread accepts TCP and Bluetooth clients into five
// slots, and into a sixth for a loopback client while remote clients hold
// the five. Each busy slot has a command thread (reads the socket, feeds the
// parser, whose handlers queue their replies) and a writer thread (drains the
// slot's writer queue onto the socket, completing each frame before the
// next). Replies (priority 1) and events from any producer (priority 0) meet
// only in that queue; a full queue drops the frame for that client alone.
//
// Slots are claimed by the listen thread and released by their own command
// thread; a finished command thread is joined when its slot is reused or at
// shutdown. Event producers walk the slots without a lock: each counts
// itself into a slot (users) and looks at it only while it is busy; the
// listen thread marks a free slot claimed and waits for the count to reach
// zero before it resets the slot's context and queue for a new client, so
// no event meets a half-initialised client or lands in its queue.
//
// Dead peers: TCP keepalive and a limit on unacknowledged data end the link
// of a client that has vanished; a client that sends nothing while its
// events are off is closed after idle_timeout_s. Each eviction is logged.
#include "comm/server.h"

#include "comm/broadcast.h"
#include "comm/client_leave.h"
#include "log/log.h"
#include "etc/queue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

server_t server;

namespace {

// RFCOMM address (as the Bluetooth headers declare it), so the daemon builds
// without them.
constexpr int BTPROTO_RFCOMM_ = 3;
struct sockaddr_rc_t {
  sa_family_t rc_family;
  uint8_t rc_bdaddr[6];
  uint8_t rc_channel;
};

server_t* srv = &server;

// Refusal lines per second before the rest are only counted.
constexpr int REFUSALS_LOGGED_PER_SECOND = 10;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int write_response(const uint8_t* frame, int len, int slot) {
  if (slot < 0 || slot >= SERVER_ALL_SLOTS) return -1;
  queue_send(srv->connections[slot].writer_q, frame, (size_t)len, REPLY_PRIORITY);
  return 0;
}

int write_broadcast(const uint8_t* frame, int len, comm_broadcast_filter_t filter, int) {
  if (!filter) return 0;
  for (connection_t& c : srv->connections) {
    if (c.state.load(std::memory_order_relaxed) != SLOT_BUSY) continue;
    // Counted in before the state is looked at again: the listen thread
    // either sees this producer or this producer sees the slot claimed.
    c.users.fetch_add(1, std::memory_order_seq_cst);
    if (c.state.load(std::memory_order_seq_cst) == SLOT_BUSY && filter(c.context, frame, len))
      queue_send(c.writer_q, frame, (size_t)len, NET_EVENT_PRIORITY);
    c.users.fetch_sub(1, std::memory_order_release);
  }
  return 0;
}

// Whether the client has asked for events (every link context is an
// RLK_context_t; another context never counts as listening).
bool wants_events(const connection_t* c) {
  if (c->context_size < (int)sizeof(RLK_context_t)) return false;
  const RLK_context_t* ctx = static_cast<const RLK_context_t*>(c->context);
  return __atomic_load_n(&ctx->event_filter, __ATOMIC_RELAXED) != 0;
}

enum send_result_t { SEND_DONE, SEND_STOPPED, SEND_FAILED };

// Sends the rest of a frame (*done bytes of it are out), waiting while the
// socket is full: until a stop request when deadline is 0, else until the
// deadline (steady milliseconds).
send_result_t send_rest(thread_t* t, int fd, const uint8_t* p, size_t len, size_t* done, int timeout_us,
                        long long deadline) {
  while (*done < len) {
    ssize_t n = send(fd, p + *done, len - *done, MSG_NOSIGNAL);
    if (n > 0) {
      *done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SEND_FAILED;
    if (deadline == 0) {
      int flag = WAIT_WRITE, finished = 0;
      int rc = thread_wait_for(t, &fd, &flag, nullptr, 1, 0, timeout_us, &finished);
      if (finished) return SEND_STOPPED;
      if (rc < 0) return SEND_FAILED;
    } else {
      long long left = deadline - now_ms();
      if (left <= 0) return SEND_STOPPED;
      pollfd pf = {fd, POLLOUT, 0};
      if (poll(&pf, 1, (int)left) < 0 && errno != EINTR) return SEND_FAILED;
    }
  }
  return SEND_DONE;
}

// Drains the queue onto the socket. Asked to stop, it finishes the frame in
// hand and sends what is still queued, for at most flush_ms: the reply to a
// restart or a power-off is queued just before the link closes and must
// reach the client.
void conn_writer_task(thread_t* t, void* arg) {
  connection_t* c = static_cast<connection_t*>(arg);
  log_write("SERVER", "Data writer for host '%s' started.\n", c->host);
  int fd = c->fd;
  uint8_t frame[WRITER_QUEUE_MSG_SIZE];
  size_t len = 0, done = 0;
  bool failed = false;
  for (;;) {
    if (done < len) {
      send_result_t r = send_rest(t, fd, frame, len, &done, c->timeout, 0);
      if (r == SEND_FAILED) failed = true;
      if (r != SEND_DONE) break;
      continue;
    }
    int finished = 0;
    int rc = thread_wait_for(t, &c->writer_q, nullptr, nullptr, 1, 0, c->timeout, &finished);
    if (finished || rc < 0) break;
    if (rc == 0) continue;
    ssize_t n = queue_receive(c->writer_q, frame, sizeof frame, nullptr);
    if (n <= 0) continue;
    len = (size_t)n;
    done = 0;
  }
  long long deadline = now_ms() + c->server->limits.flush_ms;
  while (!failed) {
    if (done < len && send_rest(t, fd, frame, len, &done, c->timeout, deadline) != SEND_DONE) break;
    ssize_t n = queue_receive(c->writer_q, frame, sizeof frame, nullptr);
    if (n <= 0) break;
    len = (size_t)n;
    done = 0;
  }
  log_write("SERVER", "Data writer for host '%s' finished.\n", c->host);
}

void set_keepalive(int fd, const server_limits_t& l) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &l.keepalive_idle_s, sizeof l.keepalive_idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &l.keepalive_interval_s, sizeof l.keepalive_interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &l.keepalive_count, sizeof l.keepalive_count);
  unsigned unacked = (unsigned)l.unacked_timeout_ms;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}

void conn_cmd_task(thread_t* t, void* arg) {
  connection_t* c = static_cast<connection_t*>(arg);
  const server_limits_t& lim = c->server->limits;
  log_write("SERVER", "Command processor for host '%s' thread started.\n", c->host);
  thread_create(&c->writer_thread, conn_writer_task, THREAD_STACK_SIZE, c);
  int fd = c->fd;
  uint8_t buf[1024];
  long long last_rx = now_ms();
  for (;;) {
    int finished = 0;
    int rc = thread_wait_for(t, &fd, nullptr, nullptr, 1, 0, c->timeout, &finished);
    if (finished || rc < 0) break;
    if (rc == 0) { // silence: a frame interrupted this long is dropped
      c->data_event(nullptr, 0, c->context, write_response, c->slot);
      if (wants_events(c)) {
        last_rx = now_ms();
      } else if (now_ms() - last_rx >= (long long)lim.idle_timeout_s * 1000) {
        log_error("Client %s (slot %d) evicted: silent for %d s with events off\n", c->host, c->slot,
                  lim.idle_timeout_s);
        break;
      }
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && (errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETUNREACH)) {
      // Keepalive probes or data went unanswered: the peer has gone.
      log_error("Client %s (slot %d) evicted: %s\n", c->host, c->slot, strerror(errno));
      break;
    }
    if (n <= 0) {
      log_write("SERVER", "Server receive failed!\n");
      break;
    }
    last_rx = now_ms();
    c->data_event(buf, (int)n, c->context, write_response, c->slot);
  }
  // Before the slot can be claimed again: nothing bound to this client may
  // outlive it.
  client_left(c->context);
  thread_shut(&c->writer_thread);
  close(fd);
  log_write("SERVER", "Command processor for host '%s' finished.\n", c->host);
  c->fd = 0;
  c->state.store(SLOT_FREE, std::memory_order_release);
}

// One line per refusal, up to REFUSALS_LOGGED_PER_SECOND a second; the
// rest are counted and reported with the next line after that second.
// Ends the second of refusals once it is over: its uncounted rest goes to
// the log. Called on every refusal and every round of the listen thread.
void close_refusal_window(server_t* s, long long now) {
  if (now - s->refusal_window_ms < 1000) return;
  if (s->refusals_unlogged > 0)
    log_error("%d more clients refused in the last second\n", s->refusals_unlogged);
  s->refusal_window_ms = now;
  s->refusals_logged = 0;
  s->refusals_unlogged = 0;
}

void log_refusal(server_t* s, const char* what, const char* host) {
  close_refusal_window(s, now_ms());
  if (s->refusals_logged >= REFUSALS_LOGGED_PER_SECOND) {
    ++s->refusals_unlogged;
    return;
  }
  ++s->refusals_logged;
  log_error("%s Host:%s\n", what, host);
}

bool allowed(const server_allow_t& a, bool inet, uint32_t address, bool loopback) {
  if (!a.restricted || loopback) return true;
  if (!inet) return a.bluetooth;
  for (int i = 0; i < a.count; ++i)
    if ((address & a.mask[i]) == a.net[i]) return true;
  return false;
}

// A free slot for a new client: one of the five; the reserve for a loopback
// client while every one of the five is busy and a remote client holds one.
connection_t* find_slot(server_t* s, bool loopback) {
  bool remote_present = false;
  for (int i = 0; i < SERVER_SLOTS; ++i) {
    connection_t& c = s->connections[i];
    if (c.state.load(std::memory_order_acquire) == SLOT_FREE) return &c;
    remote_present = remote_present || !c.loopback;
  }
  if (!loopback || !remote_present) return nullptr;
  for (int i = SERVER_SLOTS; i < SERVER_ALL_SLOTS; ++i)
    if (s->connections[i].state.load(std::memory_order_acquire) == SLOT_FREE) return &s->connections[i];
  return nullptr;
}

void accept_new_connection(server_t* s, int lfd) {
  sockaddr_storage addr;
  socklen_t alen = sizeof addr;
  int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC);
  if (fd < 0) {
    log_write("SERVER", "Cannot accept new connection.\n");
    return;
  }
  char host[64] = "bluetooth";
  bool inet = addr.ss_family == AF_INET;
  bool loopback = false;
  uint32_t address = 0;
  if (inet) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    address = ntohl(in->sin_addr.s_addr);
    loopback = (address >> 24) == 127;
  }
  if (!allowed(s->allow, inet, address, loopback)) {
    log_refusal(s, "Client not in link_allow refused!", host);
    close(fd);
    return;
  }
  if (thread_set_non_blocking(fd) != 0) return;
  connection_t* c = find_slot(s, loopback);
  if (!c) {
    log_refusal(s, "No room left for new client!", host);
    close(fd);
    return;
  }
  // No producer may look at the slot while it is reset: claim it, then wait
  // for any producer that counted itself in before the claim (it holds the
  // slot for one filter call and one queue copy).
  c->state.store(SLOT_CLAIMED, std::memory_order_seq_cst);
  while (c->users.load(std::memory_order_seq_cst) != 0) sched_yield();
  thread_shut(&c->cmd_thread); // joins the slot's finished command thread
  if (inet) set_keepalive(fd, s->limits);
  log_write("MAIN", "Connection accepted:   FD=%d; Slot=%d Host:%s\n", fd, c->slot, host);
  memcpy(c->host, host, sizeof c->host);
  c->loopback = loopback;
  memset(c->context, 0, (size_t)c->context_size);
  // Stale frames of the previous client go now, before the new client's
  // first reply can be queued (a writer thread draining at its own start
  // could throw that reply away).
  queue_drain(c->writer_q);
  c->fd = fd;
  c->state.store(SLOT_BUSY, std::memory_order_release);
  if (thread_create(&c->cmd_thread, conn_cmd_task, THREAD_STACK_SIZE, c) != 0) {
    log_error("Cannot start the command thread of slot %d\n", c->slot);
    c->state.store(SLOT_CLAIMED, std::memory_order_seq_cst);
    while (c->users.load(std::memory_order_seq_cst) != 0) sched_yield();
    close(fd);
    c->fd = 0;
    c->state.store(SLOT_FREE, std::memory_order_release);
  }
}

// Asks a thread to stop without waiting for it, so that several stop at
// once; thread_shut then joins it.
void request_stop(thread_t* t) {
  if (t->term_fd[1] > 1) {
    char one = 1;
    ssize_t w = write(t->term_fd[1], &one, 1);
    (void)w;
  }
}

int open_tcp(server_t* s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("Cannot create socket!\n");
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)s->port_inet);
  if (thread_set_non_blocking(fd) != 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 2) != 0) {
    log_error("Cannot bind inet listen server!\n");
    close(fd);
    return -1;
  }
  socklen_t alen = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
  s->port_bound = ntohs(a.sin_port);
  log_write("MAIN", "TCP server listening on port %d\n", s->port_bound);
  return fd;
}

int open_bt(server_t* s) {
  int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM_);
  if (fd < 0) {
    // A kernel without Bluetooth: the link is served on TCP and serial.
    log_write("MAIN", "Bluetooth RFCOMM not available (%s): TCP and serial only\n", strerror(errno));
    return -1;
  }
  sockaddr_rc_t a;
  memset(&a, 0, sizeof a);
  a.rc_family = AF_BLUETOOTH;
  a.rc_channel = (uint8_t)s->port_bt;
  if (thread_set_non_blocking(fd) != 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 2) != 0) {
    log_error("Cannot bind bt listen server!\n");
    close(fd);
    return -1;
  }
  return fd;
}

void server_listen_task(thread_t* t, void* arg) {
  server_t* s = static_cast<server_t*>(arg);
  log_write("SERVER", "Server thread started.\n");
  int fds[2], n = 0;
  for (int fd : s->listen_fds)
    if (fd >= 0) fds[n++] = fd;
  for (;;) {
    int ready[2] = {0, 0}, finished = 0;
    int rc = thread_wait_for(t, fds, nullptr, ready, n, 0, s->timeout, &finished);
    if (finished || rc < 0) break;
    for (int i = 0; i < n; ++i)
      if (ready[i] & WAIT_READ) accept_new_connection(s, fds[i]);
    if (s->refusals_unlogged > 0) close_refusal_window(s, now_ms());
  }
  log_write("SERVER", "Server thread finished.\n");
}

} // namespace

void server_default_limits(server_limits_t* l) {
  l->keepalive_idle_s = 10;
  l->keepalive_interval_s = 3;
  l->keepalive_count = 3;
  l->unacked_timeout_ms = 20000;
  l->idle_timeout_s = 60;
  l->flush_ms = 1000;
}

void server_set_limits(server_t* s, const server_limits_t* l) {
  s->limits = *l;
  s->limits_set = 1;
}

int server_set_allowed(server_t* s, const char* list) {
  server_allow_t a = {};
  int rc = 0;
  const char* p = list ? list : "";
  while (*p) {
    size_t n = strcspn(p, " \t,;");
    if (n == 0) {
      ++p;
      continue;
    }
    char entry[64];
    snprintf(entry, sizeof entry, "%.*s", (int)std::min(n, sizeof entry - 1), p);
    p += n;
    a.restricted = 1;
    if (strcmp(entry, "bluetooth") == 0) {
      a.bluetooth = 1;
      continue;
    }
    char* slash = strchr(entry, '/');
    int bits = 32;
    char* end = nullptr;
    if (slash) {
      *slash = 0;
      long b = strtol(slash + 1, &end, 10);
      bits = (end == slash + 1 || *end || b < 0 || b > 32) ? -1 : (int)b;
    }
    in_addr in;
    if (bits < 0 || n >= sizeof entry || inet_pton(AF_INET, entry, &in) != 1 || a.count >= SERVER_ALLOW_MAX) {
      log_error("link_allow: '%.*s' left out: not an IPv4 address, network or 'bluetooth', or more than %d\n",
                (int)std::min(n, (size_t)63), p - n, SERVER_ALLOW_MAX);
      rc = -1;
      continue;
    }
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    a.net[a.count] = ntohl(in.s_addr) & mask;
    a.mask[a.count] = mask;
    ++a.count;
  }
  s->allow = a;
  return rc < 0 ? -1 : a.count + a.bluetooth;
}

int server_init(server_t* s, int port_inet, int port_bt, comm_data_event_t data_event,
                int context_size, int timeout) {
  srv = s;
  s->listen_fds[0] = s->listen_fds[1] = -1;
  s->port_inet = port_inet;
  s->port_bound = 0;
  s->port_bt = port_bt;
  s->timeout = timeout;
  if (!s->limits_set) server_default_limits(&s->limits);
  s->refusal_window_ms = 0;
  s->refusals_logged = s->refusals_unlogged = 0;
  for (connection_t& c : s->connections) c.writer_q = -1; // safe to shut after a failure
  for (int i = 0; i < SERVER_ALL_SLOTS; ++i) {
    connection_t& c = s->connections[i];
    c.fd = 0;
    c.state = SLOT_FREE;
    c.users = 0;
    c.loopback = 0;
    c.slot = i;
    c.server = s;
    c.data_event = data_event;
    c.timeout = timeout;
    c.context_size = context_size;
    c.context = calloc(1, (size_t)context_size);
    char name[32];
    snprintf(name, sizeof name, "/qwriter_srv%d", i);
    queue_unlink(name);
    c.writer_q = queue_open(name, O_CREAT | O_NONBLOCK, WRITER_QUEUE_MSGS, WRITER_QUEUE_MSG_SIZE);
    if (c.writer_q < 0 || !c.context) {
      int err = errno;
      log_error("Server cannot create writer queue[%d]:%s %d!\n", i, strerror(err), err);
      return c.writer_q < 0 ? c.writer_q : -1;
    }
  }
  s->listen_fds[0] = open_tcp(s);
  s->listen_fds[1] = open_bt(s);
  broadcast_add(write_broadcast, 0);
  return thread_create(&s->listen_thread, server_listen_task, THREAD_STACK_SIZE, s);
}

void server_shut(server_t* s) {
  broadcast_remove(write_broadcast);
  thread_shut(&s->listen_thread);
  for (int& fd : s->listen_fds)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  // Every client flushes its queue at the same time, so a shutdown waits
  // flush_ms at most, however many clients are slow.
  for (connection_t& c : s->connections) request_stop(&c.cmd_thread);
  for (connection_t& c : s->connections) {
    thread_shut(&c.cmd_thread);
    free(c.context);
    c.context = nullptr;
    if (c.writer_q >= 0) queue_close(c.writer_q);
    c.writer_q = -1;
  }
  s->limits_set = 0;
  s->allow = server_allow_t{};
}
