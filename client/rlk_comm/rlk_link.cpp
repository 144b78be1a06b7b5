// Links: the library's life, the registry of link contexts, probing a new
// link, and the receiving side that hands each checked frame to the event
// hooks and then to the command waiting for it.
#include "rlk_comm/rlk_broadcast.h"
#include "rlk_comm/rlk_context.h"

#include <cstring>
#include <map>

namespace {

// Transport arguments of every link: bytes per read, and the silence (ms)
// after which a half-received frame is dropped or an unanswered probe is
// repeated.
constexpr int READ_SIZE = 4096;
constexpr int IDLE_MS = 200;

struct rlk_t {
  std::mutex m; // the registry and the wait callback
  std::map<int, rlk::context_ptr> contexts;
  RLK_wait_callback_t wait_callback = nullptr;
};

rlk_t rlk_state;

int wait_hook(int id, uint16_t cmd, int remaining_time) { return RLK_idle_wait(id, cmd, remaining_time); }

void forget(int id) {
  std::lock_guard<std::mutex> g(rlk_state.m);
  rlk_state.contexts.erase(id);
}

// One checked frame from the link.
void on_frame(int id, rlk::RLK_context_t* c, RLK_frame* f) {
  uint16_t code = f->hdr.cmd;
  int frame_len = RLK_HEADER_SIZE + (int)f->hdr.lendata;
  if (code == R52_CMD_DISCOVERY_ANNOUNCE) {
    RLK_add_announcement(f->data, RLK_payload_len(f));
    return;
  }
  RLK_test_probe_t test_probe;
  {
    std::lock_guard<std::mutex> g(c->hooks_m);
    test_probe = c->test_probe;
  }
  if (!c->connected && test_probe) {
    int device_type = 0;
    if (test_probe(id, f, &device_type, c->probe_num_try)) {
      c->device_type = device_type;
      c->connected = 1;
      RLK_event_connected_t cb;
      void* user;
      {
        std::lock_guard<std::mutex> g(c->hooks_m);
        cb = c->event_connected;
        user = c->user_data;
      }
      if (cb) cb(id, reinterpret_cast<char*>(c), device_type, user);
      comm_signal_connected(id);
    }
  }
  RLK_event handler = nullptr;
  void* user;
  {
    std::lock_guard<std::mutex> g(c->hooks_m);
    user = c->user_data;
    for (int i = 0; i < c->num_async_events && !handler; ++i)
      if (c->async_events[i].event_no == code && c->async_events[i].event) handler = c->async_events[i].event;
    const RLK_async_event_t& all = c->async_events[RLK_MAX_ASYNC_EVENTS - 1];
    if (!handler && all.event_no == RLK_CATCH_ALL_EVENT && all.event) handler = all.event;
  }
  if (handler) handler(id, reinterpret_cast<char*>(c), f, user);
  std::lock_guard<std::mutex> g(c->owed_m);
  // A late reply goes to the hooks only: the command waiting now may have
  // the same code, but this answer belongs to one that gave up.
  if (rlk::settle_owed(c, code)) return;
  if (comm_fill_rsp_buff(id, code, reinterpret_cast<const uint8_t*>(f), frame_len)) c->owed_count = 0;
}

int call_probe(int id, rlk::RLK_context_t* c) {
  RLK_probe_t probe;
  {
    std::lock_guard<std::mutex> g(c->hooks_m);
    probe = c->probe;
  }
  return probe ? probe(id, c->probe_num_try) : 0;
}

int call_link_event(int id, rlk::RLK_context_t* c, RLK_event_link_t rlk::RLK_context_t::*which) {
  RLK_event_link_t cb;
  void* user;
  {
    std::lock_guard<std::mutex> g(c->hooks_m);
    cb = c->*which;
    user = c->user_data;
  }
  return cb ? cb(id, reinterpret_cast<char*>(c), user) : 0;
}

} // namespace

void rlk::owe_reply(RLK_context_t* c, uint16_t code) {
  if (c->owed_count == RLK_OWED_REPLIES) {
    memmove(c->owed, c->owed + 1, sizeof c->owed - sizeof c->owed[0]);
    --c->owed_count;
  }
  c->owed[c->owed_count++] = code;
}

bool rlk::settle_owed(RLK_context_t* c, uint16_t code) {
  for (int i = 0; i < c->owed_count; ++i) {
    if (c->owed[i] != code) continue;
    memmove(c->owed, c->owed + i + 1, sizeof c->owed[0] * (size_t)(c->owed_count - i - 1));
    c->owed_count -= i + 1;
    return true;
  }
  return false;
}

rlk::context_ptr rlk::find_context(int id) {
  std::lock_guard<std::mutex> g(rlk_state.m);
  auto it = rlk_state.contexts.find(id);
  return it == rlk_state.contexts.end() ? nullptr : it->second;
}

int RLK_init(RLK_wait_callback_t wait_callback, RLK_device_list_changed_t event_device_list_changed,
             void* user_data) {
  if (comm_init() != COMM_OK) return -1;
  {
    std::lock_guard<std::mutex> g(rlk_state.m);
    rlk_state.wait_callback = wait_callback;
  }
  comm_set_wait_hook(wait_callback ? wait_hook : nullptr);
  return comm_usb_register(event_device_list_changed, user_data);
}

int RLK_shut() {
  comm_usb_deregister();
  comm_shut();
  std::lock_guard<std::mutex> g(rlk_state.m);
  rlk_state.wait_callback = nullptr;
  comm_set_wait_hook(nullptr);
  return 0;
}

int RLK_idle_wait(int id, uint16_t cmd, int remaining_time) {
  RLK_wait_callback_t cb;
  {
    std::lock_guard<std::mutex> g(rlk_state.m);
    cb = rlk_state.wait_callback;
  }
  return cb ? cb(id, cmd, remaining_time) : 0;
}

int RLK_connect(const char* conn_string, int* id, RLK_event_connected_t event_connected,
                RLK_event_link_t event_connection_error, RLK_event_link_t event_disconnected,
                RLK_probe_t probe, RLK_test_probe_t test_probe, void* user_data) {
  if (!conn_string || !conn_string[0] || !id) return -1;
  auto c = std::make_shared<rlk::RLK_context_t>();
  c->user_data = user_data;
  c->event_connected = event_connected;
  c->event_connection_error = event_connection_error;
  c->event_disconnected = event_disconnected;
  c->probe = probe;
  c->test_probe = test_probe;
  // Registered before the link's thread can look it up by id.
  std::lock_guard<std::mutex> g(rlk_state.m);
  int new_id = -1;
  if (comm_connect(&new_id, conn_string, RLK_event_proc, READ_SIZE, IDLE_MS, c.get()) != COMM_OK)
    return -1;
  rlk_state.contexts[new_id] = c;
  *id = new_id;
  return 0;
}

int RLK_wait_connected(int id, int timeout) { return comm_wait_connected(id, timeout); }

int RLK_disconnect(int id) { return comm_disconnect(id); }

int RLK_get_conn_state_id(int id) { return comm_get_state(id); }

void RLK_set_cmd_num_try(int id, int cmd_num_try) {
  if (rlk::context_ptr c = rlk::find_context(id)) c->cmd_num_try = cmd_num_try;
}

int RLK_hook_async_event(int id, uint16_t event_no, RLK_event event) {
  rlk::context_ptr c = rlk::find_context(id);
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->hooks_m);
  for (int i = 0; i < c->num_async_events; ++i)
    if (c->async_events[i].event_no == event_no && c->async_events[i].event == event) return 0;
  const int last = RLK_MAX_ASYNC_EVENTS - 1;
  bool catch_all_taken = c->async_events[last].event != nullptr;
  if (c->num_async_events > last || (c->num_async_events == last && catch_all_taken)) return -1;
  if (event_no == RLK_CATCH_ALL_EVENT) {
    c->async_events[last] = {event_no, event};
  } else {
    // The ordinary hooks may not grow into the catch-all's slot.
    if (c->num_async_events >= last) return -1;
    c->async_events[c->num_async_events++] = {event_no, event};
  }
  return 0;
}

int RLK_detach(int id) {
  rlk::context_ptr c = rlk::find_context(id);
  if (!c) return 0;
  std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
  std::lock_guard<std::mutex> g(c->hooks_m);
  c->user_data = nullptr;
  c->event_connected = nullptr;
  c->event_connection_error = nullptr;
  c->event_disconnected = nullptr;
  c->test_probe = nullptr;
  c->num_async_events = 0;
  memset(c->async_events, 0, sizeof c->async_events);
  return 0;
}

int RLK_event_proc(int id, int event_type, const uint8_t* data, int len, void* user_data) {
  auto* c = static_cast<rlk::RLK_context_t*>(user_data);
  if (!c) return 0;
  switch (event_type & 0xFF) {
  case COMM_EVENT_OPENED: {
    std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
    return call_probe(id, c) != 0 ? -1 : 0;
  }
  case COMM_EVENT_CONNECTION_ERROR: {
    std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
    call_link_event(id, c, &rlk::RLK_context_t::event_connection_error);
    return 0;
  }
  case COMM_EVENT_CLOSED: {
    {
      std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
      call_link_event(id, c, &rlk::RLK_context_t::event_disconnected);
    }
    // The last event of the link: the context goes with it (or with the
    // last caller still holding it).
    forget(id);
    return 0;
  }
  case COMM_EVENT_DATA: {
    if (!data || len <= 0) return 0;
    std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
    rlk_parse::feed(data, len, c, [&](RLK_frame* f) { on_frame(id, c, f); });
    return 0;
  }
  case COMM_EVENT_READ_TIMEOUT: {
    std::lock_guard<std::recursive_mutex> d(c->dispatch_m);
    if (c->connected) {
      // Silence inside a frame: what was received of it is dropped.
      c->index = 0;
      rlk_parse::reset(c);
      return 0;
    }
    if (c->probe_num_try >= RLK_PROBE_TRIES) {
      comm_signal_connected(id); // wakes the waiter; the link is dropped
      return -1;
    }
    if (call_probe(id, c) != 0) return -1;
    ++c->probe_num_try;
    return 0;
  }
  default: return 0;
  }
}
