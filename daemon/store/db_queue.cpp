// The writer's queue: records waiting to be stored, in the order they came.
//
// Producers on any thread push a copy of their message and return; the
// writer takes a run of messages at once. The lock is held only to link or
// unlink messages, never across a disk operation or an allocation, so a
// producer waits for nothing but another producer's few pointer moves. An
// eventfd counts pushes: it is readable while something may wait, and the
// writer clears it before it takes, so a push is never missed.
#include "store/db_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct db_queue_t {
  pthread_mutex_t m;
  int fd;
  db_msg_t* head;
  db_msg_t* tail;
  int count;
  size_t bytes;
  int max_msgs;
  size_t max_bytes;
};

namespace {

size_t footprint(int len) { return sizeof(db_msg_t) + (size_t)len; }

} // namespace

db_queue_t* db_queue_create(int max_msgs, size_t max_bytes) {
  db_queue_t* q = new db_queue_t{};
  q->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q->fd < 0) {
    delete q;
    return nullptr;
  }
  pthread_mutex_init(&q->m, nullptr);
  q->max_msgs = max_msgs;
  q->max_bytes = max_bytes;
  return q;
}

void db_queue_destroy(db_queue_t* q) {
  if (!q) return;
  db_msg_t* m = q->head;
  while (m) {
    db_msg_t* next = m->next;
    if (m->confirm) db_confirm_answer(m->confirm, -2);
    db_msg_free(m);
    m = next;
  }
  close(q->fd);
  pthread_mutex_destroy(&q->m);
  delete q;
}

int db_queue_fd(db_queue_t* q) { return q->fd; }

int db_queue_push(db_queue_t* q, const void* msg, int len, db_confirm_t* confirm) {
  // Allocated and filled before the lock: other producers never wait on it.
  db_msg_t* m = (db_msg_t*)malloc(footprint(len));
  if (!m) {
    errno = ENOMEM;
    return -1;
  }
  m->next = nullptr;
  m->confirm = confirm;
  m->len = len;
  m->pad = 0;
  memcpy(m->data(), msg, (size_t)len);
  pthread_mutex_lock(&q->m);
  if (q->count >= q->max_msgs || q->bytes + footprint(len) > q->max_bytes) {
    pthread_mutex_unlock(&q->m);
    free(m);
    errno = EAGAIN;
    return -1;
  }
  if (q->tail)
    q->tail->next = m;
  else
    q->head = m;
  q->tail = m;
  ++q->count;
  q->bytes += footprint(len);
  pthread_mutex_unlock(&q->m);
  uint64_t one = 1;
  ssize_t w = write(q->fd, &one, sizeof one);
  (void)w; // only fails when the counter is near overflow: already readable
  return 0;
}

db_msg_t* db_queue_take(db_queue_t* q, int max) {
  uint64_t pending;
  ssize_t r = read(q->fd, &pending, sizeof pending); // cleared first: a later push sets it again
  (void)r;
  pthread_mutex_lock(&q->m);
  db_msg_t* first = q->head;
  db_msg_t* last = nullptr;
  int n = 0;
  for (db_msg_t* m = q->head; m && n < max; m = m->next) {
    last = m;
    ++n;
    q->bytes -= footprint(m->len);
  }
  if (last) {
    q->head = last->next;
    if (!q->head) q->tail = nullptr;
    last->next = nullptr;
    q->count -= n;
  }
  pthread_mutex_unlock(&q->m);
  return last ? first : nullptr;
}

int db_queue_count(db_queue_t* q) {
  pthread_mutex_lock(&q->m);
  int n = q->count;
  pthread_mutex_unlock(&q->m);
  return n;
}

void db_msg_free(db_msg_t* m) { free(m); }
