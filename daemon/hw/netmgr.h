// The network manager as the rest of the daemon sees it: which Wi-Fi
// service is connected, and with which addresses. The network manager
// client registers its answer here when it runs; on a PC without one, the
// stand-in named by the hal file (sim_wifi_ipv4, sim_wifi_ipv6) answers, as
// the data simulator stands in for the front end.
#pragma once

#include <atomic>

// Writes the connected Wi-Fi service's addresses (texts, possibly empty):
// 1 when one is connected, 0 when none is, -1 when the manager cannot be
// asked.
typedef int (*netmgr_wifi_t)(char* ipv4, int ipv4_size, char* ipv6, int ipv6_size, void* arg);

struct netmgr_t {
  std::atomic<netmgr_wifi_t> wifi;
  std::atomic<void*> arg;
  char stub_ipv4[128]; // the stand-in's addresses
  char stub_ipv6[128];
};

extern netmgr_t netmgr;

// Installs the stand-in when the hal file names its addresses; else no
// manager is known until one registers. 0.
int netmgr_init(netmgr_t* n);
void netmgr_shut(netmgr_t* n);
// The network manager client's registration (null: none).
void netmgr_set_source(netmgr_t* n, netmgr_wifi_t wifi, void* arg);
// Whether a source (the client or the stand-in) is set.
int netmgr_has_source(netmgr_t* n);
// 1 connected (addresses written), 0 no connected Wi-Fi, -1 no manager.
int netmgr_connected_wifi(netmgr_t* n, char* ipv4, int ipv4_size, char* ipv6, int ipv6_size);
