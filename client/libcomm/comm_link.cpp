// Links: the table of open links, their receiving threads, writes, and the
// matching of replies to the command waiting on a link.
//
// Threads: one receiving thread per link opens its device, reads, and calls
// the link's event procedure; it alone closes the device, under the write
// lock so that no writer is using the descriptor. Callers write and wait
// from their own threads. A link's record is shared (the table, its thread,
// callers in the middle of a call), so it lives until the last of them lets
// go; ids are never reused, so a stale id finds nothing. Ended threads are
// joined by the next connect and by the last comm_shut.
#include "libcomm/comm.h"
#include "libcomm/comm_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// How long the reasons of ended links are kept for a late comm_wait_connected.
constexpr size_t ENDED_REASONS_KEPT = 64;
// Slice of a command's wait between calls of the wait hook.
constexpr int WAIT_HOOK_SLICE_MS = 10;
constexpr int MAX_READ_SIZE = 65536;

struct link_t {
  int id = 0;
  comm_target_t target;
  comm_event_proc_t proc = nullptr;
  int read_size = 0;
  int idle_ms = 0;
  void* user_data = nullptr;
  std::thread thread;
  std::thread::id rx_id;
  int cancel[2] = {-1, -1}; // a byte in cancel[1] stops the receiving thread

  std::mutex write_m; // one writer at a time; the descriptor closes under it
  int fd = -1;
  bool is_socket = false;

  std::mutex m;
  std::condition_variable cv;
  int state = COMM_STATE_CONNECTING;
  bool ended = false;
  int end_reason = COMM_E_CLOSED;
  bool signalled = false; // comm_signal_connected inside the event procedure

  // The one command waiting for its reply: its thread, codes and buffers.
  bool hooked = false;
  std::thread::id hook_owner;
  uint16_t code[3] = {};
  uint8_t* buf[3] = {};
  int max[3] = {};
  int len[3] = {};

  // The cancel pipe lives as long as the record: a caller that still holds
  // the record may write to it after the link has ended.
  ~link_t() {
    for (int fd : cancel)
      if (fd >= 0) close(fd);
  }
};
using link_ptr = std::shared_ptr<link_t>;

struct comm_t {
  std::mutex m;
  std::condition_variable cv; // a link ended
  int users = 0;
  int next_id = 1;
  std::map<int, link_ptr> links;
  int live = 0;                // receiving threads that have not yet reported their last event
  std::vector<link_ptr> ended; // threads still to join
  std::map<int, int> ended_reasons;
  std::atomic<comm_wait_hook_t> wait_hook{nullptr};
};

comm_t comm;

link_ptr find(int id) {
  std::lock_guard<std::mutex> g(comm.m);
  auto it = comm.links.find(id);
  return it == comm.links.end() ? nullptr : it->second;
}

// Joins the threads of ended links (never the calling thread itself).
void reap() {
  std::vector<link_ptr> done;
  {
    std::lock_guard<std::mutex> g(comm.m);
    auto self = std::this_thread::get_id();
    for (auto it = comm.ended.begin(); it != comm.ended.end();) {
      if ((*it)->rx_id != self) {
        done.push_back(*it);
        it = comm.ended.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : done)
    if (l->thread.joinable()) l->thread.join();
}

int report(const link_ptr& l, int type, const uint8_t* data, int len) {
  return l->proc ? l->proc(l->id, type, data, len, l->user_data) : 0;
}

// After an event procedure returned 0: a device confirmed during it counts now.
void commit_signal(const link_ptr& l) {
  std::lock_guard<std::mutex> g(l->m);
  if (!l->signalled) return;
  l->signalled = false;
  if (l->state == COMM_STATE_OPEN) l->state = COMM_STATE_CONNECTED;
  l->cv.notify_all();
}

void end_link(const link_ptr& l, int reason, bool was_opened) {
  {
    std::lock_guard<std::mutex> g(comm.m);
    comm.links.erase(l->id);
    comm.ended_reasons[l->id] = reason;
    while (comm.ended_reasons.size() > ENDED_REASONS_KEPT) comm.ended_reasons.erase(comm.ended_reasons.begin());
  }
  {
    std::lock_guard<std::mutex> g(l->write_m);
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
  }
  {
    std::lock_guard<std::mutex> g(l->m);
    l->state = COMM_STATE_NONE;
    l->ended = true;
    l->end_reason = reason;
    l->cv.notify_all();
  }
  if (!was_opened) report(l, COMM_EVENT_CONNECTION_ERROR, nullptr, 0);
  report(l, COMM_EVENT_CLOSED, nullptr, 0);
  std::lock_guard<std::mutex> g(comm.m);
  comm.ended.push_back(l);
  --comm.live;
  comm.cv.notify_all();
}

void receive_task(link_ptr l) {
  // The creator holds the table lock until the thread's id is stored.
  { std::lock_guard<std::mutex> g(comm.m); }
  int fd = -1;
  int rc = comm_open_target(l->target, l->cancel[0], &fd);
  if (rc != COMM_OK) {
    end_link(l, rc, false);
    return;
  }
  {
    std::lock_guard<std::mutex> g(l->write_m);
    l->fd = fd;
    int type = 0;
    socklen_t tl = sizeof type;
    l->is_socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0;
  }
  {
    std::lock_guard<std::mutex> g(l->m);
    l->state = COMM_STATE_OPEN;
  }
  int reason = COMM_E_CLOSED;
  bool dropped = report(l, COMM_EVENT_OPENED, nullptr, 0) == -1;
  if (!dropped) commit_signal(l);
  std::vector<uint8_t> buf((size_t)l->read_size);
  while (!dropped) {
    pollfd p[2] = {{fd, POLLIN, 0}, {l->cancel[0], POLLIN, 0}};
    int n = poll(p, 2, l->idle_ms > 0 ? l->idle_ms : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) break; // disconnect asked for
    int result;
    if (n == 0) {
      result = report(l, COMM_EVENT_READ_TIMEOUT, nullptr, 0);
    } else {
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break; // the peer closed the link, or it failed
      result = report(l, COMM_EVENT_DATA, buf.data(), (int)got);
    }
    if (result == -1) {
      dropped = true;
      break;
    }
    commit_signal(l);
  }
  if (dropped) {
    std::lock_guard<std::mutex> g(l->m);
    // Dropped before the device was confirmed: nothing answered on the link.
    reason = l->state == COMM_STATE_CONNECTED ? COMM_E_CLOSED : COMM_E_NO_DEVICE;
  }
  end_link(l, reason, true);
}

} // namespace

int comm_init() {
  std::lock_guard<std::mutex> g(comm.m);
  ++comm.users;
  return COMM_OK;
}

int comm_shut() {
  std::vector<link_ptr> open;
  {
    std::lock_guard<std::mutex> g(comm.m);
    if (comm.users == 0) return COMM_E_NOT_INIT;
    if (--comm.users > 0) return COMM_OK;
    for (auto& [id, l] : comm.links) open.push_back(l);
  }
  for (auto& l : open) comm_disconnect(l->id);
  {
    std::unique_lock<std::mutex> g(comm.m);
    // Until every link has reported its last event: no callback runs after.
    comm.cv.wait(g, [] { return comm.live == 0; });
  }
  reap();
  comm_net_broadcast_deregister();
  return COMM_OK;
}

void comm_set_wait_hook(comm_wait_hook_t hook) { comm.wait_hook = hook; }

int comm_connect(int* id, const char* conn_string, comm_event_proc_t proc, int read_size, int idle_ms,
                 void* user_data) {
  if (!id) return COMM_E_ARG;
  reap();
  auto l = std::make_shared<link_t>();
  int rc = comm_parse_conn_string(conn_string, &l->target);
  if (rc != COMM_OK) return rc;
  l->proc = proc;
  l->read_size = std::clamp(read_size, 1, MAX_READ_SIZE);
  l->idle_ms = idle_ms;
  l->user_data = user_data;
  if (pipe2(l->cancel, O_CLOEXEC | O_NONBLOCK) != 0) {
    l->cancel[0] = l->cancel[1] = -1;
    return COMM_E_OPEN;
  }
  {
    std::lock_guard<std::mutex> g(comm.m);
    if (comm.users == 0) return COMM_E_NOT_INIT;
    l->id = comm.next_id++;
    comm.links[l->id] = l;
    ++comm.live;
    *id = l->id;
    // The thread starts under the table lock, so no one joins it before
    // its handle is stored.
    l->thread = std::thread(receive_task, l);
    l->rx_id = l->thread.get_id();
  }
  return COMM_OK;
}

int comm_disconnect(int id) {
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  char b = 1;
  if (write(l->cancel[1], &b, 1) < 0 && errno != EAGAIN) return COMM_E_CLOSED;
  return COMM_OK;
}

int comm_get_state(int id) {
  link_ptr l = find(id);
  if (!l) return COMM_STATE_NONE;
  std::lock_guard<std::mutex> g(l->m);
  return l->state;
}

int comm_signal_connected(int id) {
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  std::lock_guard<std::mutex> g(l->m);
  if (std::this_thread::get_id() == l->rx_id) {
    l->signalled = true;
  } else if (l->state == COMM_STATE_OPEN) {
    l->state = COMM_STATE_CONNECTED;
    l->cv.notify_all();
  }
  return COMM_OK;
}

int comm_wait_connected(int id, int timeout_ms) {
  link_ptr l = find(id);
  if (!l) {
    std::lock_guard<std::mutex> g(comm.m);
    auto it = comm.ended_reasons.find(id);
    return it == comm.ended_reasons.end() ? COMM_E_NO_LINK : it->second;
  }
  std::unique_lock<std::mutex> g(l->m);
  bool done = l->cv.wait_for(g, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                             [&] { return l->ended || l->state == COMM_STATE_CONNECTED; });
  if (!done) return COMM_E_TIMEOUT;
  return l->state == COMM_STATE_CONNECTED ? COMM_OK : l->end_reason;
}

int comm_write(int id, const uint8_t* data, int len, int* written, int timeout_ms) {
  if (written) *written = 0;
  if (!data || len < 0) return COMM_E_ARG;
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  std::lock_guard<std::mutex> g(l->write_m);
  if (l->fd < 0) return COMM_E_CLOSED;
  auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  int off = 0;
  while (off < len) {
    ssize_t n = l->is_socket ? send(l->fd, data + off, (size_t)(len - off), MSG_NOSIGNAL)
                             : write(l->fd, data + off, (size_t)(len - off));
    if (n > 0) {
      off += (int)n;
      if (written) *written = off;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return COMM_E_WRITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return COMM_E_WRITE;
    pollfd p = {l->fd, POLLOUT, 0};
    poll(&p, 1, (int)left.count());
  }
  return COMM_OK;
}

int comm_hook_response_wait(int id, int wait_ms, uint16_t ok_code, uint8_t* ok_buf, int ok_max,
                            uint16_t err_code, uint8_t* err_buf, int err_max, uint16_t ack_code,
                            uint8_t* ack_buf, int ack_max) {
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(l->m);
  if (self == l->rx_id || (l->hooked && l->hook_owner == self)) return COMM_E_REENTERED;
  if (!l->cv.wait_for(g, std::chrono::milliseconds(std::max(wait_ms, 0)),
                      [&] { return !l->hooked || l->ended; }))
    return COMM_E_TIMEOUT;
  if (l->ended) return COMM_E_CLOSED;
  l->hooked = true;
  l->hook_owner = self;
  uint16_t codes[3] = {ok_code, err_code, ack_code};
  uint8_t* bufs[3] = {ok_buf, err_buf, ack_buf};
  int maxes[3] = {ok_max, err_max, ack_max};
  for (int i = 0; i < 3; ++i) {
    l->code[i] = codes[i];
    l->buf[i] = bufs[i];
    l->max[i] = bufs[i] ? std::max(maxes[i], 0) : 0;
    l->len[i] = 0;
  }
  return COMM_OK;
}

int comm_hook_response(int id, uint16_t ok_code, uint8_t* ok_buf, int ok_max, uint16_t err_code,
                       uint8_t* err_buf, int err_max, uint16_t ack_code, uint8_t* ack_buf,
                       int ack_max) {
  return comm_hook_response_wait(id, COMM_HOOK_WAIT_MS, ok_code, ok_buf, ok_max, err_code, err_buf, err_max,
                                 ack_code, ack_buf, ack_max);
}

int comm_unhook_response(int id) {
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  std::lock_guard<std::mutex> g(l->m);
  l->hooked = false;
  l->hook_owner = std::thread::id();
  for (int i = 0; i < 3; ++i) l->buf[i] = nullptr;
  l->cv.notify_all();
  return COMM_OK;
}

int comm_fill_rsp_buff(int id, uint16_t code, const uint8_t* frame, int len) {
  link_ptr l = find(id);
  if (!l || !frame || len <= 0) return 0;
  std::lock_guard<std::mutex> g(l->m);
  if (!l->hooked) return 0;
  for (int i = 0; i < 3; ++i) {
    if (l->code[i] != code || !l->buf[i] || l->len[i] > 0) continue;
    int n = std::min(len, l->max[i]);
    memcpy(l->buf[i], frame, (size_t)n);
    l->len[i] = n;
    l->cv.notify_all();
    return 1;
  }
  return 0;
}

int comm_wait_response(int id, int* ok_len, int* err_len, int* ack_len, int timeout_ms) {
  int* out[3] = {ok_len, err_len, ack_len};
  for (int* p : out)
    if (p) *p = 0;
  link_ptr l = find(id);
  if (!l) return COMM_E_NO_LINK;
  auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::unique_lock<std::mutex> g(l->m);
  auto arrived = [&] { return l->len[0] > 0 || l->len[1] > 0 || l->len[2] > 0; };
  uint16_t cmd = (uint16_t)(l->code[0] - 1000);
  for (;;) {
    if (arrived() || l->ended) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) break;
    comm_wait_hook_t hook = comm.wait_hook.load();
    if (hook) {
      g.unlock();
      hook(id, cmd, (int)left.count());
      g.lock();
      l->cv.wait_for(g, std::min(left, std::chrono::milliseconds(WAIT_HOOK_SLICE_MS)));
    } else {
      l->cv.wait_until(g, deadline);
    }
  }
  bool got = arrived();
  for (int i = 0; i < 3; ++i) {
    if (out[i]) *out[i] = l->len[i];
    l->len[i] = 0;
  }
  return !got && l->ended ? COMM_E_CLOSED : COMM_OK;
}

void comm_data_cntr_init(comm_data_cntr_t* cntr) {
  if (cntr) cntr->last_id = 0;
}

int comm_get_data(comm_data_cntr_t* cntr, int* id, void** user_data) {
  if (!cntr) return 0;
  std::lock_guard<std::mutex> g(comm.m);
  auto it = comm.links.upper_bound(cntr->last_id);
  if (it == comm.links.end()) return 0;
  cntr->last_id = it->first;
  if (id) *id = it->first;
  if (user_data) *user_data = it->second->user_data;
  return 1;
}
