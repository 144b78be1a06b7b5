// The serial transport (the USB gadget port): one more client, served by a
// command thread and a writer thread while the port is open.
#pragma once

#include "comm/server.h"

#define SERIAL_EVENT_PRIORITY 1

struct serial_t {
  char uart_path[64];
  int uart_fd; // -1 while the port is closed
  thread_t cmd_thread;
  thread_t writer_thread;
  comm_data_event_t data_event;
  int timeout; // µs
  int writer_q;
  int context_size;
  void* context;
};

extern serial_t serial;

// Allocates the context and creates the writer queue; uart_path is used as
// given. 0, or -1.
int serial_init(serial_t* s, const char* uart_path, comm_data_event_t data_event, int context_size,
                int timeout);
// Starts serving the port (opened, and re-opened after it goes away).
int serial_run(serial_t* s);
void serial_shut(serial_t* s);
