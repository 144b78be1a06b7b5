// The command dispatcher and the link's own commands (the event filter and
// the bulk transfer); every other subsystem registers its handlers.
//
// Each handler runs on the requesting client's command thread. The reply is
// written before any consequence: a restart, a power-off, a file save or an
// event caused by the command.
#include "comm/r52_cmds.h"

#include "comm/r52_bulk.h"
#include "log/log.h"

#include <atomic>

namespace {

constexpr int FIRST_CODE = 8001;
constexpr int LAST_CODE = 8600;

struct cmd_entry_t {
  R52_handler_t handler;
  int min_len;
};

struct dispatcher_t {
  cmd_entry_t table[LAST_CODE - FIRST_CODE + 1];
};

dispatcher_t dispatcher;

// Session numbers of the connections, never 0.
std::atomic<uint32_t> last_session{0};

void R52_Proc_GetEventFilter(const R52_request_t* r) {
  R52_event_filter f = {(uint32_t)__atomic_load_n(&r->ctx->event_filter, __ATOMIC_RELAXED), 0};
  R52_Reply(r, &f, sizeof f);
}

void R52_Proc_SetEventFilter(const R52_request_t* r) {
  __atomic_store_n(&r->ctx->event_filter, (int)R52_payload_as<uint32_t>(r), __ATOMIC_RELAXED);
  R52_Reply(r, nullptr, 0);
}

} // namespace

void R52_Cmds_Register_Link() {
  R52_Cmds_Register(R52_CMD_GET_EVENT_FILTER, R52_Proc_GetEventFilter, 0);
  R52_Cmds_Register(R52_CMD_SET_EVENT_FILTER, R52_Proc_SetEventFilter, 4);
  R52_Cmds_Register(R52_CMD_TX_BUFF_INFO, R52_Proc_TxBuffInfo, 4);
  R52_Cmds_Register(R52_CMD_TX_BUFF_PREPARE, R52_Proc_TxBuffPrepare, sizeof(R52_tx_buff_prepare_req));
  R52_Cmds_Register(R52_CMD_TX_BUFF_GET, R52_Proc_TxBuffGet, sizeof(R52_tx_buff_get_req));
}

int R52_Cmds_Register(uint16_t code, R52_handler_t handler, int min_len) {
  if (code < FIRST_CODE || code > LAST_CODE || min_len < 0) return -1;
  dispatcher.table[code - FIRST_CODE] = {handler, min_len};
  return 0;
}

int R52_Cmds_Min_Len(uint16_t code) {
  if (code < FIRST_CODE || code > LAST_CODE) return -1;
  const cmd_entry_t& e = dispatcher.table[code - FIRST_CODE];
  return e.handler ? e.min_len : -1;
}

int R52_Reply(const R52_request_t* req, const void* payload, int len, uint8_t error,
              uint16_t status_word) {
  return RLK_send_command((uint16_t)(req->cmd + R52_REPLY_OFFSET),
                          static_cast<const uint8_t*>(payload), (uint16_t)len, status_word, error,
                          req->write_resp, req->arg);
}

int R52_Cmds_Process(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t write_resp, int arg) {
  uint16_t code = frame->hdr.cmd;
  const cmd_entry_t* e =
      code >= FIRST_CODE && code <= LAST_CODE ? &dispatcher.table[code - FIRST_CODE] : nullptr;
  if (!e || !e->handler) {
    log_error("Unknown command:%x\n", code);
    return 0;
  }
  // A transport zeroes the context for each new client: its first command
  // gives the connection its session number.
  if (__atomic_load_n(&ctx->connected, __ATOMIC_RELAXED) == 0) {
    uint32_t s;
    while ((s = ++last_session) == 0) {}
    __atomic_store_n(&ctx->connected, (int)s, __ATOMIC_RELAXED);
  }
  R52_request_t req = {ctx, code, frame->data, RLK_payload_len(frame), write_resp, arg};
  if (req.len < e->min_len) {
    log_error("Command %u ignored: payload of %d bytes, %d expected\n", code, req.len, e->min_len);
    return 0;
  }
  e->handler(&req);
  return 0;
}

int cb_comm_data_event(const uint8_t* data, int len, void* context, comm_write_data_t write_resp,
                       int arg) {
  return RLK_process_data(data, len, static_cast<RLK_context_t*>(context), R52_Cmds_Process,
                          write_resp, arg);
}
