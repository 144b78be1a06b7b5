// The per-link context of the client link layer (private to rlk_comm).
//
// The transport is given a plain pointer to the context as the link's user
// data; the layer's registry holds it shared, so a command or a hook
// installed from another thread keeps it alive while the link closes.
#pragma once

#include "rlk_comm/rlk_comm.h"

#include <atomic>
#include <memory>
#include <mutex>

// The daemon's per-client context has the same name; this one is the
// client's own.
namespace rlk {

struct RLK_context_t {
  char conn_string[COMM_CONN_STRING_SIZE]; // not filled by this layer
  std::atomic<int> connected{0};
  void* user_data = nullptr;
  // The frame parser's state: the frame under reception, header first.
  uint8_t in_data[RLK_BUFFER_SIZE];
  int index = 0;
  int typ_data = 0;
  int len_data = 0;
  int data_index = 0;
  uint8_t data_xor = 0;
  int probe_num_try = 0;
  std::atomic<int> cmd_num_try{1};
  int device_type = 0;
  RLK_probe_t probe = nullptr;
  RLK_test_probe_t test_probe = nullptr;
  RLK_event_connected_t event_connected = nullptr;
  RLK_event_link_t event_connection_error = nullptr;
  RLK_event_link_t event_disconnected = nullptr;
  int num_async_events = 0;
  RLK_async_event_t async_events[RLK_MAX_ASYNC_EVENTS] = {};

  // Replies still owed to commands that stopped waiting (time-out), oldest
  // first. Frames carry no sequence number, but the device answers one
  // link's commands in order: a reply whose code is owed is the late one,
  // never the answer to the command waiting now; and a reply taken by the
  // waiting command means every earlier owed reply is lost for good.
  std::mutex owed_m; // also held while a reply is handed to the waiting command
  uint16_t owed[RLK_OWED_REPLIES] = {};
  int owed_count = 0;

  // Held while a callback or hook of this link runs on the receiving thread
  // (RLK_detach waits on it); recursive so that a callback may detach.
  std::recursive_mutex dispatch_m;
  // The hook table and the callbacks above.
  std::mutex hooks_m;
};

using context_ptr = std::shared_ptr<RLK_context_t>;

// With owed_m held: remembers that a reply with this code is owed (the
// oldest is forgotten when the list is full).
void owe_reply(RLK_context_t* c, uint16_t code);
// With owed_m held: true when a reply with this code was owed (it and every
// older one are then settled).
bool settle_owed(RLK_context_t* c, uint16_t code);

// The context of link id, or null.
context_ptr find_context(int id);

} // namespace rlk
