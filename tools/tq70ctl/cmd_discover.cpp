// discover: instruments on the local network, by the UDP discovery request.
#include "ctl.h"

#include "rlk_comm/rlk_broadcast.h"
#include "rlk_comm/rlk_comm.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void to_list(const uint8_t* data, int len, void*) { RLK_broadcast_event_proc(data, len); }

} // namespace

int cmd_discover(const ctl_options_t& o) {
  if (RLK_init(nullptr, nullptr, nullptr) != 0) return ctl_fail(EXIT_UNREACHABLE, "the link layer cannot start");
  struct shut_t {
    ~shut_t() { RLK_shut(); }
  } shut;
  if (comm_net_broadcast_bind(o.udp_listen.c_str(), o.udp_port) != 0)
    return ctl_fail(EXIT_USAGE, "invalid listen address or port");
  if (int rc = RLK_net_broadcast_register(to_list, nullptr))
    return ctl_fail(EXIT_UNREACHABLE, "cannot listen on UDP " + o.udp_listen + ":" + std::to_string(o.udp_port) +
                                          ": " + comm_strerror(rc));
  if (int rc = RLK_send_broadcast_net_message(o.udp_to.c_str(), o.udp_port))
    return ctl_fail(EXIT_UNREACHABLE, "cannot send to " + o.udp_to + ": " + comm_strerror(rc));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.wait_ms);
  while (std::chrono::steady_clock::now() < end && !ctl_interrupted)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RLK_net_broadcast_deregister();
  RLK_message_list_t l;
  RLK_broadcast_list(&l);
  for (int i = 0; i < l.count; ++i)
    printf("%-10s %-15s %s\n", l.list[i].serial, l.list[i].ipv4[0] ? l.list[i].ipv4 : "-",
           l.list[i].ipv6[0] ? l.list[i].ipv6 : "-");
  if (l.count > 0) return EXIT_OK;
  // The daemon on this machine answers to the asking address on the port
  // it listens on itself: from the wildcard address the answer reaches the
  // daemon, not us.
  if (o.udp_to.rfind("127.", 0) == 0 && o.udp_listen == "0.0.0.0")
    return ctl_fail(EXIT_TIMEOUT, "no instrument answered (for a daemon on this machine, listen on a loopback "
                                  "address of your own: --listen 127.0.0.2)");
  return ctl_fail(EXIT_TIMEOUT, "no instrument answered");
}
