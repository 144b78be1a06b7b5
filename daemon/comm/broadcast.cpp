// The broadcast registry.
//
// Producers on any thread call broadcast_write; transports register and
// remove their writers from their own threads (the serial port whenever the
// cable comes and goes). A shared lock keeps a writer from being removed
// while a producer is inside it; producers never wait for one another.
#include "comm/broadcast.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

struct registry_t {
  std::shared_mutex lock;
  comm_broadcast_filter_t filter;
  comm_write_broadcast_t list[BROADCAST_SLOTS];
  int args[BROADCAST_SLOTS];
};

registry_t registry;

} // namespace

void broadcast_init(comm_broadcast_filter_t filter) {
  std::unique_lock<std::shared_mutex> g(registry.lock);
  registry.filter = filter;
  for (int i = 0; i < BROADCAST_SLOTS; ++i) {
    registry.list[i] = nullptr;
    registry.args[i] = 0;
  }
}

void broadcast_add(comm_write_broadcast_t writer, int arg) {
  std::unique_lock<std::shared_mutex> g(registry.lock);
  for (int i = BROADCAST_SLOTS - 1; i >= 0; --i) {
    if (registry.list[i]) continue;
    registry.list[i] = writer;
    registry.args[i] = arg;
    return;
  }
}

void broadcast_remove(comm_write_broadcast_t writer) {
  std::unique_lock<std::shared_mutex> g(registry.lock);
  for (int i = 0; i < BROADCAST_SLOTS; ++i)
    if (registry.list[i] == writer) registry.list[i] = nullptr;
}

int broadcast_write(const uint8_t* frame, int len, int) {
  std::shared_lock<std::shared_mutex> g(registry.lock);
  for (int i = 0; i < BROADCAST_SLOTS; ++i)
    if (registry.list[i]) registry.list[i](frame, len, registry.filter, registry.args[i]);
  return 0;
}

int R52_Broadcast_Filter(void* context, const uint8_t* frame, int len) {
  if (len <= RLK_HEADER_SIZE || !context) return 0;
  const RLK_context_t* c = static_cast<const RLK_context_t*>(context);
  if (__atomic_load_n(&c->event_filter, __ATOMIC_RELAXED) == 0) return 0;
  uint16_t cmd;
  memcpy(&cmd, frame + 4, 2);
  return cmd != 0;
}
