// The link to the instrument: connecting with clear errors, and the events
// the commands wait for, handed over from the link's receiving thread.
#include "ctl.h"

#include "rlk_comm/r52_client.h"

#include <chrono>
#include <cstdio>

// Detach and disconnect run only when a connection id is held, and RLK_shut runs only after
// RLK_init succeeded. This makes the destructor usable after any failure in open.
CtlLink::~CtlLink() {
  if (id_ >= 0) {
    RLK_detach(id_);
    RLK_disconnect(id_);
  }
  if (inited_) RLK_shut();
}

// where_ is set first, so every error message names host:port. The object itself is passed as the
// user pointer for both callbacks, and id_ is reset to -1 when connecting fails, so the destructor
// does not disconnect.
int CtlLink::open(const ctl_options_t& o) {
  where_ = o.host + ":" + std::to_string(o.port);
  if (RLK_init(nullptr, nullptr, nullptr) != 0) return ctl_fail(EXIT_UNREACHABLE, "the link layer cannot start");
  inited_ = true;
  RLK_conn_string_t cs;
  if (RLK_make_net_conn_string(cs, o.host.c_str(), o.port) != 0 ||
      RLK_connect(cs, &id_, nullptr, nullptr, on_disconnected, RLK_device_probe, RLK_device_test_probe, this) != 0) {
    id_ = -1;
    return ctl_fail(EXIT_USAGE, "invalid host or port: " + where_);
  }
  int rc = RLK_wait_connected(id_, o.timeout_ms);
  if (rc == 0) return EXIT_OK;
  // A time-out and "no device" both give EXIT_TIMEOUT. Every other error gives EXIT_UNREACHABLE
  // with the link's own error text.
  switch (rc) {
  case COMM_E_TIMEOUT: return ctl_fail(EXIT_TIMEOUT, "no answer from " + where_ + " (time-out)");
  case COMM_E_NO_DEVICE: return ctl_fail(EXIT_TIMEOUT, "no instrument answered at " + where_);
  default: return ctl_fail(EXIT_UNREACHABLE, "cannot reach " + where_ + ": " + comm_strerror(rc));
  }
}

int CtlLink::check(int result, const char* what) const {
  switch (result) {
  case RLK_OK: return EXIT_OK;
  case RLK_ERROR_REPLY: return ctl_fail(EXIT_REFUSED, std::string(what) + ": refused by the instrument");
  case RLK_NO_REPLY: return ctl_fail(EXIT_TIMEOUT, std::string(what) + ": no answer from " + where_ + " (time-out)");
  default: return ctl_fail(EXIT_LINK_LOST, std::string(what) + ": " + comm_strerror(result));
  }
}

void CtlLink::collect(std::initializer_list<uint16_t> codes) {
  for (uint16_t c : codes) RLK_hook_async_event(id_, c, on_event);
}

bool CtlLink::next_event(ctl_event_t* e, int timeout_ms, const volatile int* stop) {
  // The deadline is fixed once, so waking early does not extend the total wait. Lost, stop and
  // deadline are tested only while the queue is empty, so queued events are still delivered after
  // the link drops.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> g(m_);
  while (events_.empty()) {
    if (lost_ || (stop && *stop) || std::chrono::steady_clock::now() >= end) return false;
    // Short slices, so an interruption is seen soon.
    cv_.wait_for(g, std::chrono::milliseconds(100));
  }
  *e = std::move(events_.front());
  events_.pop_front();
  return true;
}

// Runs on the link's receiving thread. The payload is copied out of the frame before taking the
// lock, and the event is then queued and every waiter in next_event is woken.
int CtlLink::on_event(int, char*, RLK_frame* f, void* user) {
  auto* self = static_cast<CtlLink*>(user);
  ctl_event_t e;
  e.code = f->hdr.cmd;
  e.payload.assign(f->data, f->data + RLK_payload_len(f));
  std::lock_guard<std::mutex> g(self->m_);
  self->events_.push_back(std::move(e));
  self->cv_.notify_all();
  return 0;
}

// Marks the link lost under the lock and wakes next_event, so a waiting command returns false at
// once instead of at its time-out.
int CtlLink::on_disconnected(int, char*, void* user) {
  auto* self = static_cast<CtlLink*>(user);
  std::lock_guard<std::mutex> g(self->m_);
  self->lost_ = true;
  self->cv_.notify_all();
  return 0;
}
