// What the parts of the transport share: parsed connection strings and how
// a link's device is opened.
#pragma once

#include <string>

enum comm_kind_t { COMM_KIND_NONE, COMM_KIND_NET, COMM_KIND_SERIAL, COMM_KIND_BT, COMM_KIND_USB };

struct comm_target_t {
  comm_kind_t kind = COMM_KIND_NONE;
  std::string host; // network
  int port = 0;
  int timeout_ms = 0;
  std::string path; // serial
  int baud = 0;
};

// 0, or COMM_E_ARG for a string this transport cannot open.
int comm_parse_conn_string(const char* conn_str, comm_target_t* out);

// Opens the target: a connected, non-blocking descriptor in *fd, or an error
// (COMM_E_HOST, COMM_E_REFUSED, COMM_E_UNREACHABLE, COMM_E_OPEN,
// COMM_E_NOT_AVAILABLE). cancel_fd becoming readable gives up the attempt.
int comm_open_target(const comm_target_t& t, int cancel_fd, int* fd);
