// Network discovery: the list of instruments that answered a discovery
// request or announced themselves, and the request itself.
#pragma once

#include "link/r52_wire.h"
#include "libcomm/comm.h"

#define RLK_MAX_MESSAGES 20
#define RLK_DISCOVERY_PORT 4455
#define RLK_DISCOVERY_ALL "255.255.255.255"

// One instrument: NUL-terminated texts as announced.
struct RLK_message_t {
  char serial[10];
  char ipv4[16];
  char ipv6[40];
};

// Unique by serial, in the order first heard; a 21st instrument is not kept.
struct RLK_message_list_t {
  int count;
  RLK_message_t list[RLK_MAX_MESSAGES];
};

// Empties the list and starts the transport's discovery receiver with proc
// (which should hand each datagram to RLK_broadcast_event_proc).
int RLK_net_broadcast_register(comm_broadcast_proc_t event_broadcast_message, void* user_data);
int RLK_net_broadcast_deregister();
void RLK_net_broadcast_reset_list();
// A copy of the list, taken whole.
void RLK_broadcast_list(RLK_message_list_t* list);
// Broadcasts a discovery request (code 8601) to receiver:port.
int RLK_send_broadcast_net_message(const char* receiver, int port);
// Reads one received datagram: every checked announcement in it is added to
// the list. Returns the number of announcements taken.
int RLK_broadcast_event_proc(const uint8_t* data, int len);

// Adds one announcement frame's payload to the list (the 66-byte record;
// anything else is dropped). 1 when added, 0 when not.
int RLK_add_announcement(const uint8_t* payload, int len);
