// Bulk transfer buffers.
//
// Prepare and get run on the owning client's command thread and touch only
// that client's context, so no lock is needed. Types whose content belongs
// to a subsystem (the store's records and id lists, screenshots) are
// connected by it; until then their prepare fails with error 1, as a failed
// read does.
#include "comm/r52_bulk.h"

#include "comm/broadcast.h"
#include "comm/r52_events.h"
#include "log/log.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t MAX_TYPE = R52_TXB_ASSAY;

struct bulk_t {
  std::atomic<R52_tx_prepare_t> prepare[MAX_TYPE + 1];
};

bulk_t bulk;

uint8_t* buffer(RLK_context_t* c, uint32_t index) { return index == 0 ? c->tx_buffer1 : c->tx_buffer2; }

int prepare_test_pattern(const R52_tx_buff_prepare_req*, uint8_t* buf, uint32_t* size,
                         uint32_t* count) {
  for (int i = 0; i < R52_TX_TEST_PATTERN_SIZE; ++i) buf[i] = (uint8_t)i;
  *size = R52_TX_TEST_PATTERN_SIZE;
  *count = 1;
  return 0;
}

} // namespace

int R52_tx_register(uint32_t type, R52_tx_prepare_t prepare) {
  if (type < 1 || type > MAX_TYPE) return -1;
  bulk.prepare[type] = prepare;
  return 0;
}

void R52_Proc_TxBuffInfo(const R52_request_t* r) {
  uint32_t index;
  memcpy(&index, r->data, 4);
  if (index < RLK_TX_BUFFERS) r->ctx->tx_buffer_ptr = buffer(r->ctx, index);
  R52_tx_buff_info info = {4, R52_TX_CHUNK_SIZE};
  R52_Reply(r, &info, sizeof info);
}

void R52_Proc_TxBuffPrepare(const R52_request_t* r) {
  R52_tx_buff_prepare_req req;
  memcpy(&req, r->data, sizeof req);
  R52_tx_buff_prepare_rsp rsp;
  memset(&rsp, 0, sizeof rsp);
  bool content = req.type >= 1 && req.type <= MAX_TYPE && req.type != 2;
  if (!content) { // nothing to prepare
    R52_Reply(r, &rsp, sizeof rsp);
    return;
  }
  uint32_t index = req.args[0];
  if (index >= RLK_TX_BUFFERS) {
    log_error("Bulk prepare refused: buffer %u\n", index);
    R52_Reply(r, &rsp, sizeof rsp, 1);
    return;
  }
  uint8_t* buf = buffer(r->ctx, index);
  r->ctx->tx_buffer_ptr = buf;
  R52_tx_prepare_t fn =
      req.type == R52_TXB_TEST_PATTERN ? prepare_test_pattern : bulk.prepare[req.type].load();
  bool id_list = req.type == R52_TXB_ID_LIST;
  if (id_list) R52_Send_Read_Indices_Progress(0);
  uint32_t size = 0, count = 0;
  int rc = -1;
  if (fn)
    rc = fn(&req, buf, &size, &count);
  else
    log_error("Bulk prepare of type %u: not available\n", req.type);
  if (rc == 0 && size > RLK_TX_BUFFER_SIZE) {
    log_error("Bulk prepare of type %u: %u bytes do not fit\n", req.type, size);
    rc = -1;
  }
  if (id_list) R52_Send_Progress_Event(R52_PROGRESS_READ_INDICES, 100, 1, 0, 0, broadcast_write, 0);
  if (rc != 0) {
    R52_Reply(r, &rsp, sizeof rsp, 1);
    return;
  }
  r->ctx->tx_buffer_size[index] = size;
  rsp.args[0] = count;
  R52_Reply(r, &rsp, sizeof rsp);
}

void R52_Proc_TxBuffGet(const R52_request_t* r) {
  R52_tx_buff_get_req req;
  memcpy(&req, r->data, sizeof req);
  R52_tx_buff_get_rsp rsp;
  rsp.length = 0;
  rsp.buff_index = req.buff_index;
  // A chunk above the limit, an unknown buffer or a position past the end
  // gets an empty chunk: nothing is read outside the buffer.
  if (req.buff_index < RLK_TX_BUFFERS && req.chunk_size <= R52_TX_CHUNK_SIZE) {
    uint8_t* buf = buffer(r->ctx, req.buff_index);
    r->ctx->tx_buffer_ptr = buf;
    uint32_t size = r->ctx->tx_buffer_size[req.buff_index];
    if (req.pos <= size) {
      uint32_t left = size - req.pos;
      rsp.length = req.chunk_size < left ? req.chunk_size : left;
      memcpy(rsp.buff, buf + req.pos, rsp.length);
    }
  }
  R52_Reply(r, &rsp, (int)(8 + rsp.length));
}
