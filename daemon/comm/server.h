// The network server: TCP on the configured port and Bluetooth RFCOMM,
// five client slots, each with a command thread and a writer thread.
#pragma once

#include "link/rlk_frame.h"
#include "etc/thread.h"

#include <atomic>

#define SERVER_SLOTS 5
#define WRITER_QUEUE_MSGS 10
#define WRITER_QUEUE_MSG_SIZE 10000
#define REPLY_PRIORITY 1
#define NET_EVENT_PRIORITY 0

// Receives bytes (null data: silence, reset the parser) for one client.
typedef int (*comm_data_event_t)(const uint8_t* data, int len, void* context,
                                 comm_write_data_t write_resp, int arg);

struct connection_t {
  std::atomic<int> fd; // 0: the slot is free
  char host[64];
  thread_t cmd_thread;
  thread_t writer_thread;
  comm_data_event_t data_event;
  int timeout;
  int context_size;
  int writer_q;
  void* context;
  int slot;
};

struct server_t {
  int listen_fds[2]; // TCP, Bluetooth; -1 when not listening
  thread_t listen_thread;
  int port_inet; // as configured; 0 picks a free port
  int port_bound; // the TCP port actually listened on, or 0
  int port_bt;
  int timeout; // µs
  connection_t connections[SERVER_SLOTS];
};

extern server_t server;

// Creates the five slots (context and writer queue each), opens the
// listening sockets, registers the broadcast writer and starts listening.
// 0, or the failing queue's result.
int server_init(server_t* s, int port_inet, int port_bt, comm_data_event_t data_event,
                int context_size, int timeout);
void server_shut(server_t* s);
