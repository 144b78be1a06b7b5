// The main thread's wait for the end of the process, and how it ends.
//
// Signal handlers and link threads only record the request and write one
// byte into a pipe; all stopping is done by the main thread afterwards.
#include "main/heartbeat.h"

#include "log/log.h"
#include "etc/sysroot.h"
#include "etc/thread.h"
#include "hw/hw.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct heartbeat_t {
  std::atomic<int> requested;
  std::atomic<int> term_type;
  int term_fd[2];
  std::atomic<int> is_dying;
};

heartbeat_t heartbeat = {{0}, {TERM_STOP}, {-1, -1}, {0}};

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Runs a system command under the root and waits for it.
void run_command(const char* path) {
  char real[PATH_MAX];
  if (sysroot_path(path, real, sizeof real) != 0) return;
  char* argv[] = {real, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, real, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    log_error("Cannot run %s: %s\n", real, strerror(rc));
    return;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

} // namespace

int heartbeat_init() {
  if (heartbeat.term_fd[0] < 0 && pipe2(heartbeat.term_fd, O_CLOEXEC) != 0) {
    log_error("Cannot create heartbeat pipe: %s\n", strerror(errno));
    return -1;
  }
  return hook_term(signal_handler);
}

void heartbeat_terminate(int ttype) {
  int expected = 0;
  if (heartbeat.requested.compare_exchange_strong(expected, 1)) heartbeat.term_type = ttype;
  if (heartbeat.term_fd[1] >= 0) {
    char one = 1;
    ssize_t r = write(heartbeat.term_fd[1], &one, 1);
    (void)r;
  }
}

void signal_handler(int) {
  int saved = errno;
  heartbeat_terminate(TERM_STOP);
  errno = saved;
}

int heartbeat_run() {
  if (heartbeat.term_fd[0] < 0 && heartbeat_init() != 0) return heartbeat.term_type;
  for (;;) {
    char b = 0;
    ssize_t n = read(heartbeat.term_fd[0], &b, 1);
    if (n == 1 && b == 1) break;
    if (n == 0) break; // cannot happen while we hold the write end
  }
  return heartbeat.term_type;
}

int heartbeat_term_type() { return heartbeat.term_type; }

void heartbeat_fds(int fds[2]) {
  fds[0] = heartbeat.term_fd[0];
  fds[1] = heartbeat.term_fd[1];
}

void heartbeat_shut() {
  if (heartbeat.term_type == TERM_REBOOT)
    power_restart();
  else if (heartbeat.term_type == TERM_POWER_OFF)
    power_off();
}

int power_is_dying() { return heartbeat.is_dying; }

void prepare_to_die() {
  heartbeat.is_dying = 1;
  usleep(50000);
  hw_prepare_to_die(&hw);
}

void power_off() {
  log_write("MAIN", "Powering off...\n");
  prepare_to_die();
  run_command("/sbin/poweroff");
}

void power_restart() {
  log_write("MAIN", "Restarting...\n");
  prepare_to_die();
  run_command("/sbin/reboot");
}
