// Key input from the event device.
#include "hw/uinput.h"

#include "etc/sysroot.h"
#include "log/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also the wait used while the device is closed, so REOPEN_ROUNDS rounds come to about one second.
constexpr int WAIT_USEC = 100000;
// After the device reported an end or an error: rounds of WAIT_USEC until
// it is opened again.
constexpr int REOPEN_ROUNDS = 10;

int open_device(const char* path) {
  struct stat st;
  bool fifo = stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
  // Non-blocking, so a read after a wake-up never blocks the thread and its shutdown.
  int fd = open(path, (fifo ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

void uinput_task(thread_t* t, void* arg) {
  uinput_t* u = static_cast<uinput_t*>(arg);
  log_write("UINPUT", "UInput thread started.\n");
  int fd = open_device(u->path);
  if (fd < 0) {
    log_error("Error opening '%s'!\n", u->path);
    log_write("UINPUT", "UInput thread closed.\n");
    return;
  }
  unsigned char buf[sizeof(input_event) * 8];
  size_t have = 0;
  int closed_rounds = 0;
  for (;;) {
    int flag = WAIT_READ, set = 0, finished = 0;
    // With no descriptor, no descriptors are waited on, so the call only sleeps for WAIT_USEC or
    // until shutdown.
    int rc = thread_wait_for(t, &fd, &flag, &set, fd >= 0 ? 1 : 0, 0, WAIT_USEC, &finished);
    if (finished) break;
    if (fd < 0) {
      if (++closed_rounds >= REOPEN_ROUNDS) {
        closed_rounds = 0;
        fd = open_device(u->path);
        // Bytes left over from the closed descriptor are dropped, so no event is stitched from two
        // openings.
        have = 0;
      }
      continue;
    }
    if (rc <= 0 || !(set & WAIT_READ)) {
      if (rc < 0) usleep(WAIT_USEC); // a broken wait must not spin
      continue;
    }
    // Reads into the space after any partial event, up to eight events at a time.
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // 0 is end of file, and a negative value is an error other than a retry; both close the device
    // until the reopen.
    if (n <= 0) {
      log_error("UInput read error!\n");
      close(fd);
      fd = -1;
      closed_rounds = 0;
      continue;
    }
    have += (size_t)n;
    size_t at = 0;
    // With 24-byte events, 60 bytes give two callbacks, and the remaining 12 bytes are moved to
    // the front.
    for (; have - at >= sizeof(input_event); at += sizeof(input_event)) {
      input_event ev;
      memcpy(&ev, buf + at, sizeof ev);
      if (u->key_event) u->key_event(ev.type, ev.code, ev.value, u->arg);
    }
    memmove(buf, buf + at, have - at);
    have -= at;
  }
  if (fd >= 0) close(fd);
  log_write("UINPUT", "UInput thread closed.\n");
}

} // namespace

int uinput_init(uinput_t* u, const char* path, uinput_key_event_t key_event, int arg) {
  // Zeroed first, so running is 0 if any step fails.
  memset(u, 0, sizeof *u);
  // A path that cannot be resolved starts no thread.
  if (sysroot_path(path, u->path, sizeof u->path) != 0) return -1;
  u->key_event = key_event;
  u->arg = arg;
  if (thread_create(&u->thread, uinput_task, THREAD_STACK_SIZE, u) != 0) return -1;
  u->running = 1;
  return 0;
}

void uinput_shut(uinput_t* u) {
  if (!u->running) return;
  thread_shut(&u->thread);
  // Cleared after joining, so a second call returns at once.
  u->running = 0;
}
