// Named, bounded message queues between the daemon's threads.
//
// Each queue owns a ring of max_msgs slots of msg_size bytes, allocated once,
// so sending copies into memory that already exists. An eventfd in semaphore
// mode counts the waiting messages: it is readable exactly while the queue is
// not empty, and every handle is a dup() of it. The registry lock guards the
// name and handle tables; each queue has its own lock for its slots.
#include "etc/queue.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// There is one slot per possible message. used marks it occupied, and len is the byte count of its
// copy in data.
struct slot_t {
  size_t len;
  unsigned prio;
  uint64_t seq; // FIFO order within a priority
  bool used;
};

// count equals both the number of used slots and the eventfd's counter. Slot i's bytes start at
// data[i * msg_size].
struct queue_obj_t {
  std::mutex lock;
  std::condition_variable changed; // for blocking handles
  int event_fd = -1;
  int max_msgs = 0;
  int msg_size = 0;
  int count = 0;
  uint64_t next_seq = 0;
  std::vector<slot_t> slots;
  std::vector<char> data;
  ~queue_obj_t() {
    if (event_fd >= 0) close(event_fd);
  }
};

// Blocking belongs to the handle and is taken from O_NONBLOCK at open, so two handles of one queue
// may differ.
struct handle_t {
  std::shared_ptr<queue_obj_t> queue;
  bool non_blocking;
};

struct registry_t {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<queue_obj_t>> names;
  std::map<int, handle_t> handles;
};

// The function-local static is built on first use, so there is no ordering issue with other static
// objects.
registry_t& registry() {
  static registry_t r;
  return r;
}

// It copies the handle, shared_ptr included, so the queue stays alive for the caller even if the
// handle is closed or the name unlinked meanwhile.
bool find_handle(int q, handle_t* out) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.handles.find(q);
  if (it == r.handles.end()) {
    errno = EBADF;
    return false;
  }
  *out = it->second;
  return true;
}

std::shared_ptr<queue_obj_t> create_queue(int max_msgs, int msg_size) {
  auto q = std::make_shared<queue_obj_t>();
  // In semaphore mode each read takes one from the counter, so one read per received message keeps
  // it in step with count. Non-blocking means a read at zero cannot hang while the queue lock is
  // held.
  q->event_fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (q->event_fd < 0) return nullptr;
  q->max_msgs = max_msgs;
  q->msg_size = msg_size;
  q->slots.assign((size_t)max_msgs, slot_t{0, 0, 0, false});
  q->data.resize((size_t)max_msgs * (size_t)msg_size);
  return q;
}

// The waiting message to take next: highest priority, oldest first.
int next_slot(const queue_obj_t& q) {
  // This is a linear scan over every slot. For example, used slots (prio 1, seq 5), (prio 2, seq
  // 7) and (prio 2, seq 6) yield the last one. It returns -1 only when no slot is used, which
  // callers rule out by checking count first.
  int best = -1;
  for (int i = 0; i < q.max_msgs; ++i) {
    const slot_t& s = q.slots[(size_t)i];
    if (!s.used) continue;
    const slot_t* b = best < 0 ? nullptr : &q.slots[(size_t)best];
    if (!b || s.prio > b->prio || (s.prio == b->prio && s.seq < b->seq)) best = i;
  }
  return best;
}

} // namespace

int queue_open(const char* name, int oflag, int max_msgs, int msg_size) {
  if (!name || name[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  registry_t& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.names.find(name);
  std::shared_ptr<queue_obj_t> q;
  if (it != r.names.end()) {
    if ((oflag & O_CREAT) && (oflag & O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    // For an existing name, max_msgs and msg_size are ignored, and O_EXCL without O_CREAT still
    // opens the queue.
    q = it->second;
  } else {
    if (!(oflag & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    if (max_msgs <= 0 || msg_size <= 0) {
      errno = EINVAL;
      return -1;
    }
    q = create_queue(max_msgs, msg_size);
    if (!q) return -1;
    r.names[name] = q;
  }
  // The handle is a fresh duplicate of the queue's eventfd, so select on it sees the shared
  // counter. The descriptor number also serves as the key of the handles table.
  int fd = fcntl(q->event_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  r.handles[fd] = handle_t{q, (oflag & O_NONBLOCK) != 0};
  return fd;
}

int queue_unlink(const char* name) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Only the name goes. The queue lives on through the shared_ptr in every open handle and is
  // freed with the last one.
  if (!name || r.names.erase(name) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int queue_close(int q) {
  std::shared_ptr<queue_obj_t> keep; // freed after the registry lock
  registry_t& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.handles.find(q);
  if (it == r.handles.end()) {
    errno = EBADF;
    return -1;
  }
  keep = it->second.queue;
  r.handles.erase(it);
  close(q);
  return 0;
}

int queue_send(int q, const void* msg, size_t len, unsigned prio) {
  handle_t h;
  if (!find_handle(q, &h)) return -1;
  queue_obj_t& o = *h.queue;
  // The length is checked before locking because msg_size never changes after creation. A
  // zero-length message is accepted.
  if (len > (size_t)o.msg_size) {
    errno = EMSGSIZE;
    return -1;
  }
  std::unique_lock<std::mutex> guard(o.lock);
  // This is a loop rather than an if because, after a wake, another sender may already have taken
  // the freed slot.
  while (o.count >= o.max_msgs) {
    if (h.non_blocking) {
      errno = EAGAIN;
      return -1;
    }
    o.changed.wait(guard);
  }
  int i = 0;
  while (o.slots[(size_t)i].used) ++i;
  memcpy(&o.data[(size_t)i * (size_t)o.msg_size], msg, len);
  o.slots[(size_t)i] = slot_t{len, prio, o.next_seq++, true};
  ++o.count;
  uint64_t one = 1;
  // This raises the eventfd counter by one, which makes every handle of the queue readable.
  ssize_t w = write(o.event_fd, &one, sizeof one);
  (void)w;
  o.changed.notify_all();
  return 0;
}

ssize_t queue_receive(int q, void* buf, size_t buf_len, unsigned* prio) {
  handle_t h;
  if (!find_handle(q, &h)) return -1;
  queue_obj_t& o = *h.queue;
  // As with POSIX queues, the buffer must hold the largest possible message, not just the one
  // waiting.
  if (buf_len < (size_t)o.msg_size) {
    errno = EMSGSIZE;
    return -1;
  }
  std::unique_lock<std::mutex> guard(o.lock);
  while (o.count == 0) {
    if (h.non_blocking) {
      errno = EAGAIN;
      return -1;
    }
    o.changed.wait(guard);
  }
  int i = next_slot(o);
  slot_t& s = o.slots[(size_t)i];
  memcpy(buf, &o.data[(size_t)i * (size_t)o.msg_size], s.len);
  if (prio) *prio = s.prio;
  s.used = false;
  --o.count;
  uint64_t one;
  // This takes one from the semaphore counter, which reaches zero together with count.
  ssize_t r = read(o.event_fd, &one, sizeof one);
  (void)r;
  o.changed.notify_all();
  return (ssize_t)s.len;
}

int queue_drain(int q) {
  handle_t h;
  if (!find_handle(q, &h)) return -1;
  queue_obj_t& o = *h.queue;
  std::lock_guard<std::mutex> guard(o.lock);
  int n = o.count;
  for (slot_t& s : o.slots) s.used = false;
  uint64_t v;
  // Each read in semaphore mode lowers the counter by one, so n reads bring it to zero.
  for (int i = 0; i < n; ++i) {
    ssize_t r = read(o.event_fd, &v, sizeof v);
    (void)r;
  }
  o.count = 0;
  o.changed.notify_all();
  return n;
}

int queue_count(int q) {
  handle_t h;
  if (!find_handle(q, &h)) return -1;
  std::lock_guard<std::mutex> guard(h.queue->lock);
  return h.queue->count;
}

int queue_msg_size(int q) {
  handle_t h;
  if (!find_handle(q, &h)) return -1;
  // No queue lock is needed because msg_size is fixed at creation.
  return h.queue->msg_size;
}
