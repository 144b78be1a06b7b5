/*
 * Tests thread stop requests, `thread_wait_for` readiness counting and timeouts, events and pipe
 * signals. A byte in a thread's `term_fd` pipe is a stop request: `thread_wait_for` watches that
 * pipe beside the given descriptors and reports the request through `finished`. The tests check
 * that a request ends even a 60 s wait quickly and is seen again by every later wait. They also
 * check that signals do not shorten a timed wait.
 */
#include "etc/thread.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Shared between the test and the created thread, hence atomics. `last_rc` starts at 99 so that a
// 0 proves the thread returned from a wait.
struct loop_state_t {
  std::atomic<int> rounds{0};
  std::atomic<int> last_rc{99};
  std::atomic<int> saw_finished{0};
};

// A thread in the daemon's usual loop shape, waiting up to 60 s per round.
void long_wait_loop(thread_t* t, void* arg) {
  loop_state_t* s = static_cast<loop_state_t*>(arg);
  for (;;) {
    int finished = 0;
    // With a 60 s timeout, `thread_shut` could only finish within 0.5 s if the stop request woke
    // the wait.
    int rc = thread_wait_for(t, nullptr, nullptr, nullptr, 0, 60, 0, &finished);
    s->last_rc = rc;
    s->rounds++;
    if (rc < 0 || finished) {
      s->saw_finished = finished;
      return;
    }
  }
}

TEST(Thread, StopRequestWakesALongWaitAtOnce) {
  loop_state_t s;
  thread_t t = {};
  ASSERT_EQ(0, thread_create(&t, long_wait_loop, THREAD_STACK_SIZE, &s));
  // Gives the thread time to enter its wait, so the request wakes a wait already under way.
  usleep(20000);
  auto t0 = Clock::now();
  EXPECT_EQ(0, thread_shut(&t));
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(1, s.saw_finished.load());
  EXPECT_EQ(0, s.last_rc.load());
  EXPECT_EQ(1, t.finished);
}

TEST(Thread, StopRequestedBeforeTheWaitIsNotLost) {
  thread_t t = {};
  ASSERT_EQ(0, pipe(t.term_fd));
  char one = 1;
  ASSERT_EQ(1, write(t.term_fd[1], &one, 1));
  // Every later wait returns at once: the byte is not consumed.
  for (int i = 0; i < 2; ++i) {
    int finished = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(0, thread_wait_for(&t, nullptr, nullptr, nullptr, 0, 5, 0, &finished));
    EXPECT_EQ(1, finished);
    EXPECT_LT(seconds_since(t0), 0.5);
  }
  close(t.term_fd[0]);
  close(t.term_fd[1]);
}

TEST(Thread, ShutOnANeverCreatedThreadDoesNothing) {
  thread_t t = {};
  EXPECT_EQ(0, thread_shut(&t));
  EXPECT_EQ(1, t.finished);
}

TEST(Thread, WaitForCountsEachReadinessAndReportsFlags) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  ASSERT_EQ(1, write(sp[1], "x", 1));
  int quiet[2];
  ASSERT_EQ(0, pipe(quiet));
  int socks[2] = {sp[0], quiet[0]};
  int evt[2] = {WAIT_READ | WAIT_WRITE, WAIT_READ};
  // `set` starts at 77 so that each entry is shown to be overwritten, with 0 for a descriptor that
  // was not ready.
  int set[2] = {77, 77};
  // sp[0] is readable and writable: two conditions, flags 3; the pipe is idle.
  EXPECT_EQ(2, thread_wait_for(nullptr, socks, evt, set, 2, 1, 0, nullptr));
  EXPECT_EQ(3, set[0]);
  EXPECT_EQ(0, set[1]);
  // Without event flags every descriptor is waited on for reading only.
  EXPECT_EQ(1, thread_wait_for(nullptr, socks, nullptr, set, 2, 1, 0, nullptr));
  EXPECT_EQ(WAIT_READ, set[0]);
  for (int fd : {sp[0], sp[1], quiet[0], quiet[1]}) close(fd);
}

TEST(Thread, WaitWithNoDescriptorsIsATimedSleep) {
  thread_t t = {};
  ASSERT_EQ(0, pipe(t.term_fd));
  // `finished` starts at 5 so that the check shows it is cleared to 0 when no stop byte is
  // pending.
  int finished = 5;
  auto t0 = Clock::now();
  // Zero seconds and 150000 microseconds: with no descriptors and no stop byte, the call just
  // sleeps for 0.15 s.
  EXPECT_EQ(0, thread_wait_for(&t, nullptr, nullptr, nullptr, 0, 0, 150000, &finished));
  double s = seconds_since(t0);
  EXPECT_EQ(0, finished);
  EXPECT_GE(s, 0.14);
  EXPECT_LT(s, 0.5);
  close(t.term_fd[0]);
  close(t.term_fd[1]);
}

void ignore_signal(int) {}

TEST(Thread, SignalDuringWaitIsNotAnError) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = ignore_signal; // no SA_RESTART: select sees EINTR
  sigaction(SIGUSR1, &sa, &old);
  pthread_t self = pthread_self();
  std::atomic<bool> go{true};
  // Sends `SIGUSR1` to the waiting thread every 10 ms, about twenty times during the 0.2 s wait.
  std::thread poker([&] {
    while (go) {
      pthread_kill(self, SIGUSR1);
      usleep(10000);
    }
  });
  auto t0 = Clock::now();
  int rc = thread_wait_for(nullptr, nullptr, nullptr, nullptr, 0, 0, 200000, nullptr);
  double s = seconds_since(t0);
  go = false;
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(0, rc);
  EXPECT_GE(s, 0.19); // the whole timeout, not cut short by the signals
}

TEST(Event, SendsBeforeTheWaitAreEachDeliveredOnce) {
  event_t ev = {};
  ASSERT_EQ(0, event_create(&ev));
  for (int i = 0; i < 3; ++i) event_send(&ev, 'a' + i);
  // Three sends made before any wait give three successful waits; a fourth times out after 10 ms
  // and returns 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, event_wait(&ev, nullptr, 0, 0, nullptr));
  EXPECT_EQ(0, event_wait(&ev, nullptr, 0, 10000, nullptr));
  event_destroy(&ev);
}

TEST(PipeSignal, StaysSetAndTimesOutWhenNotSet) {
  pipe_signal_t ps = {};
  ASSERT_EQ(0, pipe_signal_create(&ps));
  auto t0 = Clock::now();
  // When not set, the wait runs out its 120 (at least 0.11 s, as checked) and returns 0.
  EXPECT_EQ(0, pipe_signal_wait(&ps, 120));
  EXPECT_GE(seconds_since(t0), 0.11);
  pipe_signal_set(&ps);
  EXPECT_EQ(1, ps.set);
  EXPECT_EQ(1, pipe_signal_wait(&ps, 1500));
  EXPECT_EQ(1, pipe_signal_wait(&ps, 1500)); // the byte is not consumed
  pipe_signal_destroy(&ps);
}

} // namespace
