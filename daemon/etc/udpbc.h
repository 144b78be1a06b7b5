// UDP discovery: the listener that answers discovery requests, and the
// announcement (serial number and Wi-Fi addresses) sent to all or to one
// requester.
//
// One listener thread waits on its socket and its termination pipe. A
// datagram is answered at most once, however many requests it holds, and
// only to the address it came from, on the discovery port; answers are
// rate-limited per sender and in total, so a forged sender cannot turn the
// instrument into an amplifier. What an answer carries comes from the
// identity hook that start-up hands over. The senders of the last ten
// datagrams are kept in a ring; the auxiliary thread's periodic
// announcement goes to the configured address. Ring and announcement share
// a lock.
#pragma once

#include "etc/thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#define UDPBC_PORT 4455
#define UDPBC_ALL "255.255.255.255"
#define UDPBC_RING 10
// Senders whose answer rate is tracked; beyond them the least recent is
// forgotten (the total limit still holds).
#define UDPBC_SENDERS 64

// What an announcement carries: 1 with the serial and the Wi-Fi addresses
// filled in, 0 when there is nothing to announce (no Wi-Fi connected), -1
// when it cannot be told or there is no IPv4 address to announce.
typedef int (*udpbc_identity_t)(char* serial, int serial_size, char* ipv4, int ipv4_size, char* ipv6,
                                int ipv6_size);

// Token buckets: a burst of answers at once, then a steady rate.
struct udpbc_limits_t {
  int sender_burst;   // answers one sender may get at once
  int sender_per_min; // and then per minute
  int total_burst;    // answers to all senders together at once
  int total_per_min;  // and then per minute
};

struct udpbc_bucket_t {
  uint32_t address; // IPv4, network order; 0: unused
  long long at_ms;  // when tokens was last brought up to date
  long long tokens; // thousandths of an answer
};

struct broadcast_listener_t {
  char receiper[16];               // where announcements to all go ("255.255.255.255")
  char receipers[UDPBC_RING][20];  // the last senders, newest at receipers_counter - 1
  int receipers_counter;           // next ring position
  std::atomic<int> port;           // the discovery port (as bound, when 0 was asked for)
  std::atomic<int> running;        // 1 from start until the thread ends
  std::atomic<int> started;        // 1 once started: the auxiliary task may restart it
  std::atomic<udpbc_identity_t> identity; // set by start-up; none: nothing is answered
  udpbc_limits_t limits;           // set before the start
  int limits_set;                  // 1: udpbc_set_limits was called
  // Listener thread only: the rate of answers, and the count of requests
  // left unanswered for it since it was last logged.
  udpbc_bucket_t senders[UDPBC_SENDERS];
  udpbc_bucket_t total;
  int refused;
  long long refused_logged_ms;     // when the first of the refused came
  int bind_error_logged;           // a failing bind is logged once per outage
  std::recursive_mutex ring_m;     // the ring, from writing an entry to sending
  thread_t thread;
};

extern broadcast_listener_t broadcast_listener;

// Per sender 3 answers at once and 12 a minute (a client library asks every
// 8 s); in all 20 at once and 120 a minute.
void udpbc_default_limits(udpbc_limits_t* l);
// Before the start: limits other than the defaults.
void udpbc_set_limits(broadcast_listener_t* bl, const udpbc_limits_t* l);
// Where the answers' contents come from; before the start.
void udpbc_set_identity(broadcast_listener_t* bl, udpbc_identity_t identity);

// Starts (or restarts) the listener on port (0: any free port, logged as
// "UDP discovery on port N"); receiver is the announcement address. The
// ring and the rate buckets start empty. 0, or -1 when the thread cannot
// start.
int udpbc_start_broadcast_listener(broadcast_listener_t* bl, const char* receiver, int port);
void udpbc_shut_broadcast_listener(broadcast_listener_t* bl);
// Sends the announcement: to receiver when given (stored in the ring), else
// to the ring's newest entry. Texts are cut to their fields. 0, or -1 when
// it cannot be sent.
int udpbc_send_broadcast(const char* serial, const char* ipv4, const char* ipv6, const char* receiver,
                         int port);
// The frame writer of the announcement: one datagram to the ring's newest
// entry on port arg.
int udpbc_event_broadcast(const uint8_t* frame, int len, int arg);
