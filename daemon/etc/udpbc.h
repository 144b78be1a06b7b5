// UDP discovery: the listener that answers discovery requests, and the
// announcement (serial number and Wi-Fi addresses) sent to all or to one
// requester.
//
// One listener thread waits on its socket and its termination pipe. A
// request's sender goes into a ring of ten destination addresses; the
// answer is sent to the ring entry just written. The auxiliary thread's
// periodic announcement writes the broadcast address into the same ring.
// Both hold the ring's lock from writing their entry to sending, so an
// answer always goes to its requester and an announcement to all.
#pragma once

#include "etc/thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#define UDPBC_PORT 4455
#define UDPBC_ALL "255.255.255.255"
#define UDPBC_RING 10

struct broadcast_listener_t {
  char receiper[16];               // where announcements to all go ("255.255.255.255")
  char receipers[UDPBC_RING][20];  // destinations, newest at receipers_counter - 1
  int receipers_counter;           // next ring position
  std::atomic<int> port;           // the discovery port (as bound, when 0 was asked for)
  std::atomic<int> running;        // 1 from start until the thread ends
  std::atomic<int> started;        // 1 once started: the auxiliary task may restart it
  // Sends the answer to a discovery request (what it holds, the serial and
  // the addresses, is known to start-up, which sets it before the start).
  std::atomic<void (*)()> answer;
  int bind_error_logged;           // a failing bind is logged once per outage
  std::recursive_mutex ring_m;     // the ring, from writing an entry to sending
  thread_t thread;
};

extern broadcast_listener_t broadcast_listener;

// Starts (or restarts) the listener on port (0: any free port, logged as
// "UDP discovery on port N"); receiver is the announcement address. The
// ring starts empty. 0, or -1 when the thread cannot start.
int udpbc_start_broadcast_listener(broadcast_listener_t* bl, const char* receiver, int port);
void udpbc_shut_broadcast_listener(broadcast_listener_t* bl);
// Sends the announcement: to receiver when given (stored in the ring), else
// to the ring's newest entry (the requester being answered). Texts are cut
// to their fields. 0, or -1 when it cannot be sent.
int udpbc_send_broadcast(const char* serial, const char* ipv4, const char* ipv6, const char* receiver,
                         int port);
// The frame writer of the announcement: one datagram to the ring's newest
// entry on port arg.
int udpbc_event_broadcast(const uint8_t* frame, int len, int arg);
