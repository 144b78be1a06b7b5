// The network manager client wired into the daemon: its link commands
// (network lists, Wi-Fi power, connect, passphrase, IP settings), its
// property changes as link events, the connected Wi-Fi service for the
// network announcement, and the D-Bus thread that carries it all.
#pragma once

#include "link/r52_wire.h"

struct connman_list_service_t;

// Registers the commands and the client-gone hook and starts the D-Bus
// thread. 0, or -1 when the thread cannot start (the daemon goes on without
// a network manager).
int netmgr_client_start();
// Stops the D-Bus thread (a waiting agent request is cancelled).
void netmgr_client_shut();

// The list replies from a service list (as the handlers build them).
void netmgr_fill_ipv4_list(const connman_list_service_t* l, R52_wifi_ipv4_list* out);
void netmgr_fill_ipv6_list(const connman_list_service_t* l, R52_wifi_ipv6_list* out);
void netmgr_fill_usb_gadget(const connman_list_service_t* l, R52_usb_gadget_list* out);
