/*
 * Tests a named message queue with priorities. Each `QueueTest` unlinks "/qtest", then creates it
 * non-blocking with room for 10 messages of up to 100 bytes, and unlinks it again afterwards.
 * `take` receives one message and turns a failure into an "<errno N>" string so that expected
 * errors compare as text. `readable` polls the handle through `thread_wait_for`.
 */
#include "etc/queue.h"
#include "etc/thread.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string errno_text(int e) {
  char buf[32];
  snprintf(buf, sizeof buf, "<errno %d>", e);
  return buf;
}

class QueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    queue_unlink("/qtest");
    q = queue_open("/qtest", O_CREAT | O_RDWR | O_NONBLOCK, 10, 100);
    ASSERT_GE(q, 0);
  }
  void TearDown() override {
    queue_close(q);
    queue_unlink("/qtest");
  }
  std::string take(unsigned* prio = nullptr) {
    char buf[100];
    ssize_t n = queue_receive(q, buf, sizeof buf, prio);
    return n < 0 ? errno_text(errno) : std::string(buf, (size_t)n);
  }
  bool readable() {
    int rd = WAIT_READ;
    // Zero seconds and zero microseconds make this a poll; it returns 1 only when the handle is
    // ready to read.
    return thread_wait_for(nullptr, &q, &rd, nullptr, 1, 0, 0, nullptr) == 1;
  }
  int q = -1;
};

// Priority 1 messages come out before priority 0, and within a priority in sending order. The
// emptied non-blocking queue then fails with `EAGAIN`.
TEST_F(QueueTest, HighestPriorityFirstAndFifoWithin) {
  ASSERT_EQ(0, queue_send(q, "e1", 2, 0));
  ASSERT_EQ(0, queue_send(q, "r1", 2, 1));
  ASSERT_EQ(0, queue_send(q, "e2", 2, 0));
  ASSERT_EQ(0, queue_send(q, "r2", 2, 1));
  // `prio` starts at 9 so that the check proves `take` wrote it.
  unsigned prio = 9;
  EXPECT_EQ("r1", take(&prio));
  EXPECT_EQ(1u, prio);
  EXPECT_EQ("r2", take());
  EXPECT_EQ("e1", take(&prio));
  EXPECT_EQ(0u, prio);
  EXPECT_EQ("e2", take());
  EXPECT_EQ(errno_text(EAGAIN), take());
}

TEST_F(QueueTest, FullQueueRefusesWithoutLosingWhatItHolds) {
  // Ten ints fill the ten slots. The eleventh is refused even at a higher priority, and all ten
  // come back in order.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, queue_send(q, &i, sizeof i, 0));
  int extra = 99;
  EXPECT_EQ(-1, queue_send(q, &extra, sizeof extra, 1));
  EXPECT_EQ(EAGAIN, errno);
  for (int i = 0; i < 10; ++i) {
    int v = -1;
    ASSERT_EQ((ssize_t)sizeof v, queue_receive(q, &v, 100, nullptr));
    EXPECT_EQ(i, v);
  }
}

TEST_F(QueueTest, SizeLimitsAreEnforced) {
  std::vector<char> big(101, 'x');
  EXPECT_EQ(-1, queue_send(q, big.data(), big.size(), 0));
  EXPECT_EQ(EMSGSIZE, errno);
  // Exactly 100 bytes, the limit, is accepted.
  EXPECT_EQ(0, queue_send(q, big.data(), 100, 0));
  char small[50];
  EXPECT_EQ(-1, queue_receive(q, small, sizeof small, nullptr)); // as POSIX: buffer < msg size
  EXPECT_EQ(EMSGSIZE, errno);
  // The failed receive left the message in the queue.
  EXPECT_EQ(1, queue_count(q));
}

TEST_F(QueueTest, DescriptorIsReadableExactlyWhileMessagesWait) {
  EXPECT_FALSE(readable());
  queue_send(q, "a", 1, 0);
  queue_send(q, "b", 1, 0);
  EXPECT_TRUE(readable());
  take();
  EXPECT_TRUE(readable());
  take();
  EXPECT_FALSE(readable());
  queue_send(q, "c", 1, 0);
  // With one message waiting, `queue_drain` returns 1, and afterwards the handle no longer polls
  // readable.
  EXPECT_EQ(1, queue_drain(q));
  EXPECT_FALSE(readable());
}

TEST_F(QueueTest, NamesAreSharedAndUnlinkKeepsOpenHandles) {
  // Opening the same name gives a distinct handle onto the same queue: what `other` sends, `q`
  // receives.
  int other = queue_open("/qtest", O_RDWR | O_NONBLOCK, 0, 0);
  ASSERT_GE(other, 0);
  EXPECT_NE(q, other);
  queue_send(other, "hi", 2, 0);
  EXPECT_EQ("hi", take());
  EXPECT_EQ(-1, queue_open("/qtest", O_CREAT | O_EXCL | O_RDWR, 10, 100));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(0, queue_unlink("/qtest"));
  // After `queue_unlink` the name is gone, but both open handles still reach the old queue.
  EXPECT_EQ(-1, queue_open("/qtest", O_RDWR, 0, 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, queue_send(other, "still", 5, 0)); // the old queue lives on
  EXPECT_EQ("still", take());
  // A new queue of that name is a different, empty queue.
  int fresh = queue_open("/qtest", O_CREAT | O_RDWR | O_NONBLOCK, 10, 100);
  EXPECT_EQ(0, queue_count(fresh));
  queue_close(fresh);
  queue_close(other);
  // A closed handle is refused with `EBADF`.
  EXPECT_EQ(-1, queue_send(other, "x", 1, 0));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(QueueTest, BlockingReceiverGetsEveryMessageFromManyProducers) {
  // Without `O_NONBLOCK`, receives wait for producers instead of failing with `EAGAIN`. The
  // producers' handles also block, so the 10-message limit makes them wait for this reader.
  int rq = queue_open("/qtest", O_RDWR, 0, 0); // blocking handle
  ASSERT_GE(rq, 0);
  constexpr int per_producer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      int wq = queue_open("/qtest", O_RDWR, 0, 0);
      for (int i = 0; i < per_producer; ++i) {
        int v = p * per_producer + i;
        queue_send(wq, &v, sizeof v, (unsigned)(i % 2));
      }
      queue_close(wq);
    });
  // Counts each value; all 1500 must arrive exactly once, even though mixed priorities reorder
  // them.
  std::vector<int> seen(3 * per_producer, 0);
  for (int n = 0; n < 3 * per_producer; ++n) {
    int v = -1;
    ASSERT_EQ((ssize_t)sizeof v, queue_receive(rq, &v, 100, nullptr));
    ASSERT_TRUE(v >= 0 && v < 3 * per_producer);
    seen[(size_t)v]++;
  }
  for (auto& t : producers) t.join();
  for (int c : seen) EXPECT_EQ(1, c);
  queue_close(rq);
}

// Names must start with a slash, a zero message count is refused, unlinking an unknown name fails,
// and closing a handle never opened fails.
TEST(Queue, BadArgumentsAreRefused) {
  EXPECT_EQ(-1, queue_open("no-slash", O_CREAT, 10, 100));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, queue_open("/qbad", O_CREAT, 0, 100));
  EXPECT_EQ(-1, queue_unlink("/never-made"));
  EXPECT_EQ(-1, queue_close(12345));
}

} // namespace
