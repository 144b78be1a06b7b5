// The serial transport.
//
// The command thread cycles: open the port (retrying every second), start
// the writer thread and register the broadcast writer, read and feed the
// parser until the port fails, then undo all three and start again, so
// unplugging and re-plugging the cable recovers by itself. Replies and
// events share priority 1 and leave in queue order. Silence does not reset
// the parser on this transport. A stopped writer first writes what is
// queued, within a second.
#include "comm/serial.h"

#include "comm/broadcast.h"
#include "comm/client_leave.h"
#include "log/log.h"
#include "etc/queue.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

serial_t serial;

namespace {

serial_t* ser = &serial;

// How long a closing port's queued frames may take to leave.
constexpr long long SERIAL_FLUSH_MS = 1000;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int write_reponse(const uint8_t* frame, int len, int) {
  queue_send(ser->writer_q, frame, (size_t)len, REPLY_PRIORITY);
  return 0;
}

int write_broadcast(const uint8_t* frame, int len, comm_broadcast_filter_t filter, int) {
  if (filter && filter(ser->context, frame, len))
    queue_send(ser->writer_q, frame, (size_t)len, SERIAL_EVENT_PRIORITY);
  return 0;
}

int open_port(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B921600);
    cfsetospeed(&tio, B921600);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tcsetattr(fd, TCSANOW, &tio);
  } // a character device that is not a terminal is served as it is
  return fd;
}

// Writes the rest of a frame (*done bytes of it are out), waiting while the
// port is full: until a stop request when deadline is 0, else until the
// deadline (steady milliseconds). 1 written, 0 stopped or out of time, -1
// the port failed.
int write_rest(thread_t* t, serial_t* s, const uint8_t* p, size_t len, size_t* done, long long deadline) {
  while (*done < len) {
    ssize_t w = write(s->uart_fd, p + *done, len - *done);
    if (w > 0) {
      *done += (size_t)w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (!(w < 0 && errno == EAGAIN)) return -1; // the port went away; the command thread notices too
    if (deadline == 0) {
      int flag = WAIT_WRITE, finished = 0;
      int rc = thread_wait_for(t, &s->uart_fd, &flag, nullptr, 1, 0, s->timeout, &finished);
      if (finished) return 0;
      if (rc < 0) return -1;
    } else {
      long long left = deadline - now_ms();
      if (left <= 0) return 0;
      pollfd pf = {s->uart_fd, POLLOUT, 0};
      if (poll(&pf, 1, (int)left) < 0 && errno != EINTR) return -1;
    }
  }
  return 1;
}

// Drains the queue onto the port, each frame whole before the next. Asked
// to stop, it finishes the frame in hand and writes what is still queued,
// for at most SERIAL_FLUSH_MS: the reply to a restart or a power-off is
// queued just before the port closes.
void serial_writer_task(thread_t* t, void* arg) {
  serial_t* s = static_cast<serial_t*>(arg);
  log_write("SERCOMM", "Serial data writer started.\n");
  uint8_t frame[WRITER_QUEUE_MSG_SIZE];
  size_t len = 0, done = 0;
  bool failed = false;
  for (;;) {
    if (done < len) {
      int r = write_rest(t, s, frame, len, &done, 0);
      if (r < 0) failed = true;
      if (r <= 0) break;
      continue;
    }
    int finished = 0;
    int rc = thread_wait_for(t, &s->writer_q, nullptr, nullptr, 1, 0, s->timeout, &finished);
    if (finished || rc < 0) break;
    if (rc == 0) continue;
    ssize_t n = queue_receive(s->writer_q, frame, sizeof frame, nullptr);
    if (n == 0) log_error("SERCOMM receive buff size 0\n");
    if (n <= 0) continue;
    len = (size_t)n;
    done = 0;
  }
  long long deadline = now_ms() + SERIAL_FLUSH_MS;
  while (!failed) {
    if (done < len && write_rest(t, s, frame, len, &done, deadline) <= 0) break;
    ssize_t n = queue_receive(s->writer_q, frame, sizeof frame, nullptr);
    if (n <= 0) break;
    len = (size_t)n;
    done = 0;
  }
  log_write("SERCOMM", "Serial data writer finished.\n");
}

// Serves an open port until it fails or the thread is stopped; true when
// stopped.
bool serve_port(thread_t* t, serial_t* s) {
  uint8_t buf[4096];
  for (;;) {
    int finished = 0;
    int rc = thread_wait_for(t, &s->uart_fd, nullptr, nullptr, 1, 0, s->timeout, &finished);
    if (finished) return true;
    if (rc < 0) {
      log_write("SERCOMM", "Select doesn't work!\n");
      return false;
    }
    if (rc == 0) continue;
    ssize_t n = read(s->uart_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false; // hang-up or error
    s->data_event(buf, (int)n, s->context, write_reponse, 0);
  }
}

void serial_cmd_task(thread_t* t, void* arg) {
  serial_t* s = static_cast<serial_t*>(arg);
  log_write("SERCOMM", "Serial thread started.\n");
  bool reported = false;
  for (;;) {
    memset(s->context, 0, (size_t)s->context_size);
    s->uart_fd = open_port(s->uart_path);
    if (s->uart_fd < 0) {
      if (!reported) log_write("SERCOMM", "Serial port %s: %s\n", s->uart_path, strerror(errno));
      reported = true;
      int finished = 0;
      thread_wait_for(t, nullptr, nullptr, nullptr, 0, 1, 0, &finished);
      if (finished) break;
      continue;
    }
    reported = false;
    log_write("SERCOMM", "Serial port opened.\n");
    queue_drain(s->writer_q); // stale frames, before anything new is queued
    thread_create(&s->writer_thread, serial_writer_task, THREAD_STACK_SIZE, s);
    broadcast_add(write_broadcast, 0);
    bool stopped = serve_port(t, s);
    // The client on the port is gone with it (the context is reset for the
    // next one).
    client_left(s->context);
    thread_shut(&s->writer_thread);
    broadcast_remove(write_broadcast);
    close(s->uart_fd);
    s->uart_fd = -1;
    log_write("SERCOMM", "Serial port closed.\n");
    if (stopped) break;
    // A port that reports hang-up at once (no peer yet) is not re-opened in
    // a busy loop.
    int finished = 0;
    thread_wait_for(t, nullptr, nullptr, nullptr, 0, 0, 200000, &finished);
    if (finished) break;
  }
  log_write("SERCOMM", "Serial thread closed.\n");
}

} // namespace

int serial_init(serial_t* s, const char* uart_path, comm_data_event_t data_event, int context_size,
                int timeout) {
  ser = s;
  memset(s->uart_path, 0, sizeof s->uart_path);
  snprintf(s->uart_path, sizeof s->uart_path, "%s", uart_path);
  s->uart_fd = -1;
  s->data_event = data_event;
  s->timeout = timeout;
  s->context_size = context_size;
  s->context = calloc(1, (size_t)context_size);
  queue_unlink("/qwriter_ser");
  s->writer_q = queue_open("/qwriter_ser", O_CREAT | O_NONBLOCK, WRITER_QUEUE_MSGS,
                           WRITER_QUEUE_MSG_SIZE);
  if (s->writer_q < 0 || !s->context) {
    log_error("Serial queue cannot open!\n");
    return -1;
  }
  return 0;
}

int serial_run(serial_t* s) {
  if (s->writer_q <= 0) { // 0: never initialised
    log_error("Serial comm cannot create queue!\n");
    return -1;
  }
  return thread_create(&s->cmd_thread, serial_cmd_task, THREAD_STACK_SIZE, s);
}

void serial_shut(serial_t* s) {
  if (s->writer_q <= 0) return;
  thread_shut(&s->cmd_thread);
  free(s->context);
  s->context = nullptr;
  queue_close(s->writer_q);
  s->writer_q = -1;
}
