// The connected Wi-Fi service, from the network manager or its stand-in.
#include "hw/netmgr.h"

#include "log/log.h"
#include "etc/params.h"

#include <cstdio>
#include <cstring>

netmgr_t netmgr;

namespace {

// Reports the configured addresses as a connected service and always returns 1.
int stub_wifi(char* ipv4, int ipv4_size, char* ipv6, int ipv6_size, void* arg) {
  const netmgr_t* n = static_cast<const netmgr_t*>(arg);
  snprintf(ipv4, (size_t)ipv4_size, "%s", n->stub_ipv4);
  snprintf(ipv6, (size_t)ipv6_size, "%s", n->stub_ipv6);
  return 1;
}

} // namespace

int netmgr_init(netmgr_t* n) {
  n->wifi = nullptr;
  n->arg = nullptr;
  snprintf(n->stub_ipv4, sizeof n->stub_ipv4, "%s", params.hal.sim_wifi_ipv4);
  snprintf(n->stub_ipv6, sizeof n->stub_ipv6, "%s", params.hal.sim_wifi_ipv6);
  if (n->stub_ipv4[0] || n->stub_ipv6[0]) {
    log_write("MAIN", "Wi-Fi stand-in: connected with %s %s\n", n->stub_ipv4, n->stub_ipv6);
    netmgr_set_source(n, stub_wifi, n);
  }
  return 0;
}

void netmgr_shut(netmgr_t* n) { netmgr_set_source(n, nullptr, nullptr); }

void netmgr_set_source(netmgr_t* n, netmgr_wifi_t wifi, void* arg) {
  // arg is stored before the callback, so a caller that loads the new callback also finds its
  // argument.
  n->arg = arg;
  n->wifi = wifi;
}

int netmgr_connected_wifi(netmgr_t* n, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size) {
  // The outputs are emptied first, so callers see empty strings on -1, or when the source writes
  // nothing.
  if (ipv4_size > 0) ipv4[0] = 0;
  if (ipv6_size > 0) ipv6[0] = 0;
  // The callback is loaded once, so the null check and the call use the same function.
  netmgr_wifi_t wifi = n->wifi;
  if (!wifi) return -1;
  return wifi(ipv4, ipv4_size, ipv6, ipv6_size, n->arg);
}

int netmgr_has_source(netmgr_t* n) { return n->wifi.load() != nullptr; }
