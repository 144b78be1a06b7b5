// The command dispatcher: decodes a request frame, runs its handler on the
// requesting client's command thread and answers with code + 1000 through
// that client's reply writer.
//
// Handlers are looked up in a table by code. Subsystems that own a command
// connect it with R52_Cmds_Register at start-up, before the transports
// start; a code without a handler is unknown (logged, no reply).
//
// The link's own commands (event filter, bulk transfer) are registered by
// R52_Cmds_Register_Link.
//
// A request payload shorter than the record its handler reads is refused
// the same way everywhere: the command is ignored (logged, no reply) and no
// byte past the payload is read. Longer payloads are accepted; the extra
// bytes are ignored.
#pragma once

#include "link/r52_wire.h"

#include <cstring>

struct R52_request_t {
  RLK_context_t* ctx;
  uint16_t cmd;
  const uint8_t* data; // the payload
  int len;             // its length
  comm_write_data_t write_resp;
  int arg;
};

typedef void (*R52_handler_t)(const R52_request_t* req);

// The payload as a record of type T; the dispatcher has checked that the
// handler's minimum length covers it. Copied, since payloads are unaligned.
template <typename T> T R52_payload_as(const R52_request_t* r) {
  T v;
  memcpy(&v, r->data, sizeof v);
  return v;
}

// The frame callback of the link parser.
int R52_Cmds_Process(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t write_resp, int arg);

// Connects (or replaces) the handler of code; min_len is the number of
// payload bytes it reads. 0, or -1 for a code outside 8001-8600.
int R52_Cmds_Register(uint16_t code, R52_handler_t handler, int min_len);
// The payload bytes the handler of code reads, or -1 when code has none.
int R52_Cmds_Min_Len(uint16_t code);

// The requesting connection's session number: unique among the connections
// the daemon has served (a client in a reused slot has a new one).
inline uint32_t R52_session(const R52_request_t* r) {
  return (uint32_t)__atomic_load_n(&r->ctx->connected, __ATOMIC_RELAXED);
}

// Answers a request with code + 1000.
int R52_Reply(const R52_request_t* req, const void* payload, int len, uint8_t error = 0,
              uint16_t status = 0);

// The data callback the transports get: feeds the bytes (null: a reset)
// through the parser into the dispatcher. A client that has gone is told to
// the modules through the client-leave hooks, before the reset.
int cb_comm_data_event(const uint8_t* data, int len, void* context, comm_write_data_t write_resp,
                       int arg);

// Connects the link's own commands: the event filter and the bulk transfer.
void R52_Cmds_Register_Link();
