// The discovery list: instruments heard on the network, shared between the
// transport's receiving threads (which add) and the callers (which copy or
// empty it), always under its lock.
#include "rlk_comm/rlk_broadcast.h"

#include "rlk_comm/rlk_comm.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct discovery_t {
  std::mutex m;
  RLK_message_list_t message_list = {};
};

discovery_t discovery;

// A datagram's own parser state: each datagram is read on its own.
struct datagram_parser_t {
  uint8_t in_data[RLK_BUFFER_SIZE];
  int typ_data = 0;
  int len_data = 0;
  int data_index = 0;
  uint8_t data_xor = 0;
};

// A text field of the wire copied so that it always ends in NUL.
void copy_field(char* dst, size_t width, const char* src, size_t src_width) {
  size_t n = strnlen(src, src_width < width - 1 ? src_width : width - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, width - n);
}

} // namespace

int RLK_add_announcement(const uint8_t* payload, int len) {
  if (!payload || len != (int)sizeof(message_t)) return 0;
  message_t m;
  memcpy(&m, payload, sizeof m);
  RLK_message_t e;
  copy_field(e.serial, sizeof e.serial, m.serial, sizeof m.serial);
  copy_field(e.ipv4, sizeof e.ipv4, m.ipv4, sizeof m.ipv4);
  copy_field(e.ipv6, sizeof e.ipv6, m.ipv6, sizeof m.ipv6);
  std::lock_guard<std::mutex> g(discovery.m);
  RLK_message_list_t& l = discovery.message_list;
  for (int i = 0; i < l.count; ++i)
    if (strcmp(l.list[i].serial, e.serial) == 0) return 0;
  if (l.count >= RLK_MAX_MESSAGES) return 0;
  l.list[l.count++] = e;
  return 1;
}

int RLK_net_broadcast_register(comm_broadcast_proc_t event_broadcast_message, void* user_data) {
  RLK_net_broadcast_reset_list();
  return comm_net_broadcast_register(event_broadcast_message, user_data);
}

int RLK_net_broadcast_deregister() { return comm_net_broadcast_deregister(); }

void RLK_net_broadcast_reset_list() {
  std::lock_guard<std::mutex> g(discovery.m);
  memset(&discovery.message_list, 0, sizeof discovery.message_list);
}

void RLK_broadcast_list(RLK_message_list_t* list) {
  if (!list) return;
  std::lock_guard<std::mutex> g(discovery.m);
  *list = discovery.message_list;
}

int RLK_send_broadcast_net_message(const char* receiver, int port) {
  RLK_frame_t frame;
  int n = RLK_make_command(&frame, R52_CMD_DISCOVERY_REQUEST, nullptr, 0, 3000);
  return comm_net_broadcast_send(reinterpret_cast<const uint8_t*>(&frame), n, receiver, port);
}

int RLK_broadcast_event_proc(const uint8_t* data, int len) {
  if (!data || len <= 0) return 0;
  auto p = std::make_unique<datagram_parser_t>();
  int taken = 0;
  rlk_parse::feed(data, len, p.get(), [&](RLK_frame* f) {
    if (f->hdr.cmd == R52_CMD_DISCOVERY_ANNOUNCE) taken += RLK_add_announcement(f->data, RLK_payload_len(f));
  });
  return taken;
}
