// Hooks run when a link client leaves.
#include "comm/client_leave.h"

#include <atomic>

namespace {

struct client_leave_t {
  std::atomic<client_leave_hook_t> hook[CLIENT_LEAVE_HOOKS];
  void* arg[CLIENT_LEAVE_HOOKS];
};

client_leave_t leave;

} // namespace

int client_leave_hook_add(client_leave_hook_t hook, void* arg) {
  for (int i = 0; i < CLIENT_LEAVE_HOOKS; ++i) {
    if (leave.hook[i].load()) continue;
    // arg is written before the hook is published. client_left loads the hook first, so once it
    // sees a non-null hook it also sees the matching arg.
    leave.arg[i] = arg;
    leave.hook[i].store(hook);
    return 0;
  }
  return -1;
}

void client_leave_hook_remove(client_leave_hook_t hook) {
  for (auto& h : leave.hook)
    if (h.load() == hook) h.store(nullptr);
}

void client_left(void* ctx) {
  for (int i = 0; i < CLIENT_LEAVE_HOOKS; ++i)
    if (client_leave_hook_t h = leave.hook[i].load()) h(ctx, leave.arg[i]);
}
