// Threads with termination pipes, events and pipe signals.
#include "etc/thread.h"

#include "log/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// The thread_t itself is the argument, so it must stay at the same address until thread_shut has
// joined the thread. A null proc ends the thread at once.
void* thread_body(void* p) {
  thread_t* t = static_cast<thread_t*>(p);
  if (t->proc) t->proc(t, t->arg);
  return nullptr;
}

// The clock is monotonic, so setting the wall clock neither stretches nor cuts a wait.
long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// select that resumes after a signal with the time that was left, so a
// signal delivered to the process never ends a thread loop as an error.
int select_retrying(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, int to_sec, int to_usec) {
  // select overwrites the sets with the ready descriptors, so the originals are kept to restore
  // before each retry.
  fd_set rd0, wr0, ex0;
  rd0 = *rd;
  wr0 = *wr;
  ex0 = *ex;
  long long deadline = now_us() + (long long)to_sec * 1000000 + to_usec;
  for (;;) {
    long long left = deadline - now_us();
    // Clamping at zero turns a deadline already past into a poll. For example, 2 s 500000 us
    // interrupted after 1.2 s retries with 1 s 300000 us.
    if (left < 0) left = 0;
    timeval tv = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
    int rc = select(nfds, rd, wr, ex, &tv);
    if (rc >= 0 || errno != EINTR) return rc;
    *rd = rd0;
    *wr = wr0;
    *ex = ex0;
  }
}

} // namespace

int thread_create(thread_t* thread, thread_proc_t proc, int stack_size, void* arg) {
  // On failure the pipe ends are set to 0, which thread_shut treats as no thread to stop.
  if (pipe2(thread->term_fd, O_CLOEXEC) != 0) {
    thread->term_fd[0] = thread->term_fd[1] = 0;
    return -1;
  }
  thread->proc = proc;
  thread->arg = arg;
  thread->finished = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, (size_t)stack_size);
  // Termination signals are for the main thread only: the new thread
  // inherits a mask that blocks them, so its system calls are never
  // interrupted by a stop request meant for the heartbeat.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  int rc = pthread_create(&thread->thread, &attr, thread_body, thread);
  // The caller's own mask is restored at once; only the new thread keeps the block.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    close(thread->term_fd[0]);
    close(thread->term_fd[1]);
    thread->term_fd[0] = thread->term_fd[1] = 0;
  }
  // The result is 0 on success, -1 when the pipe cannot be made, or pthread_create's error number.
  return rc;
}

int thread_wait_for(thread_t* thread, int* socks_wait, int* sock_evt, int* socks_set, int num_wait,
                    int to_sec, int to_usec, int* finished) {
  if (finished) *finished = 0;
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  int max_fd = -1;
  if (thread) {
    FD_SET(thread->term_fd[0], &rd);
    max_fd = thread->term_fd[0];
  }
  for (int i = 0; i < num_wait; ++i) {
    int fd = socks_wait[i];
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    // Without sock_evt, every descriptor is watched for reading only. Descriptors outside 0 to
    // FD_SETSIZE - 1 are skipped and never reported.
    if (!sock_evt || (sock_evt[i] & WAIT_READ)) FD_SET(fd, &rd);
    if (sock_evt && (sock_evt[i] & WAIT_WRITE)) FD_SET(fd, &wr);
    if (sock_evt && (sock_evt[i] & WAIT_EXCEPT)) FD_SET(fd, &ex);
    if (fd > max_fd) max_fd = fd;
    // socks_set is cleared only for watched entries and is filled by OR below.
    if (socks_set) socks_set[i] = 0;
  }
  // With no thread and no descriptors, max_fd stays -1 and this is a plain sleep.
  int rc = select_retrying(max_fd + 1, &rd, &wr, &ex, to_sec, to_usec);
  if (rc < 0) {
    log_error("Thread select doesn't work!\n");
    return -1;
  }
  // A stop wins over ready descriptors. The termination byte is never read, so every later wait of
  // this thread also reports finished at once.
  if (thread && FD_ISSET(thread->term_fd[0], &rd)) {
    if (finished) *finished = 1;
    return 0;
  }
  if (rc == 0) return 0;
  int count = 0;
  for (int i = 0; i < num_wait; ++i) {
    int fd = socks_wait[i];
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    int flags = 0;
    if (FD_ISSET(fd, &rd)) flags |= WAIT_READ, ++count;
    if (FD_ISSET(fd, &wr)) flags |= WAIT_WRITE, ++count;
    if (FD_ISSET(fd, &ex)) flags |= WAIT_EXCEPT, ++count;
    if (socks_set) socks_set[i] |= flags;
  }
  // This counts readiness kinds, not descriptors: one socket that is both readable and writable
  // adds 2.
  return count;
}

int thread_shut(thread_t* thread) {
  thread->finished = 1;
  // term_fd[1] is 0 when creation failed or the thread was already shut, and then there is no
  // write or join. The pipe is closed only after the join, once the thread can no longer wait on
  // it.
  if (thread->term_fd[1] > 1) {
    char one = 1;
    ssize_t r = write(thread->term_fd[1], &one, 1);
    (void)r;
    pthread_join(thread->thread, nullptr);
    close(thread->term_fd[0]);
    close(thread->term_fd[1]);
    thread->term_fd[0] = thread->term_fd[1] = 0;
  }
  return 0;
}

int thread_set_non_blocking(int fd) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) {
    log_error("Cannot set socket to non blocking!\n");
    // The descriptor is closed on failure, so the caller must not use or close it after -1.
    close(fd);
    return -1;
  }
  return 0;
}

int event_create(event_t* ev) { return pipe2(ev->fd, O_CLOEXEC); }

int event_send(event_t* ev, int ch) {
  // The ends are 0 before event_create and after event_destroy, and sending then does nothing.
  if (ev->fd[1] > 0) {
    unsigned char b = (unsigned char)ch;
    ssize_t r = write(ev->fd[1], &b, 1);
    (void)r;
  }
  return 0;
}

int event_wait(event_t* ev, thread_t* thread, int to_sec, int to_usec, int* finished) {
  int flag = WAIT_READ;
  int rc = thread_wait_for(thread, &ev->fd[0], &flag, nullptr, 1, to_sec, to_usec, finished);
  // One byte is taken per wake, so n sends wake n waits. The byte's value is discarded.
  if (rc == 1) {
    unsigned char b;
    ssize_t r = read(ev->fd[0], &b, 1);
    (void)r;
  }
  return rc;
}

int event_destroy(event_t* ev) {
  if (ev->fd[0] > 0) close(ev->fd[0]);
  if (ev->fd[1] > 0) close(ev->fd[1]);
  ev->fd[0] = ev->fd[1] = 0;
  return 0;
}

int pipe_signal_create(pipe_signal_t* ps) {
  ps->set = 0;
  return pipe2(ps->fd, O_CLOEXEC);
}

int pipe_signal_set(pipe_signal_t* ps) {
  ps->set = 1;
  ssize_t r = write(ps->fd[1], "X", 1);
  (void)r;
  return 0;
}

int pipe_signal_wait(pipe_signal_t* ps, int timeout_ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(ps->fd[0], &rd);
  // For example, 1500 ms becomes 1 s and 500000 us.
  int rc = select_retrying(ps->fd[0] + 1, &rd, &wr, &ex, timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  if (rc < 0) return -1;
  // The byte is left in the pipe, so once set, every later wait returns 1 at once.
  return rc > 0 ? 1 : 0;
}

int pipe_signal_destroy(pipe_signal_t* ps) {
  if (ps->fd[0] > 0) close(ps->fd[0]);
  if (ps->fd[1] > 1) close(ps->fd[1]);
  ps->fd[0] = ps->fd[1] = 0;
  return 0;
}

int hook_term(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait interrupted by the signal returns, so the handler
  // runs at once even where it is deferred to the end of the system call.
  sa.sa_flags = 0;
  if (sigaction(SIGABRT, &sa, nullptr) != 0) return -1;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return -1;
  // A parent may have started us with these blocked; they must arrive.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGABRT);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  // This affects only the calling thread; threads from thread_create still start with SIGTERM and
  // SIGINT blocked.
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  return 0;
}
