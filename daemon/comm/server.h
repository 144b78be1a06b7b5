// The network server: TCP on the configured port and Bluetooth RFCOMM,
// five client slots and one kept for the instrument's own loopback clients,
// each slot with a command thread and a writer thread.
#pragma once

#include "link/rlk_frame.h"
#include "etc/thread.h"

#include <atomic>

#define SERVER_SLOTS 5
// Admits a loopback client while remote clients hold the five slots, so the
// instrument's own GUI can always connect.
#define SERVER_RESERVE_SLOTS 1
#define SERVER_ALL_SLOTS (SERVER_SLOTS + SERVER_RESERVE_SLOTS)
#define WRITER_QUEUE_MSGS 10
#define WRITER_QUEUE_MSG_SIZE 10000
#define REPLY_PRIORITY 1
#define NET_EVENT_PRIORITY 0

// Receives bytes (null data: silence, reset the parser; null data with
// length -1: the client has gone) for one client.
typedef int (*comm_data_event_t)(const uint8_t* data, int len, void* context,
                                 comm_write_data_t write_resp, int arg);

// A slot's life: claimed by the listen thread, busy while its client is
// served, free again when its command thread ends.
enum { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_BUSY = 2 };

struct server_t;

struct connection_t {
  std::atomic<int> fd;    // 0: no client
  std::atomic<int> state; // SLOT_FREE, SLOT_CLAIMED, SLOT_BUSY
  std::atomic<int> users; // event producers inside the slot at this moment
  int loopback;           // 1: the client came over the loopback interface
  char host[64];
  thread_t cmd_thread;
  thread_t writer_thread;
  comm_data_event_t data_event;
  int timeout;
  int context_size;
  int writer_q;
  void* context;
  int slot;
  server_t* server;
};

// How long a client may stay silent or unreachable, and how long a closing
// client's queued frames may take to leave.
struct server_limits_t {
  int keepalive_idle_s;     // silence on the socket before the first keepalive probe
  int keepalive_interval_s; // between probes
  int keepalive_count;      // unanswered probes that end the link
  int unacked_timeout_ms;   // sent data left unacknowledged this long ends the link
  int idle_timeout_s;       // a client that sends nothing with its events off is closed
  int flush_ms;             // a closing client's queue is sent for at most this long
};

// Who may open a link: loopback clients always; when the list is set, only
// the addresses and networks it names, and Bluetooth peers when it says so.
#define SERVER_ALLOW_MAX 16
struct server_allow_t {
  int restricted; // 0: everyone
  int bluetooth;  // 1: Bluetooth peers too
  int count;
  uint32_t net[SERVER_ALLOW_MAX];  // host order
  uint32_t mask[SERVER_ALLOW_MAX];
};

struct server_t {
  int listen_fds[2]; // TCP, Bluetooth; -1 when not listening
  thread_t listen_thread;
  int port_inet; // as configured; 0 picks a free port
  int port_bound; // the TCP port actually listened on, or 0
  int port_bt;
  int timeout; // µs
  server_limits_t limits;
  int limits_set; // 1: server_set_limits was called, server_init keeps them
  server_allow_t allow;
  // Refusals are logged one line each up to a number per second, the rest
  // counted in one line (listen thread only).
  long long refusal_window_ms;
  int refusals_logged;
  int refusals_unlogged;
  connection_t connections[SERVER_ALL_SLOTS];
};

extern server_t server;

// Keepalive probes after 10 s of silence, every 3 s, 3 of them; 20 s for
// unacknowledged data; 60 s for a silent client with events off; 1 s of
// flushing.
void server_default_limits(server_limits_t* l);
// Before server_init: limits other than the defaults.
void server_set_limits(server_t* s, const server_limits_t* l);

// Before server_init: the addresses that may open a link, as the secret
// setting holds them: IPv4 addresses ("192.168.1.20") and networks
// ("192.168.1.0/24") and the word "bluetooth", separated by blanks or
// commas. Empty: everyone. Loopback clients are always let in. An entry that
// is none of these is logged and left out (the others still restrict).
// Returns the number of entries taken, or -1 when one was left out.
int server_set_allowed(server_t* s, const char* list);

// Creates the six slots (context and writer queue each), opens the
// listening sockets, registers the broadcast writer and starts listening.
// 0, or the failing queue's result.
int server_init(server_t* s, int port_inet, int port_bt, comm_data_event_t data_event,
                int context_size, int timeout);
// Stops every client (each sends what it has queued, within flush_ms, all
// at once), then the listener; frees the slots.
void server_shut(server_t* s);
