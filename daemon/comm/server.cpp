// The network server.
//
// Threads: one listen thread accepts TCP and Bluetooth clients into five
// slots. Each busy slot has a command thread (reads the socket, feeds the
// parser, whose handlers queue their replies) and a writer thread (drains the
// slot's writer queue onto the socket, completing each frame before the
// next). Replies (priority 1) and events from any producer (priority 0) meet
// only in that queue; a full queue drops the frame for that client alone.
// Slots are claimed by the listen thread and released by their own command
// thread; a finished command thread is joined when its slot is reused or at
// shutdown.
#include "comm/server.h"

#include "comm/broadcast.h"
#include "log/log.h"
#include "etc/queue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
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

int write_response(const uint8_t* frame, int len, int slot) {
  queue_send(srv->connections[slot].writer_q, frame, (size_t)len, REPLY_PRIORITY);
  return 0;
}

int write_broadcast(const uint8_t* frame, int len, comm_broadcast_filter_t filter, int) {
  for (connection_t& c : srv->connections) {
    if (c.fd == 0 || !filter || !filter(c.context, frame, len)) continue;
    queue_send(c.writer_q, frame, (size_t)len, NET_EVENT_PRIORITY);
  }
  return 0;
}

// Sends the whole frame, waiting for the socket while it is full; false when
// the socket failed or the thread is asked to stop.
bool send_all(thread_t* t, int fd, const uint8_t* p, size_t len, int timeout) {
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int flag = WAIT_WRITE, finished = 0;
    if (thread_wait_for(t, &fd, &flag, nullptr, 1, 0, timeout, &finished) < 0 || finished)
      return false;
  }
  return true;
}

void conn_writer_task(thread_t* t, void* arg) {
  connection_t* c = static_cast<connection_t*>(arg);
  log_write("SERVER", "Data writer for host '%s' started.\n", c->host);
  uint8_t frame[WRITER_QUEUE_MSG_SIZE];
  for (;;) {
    int finished = 0;
    int rc = thread_wait_for(t, &c->writer_q, nullptr, nullptr, 1, 0, c->timeout, &finished);
    if (finished || rc < 0) break;
    if (rc == 0) continue;
    ssize_t n = queue_receive(c->writer_q, frame, sizeof frame, nullptr);
    if (n <= 0) continue;
    if (!send_all(t, c->fd, frame, (size_t)n, c->timeout)) break;
  }
  log_write("SERVER", "Data writer for host '%s' finished.\n", c->host);
}

void conn_cmd_task(thread_t* t, void* arg) {
  connection_t* c = static_cast<connection_t*>(arg);
  log_write("SERVER", "Command processor for host '%s' thread started.\n", c->host);
  thread_create(&c->writer_thread, conn_writer_task, THREAD_STACK_SIZE, c);
  int fd = c->fd;
  uint8_t buf[1024];
  for (;;) {
    int finished = 0;
    int rc = thread_wait_for(t, &fd, nullptr, nullptr, 1, 0, c->timeout, &finished);
    if (finished || rc < 0) break;
    if (rc == 0) { // silence: a frame interrupted this long is dropped
      c->data_event(nullptr, 0, c->context, write_response, c->slot);
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      log_write("SERVER", "Server receive failed!\n");
      break;
    }
    c->data_event(buf, (int)n, c->context, write_response, c->slot);
  }
  thread_shut(&c->writer_thread);
  close(fd);
  log_write("SERVER", "Command processor for host '%s' finished.\n", c->host);
  c->fd = 0;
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
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
  if (thread_set_non_blocking(fd) != 0) return;
  connection_t* c = nullptr;
  for (connection_t& x : s->connections)
    if (x.fd == 0) {
      c = &x;
      break;
    }
  if (!c) {
    log_error("No room left for new client!\n");
    close(fd);
    return;
  }
  thread_shut(&c->cmd_thread); // joins the slot's finished command thread
  log_write("MAIN", "Connection accepted:   FD=%d; Slot=%d Host:%s\n", fd, c->slot, host);
  memcpy(c->host, host, sizeof c->host);
  memset(c->context, 0, (size_t)c->context_size);
  // Stale frames of the previous client go now, before the new client's
  // first reply can be queued (a writer thread draining at its own start
  // could throw that reply away).
  queue_drain(c->writer_q);
  c->fd = fd;
  if (thread_create(&c->cmd_thread, conn_cmd_task, THREAD_STACK_SIZE, c) != 0) {
    log_error("Cannot start the command thread of slot %d\n", c->slot);
    close(fd);
    c->fd = 0;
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
  }
  log_write("SERVER", "Server thread finished.\n");
}

} // namespace

int server_init(server_t* s, int port_inet, int port_bt, comm_data_event_t data_event,
                int context_size, int timeout) {
  srv = s;
  s->listen_fds[0] = s->listen_fds[1] = -1;
  s->port_inet = port_inet;
  s->port_bound = 0;
  s->port_bt = port_bt;
  s->timeout = timeout;
  for (connection_t& c : s->connections) c.writer_q = -1; // safe to shut after a failure
  for (int i = 0; i < SERVER_SLOTS; ++i) {
    connection_t& c = s->connections[i];
    c.fd = 0;
    c.slot = i;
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
  for (connection_t& c : s->connections) {
    thread_shut(&c.cmd_thread);
    free(c.context);
    c.context = nullptr;
    if (c.writer_q >= 0) queue_close(c.writer_q);
    c.writer_q = -1;
  }
}
