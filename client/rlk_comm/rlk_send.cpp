// Sending a command and waiting for its reply.
//
// The request and the three reply buffers live on the caller's stack: no
// allocation per command. The transport lets one command at a time hook a
// link's replies, so the hook is also what makes callers of different
// threads take turns on one link.
#include "rlk_comm/rlk_context.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int ERROR_BUFFER_SIZE = 1024;
constexpr int ACK_BUFFER_SIZE = 1024;

struct reply_view_t {
  const RLK_frame* frame;
  int payload_len;
};

// The payload length the header promises, kept within what was received.
reply_view_t view(const uint8_t* buf, int len) {
  const RLK_frame* f = reinterpret_cast<const RLK_frame*>(buf);
  int n = RLK_payload_len(f);
  int received = len - RLK_HEADER_SIZE - 1;
  return {f, n < received ? n : received};
}

} // namespace

int RLK_make_command(RLK_frame_t* frame, uint16_t cmd, const uint8_t* payload, uint16_t payload_len,
                     int timeout) {
  int n = RLK_frame_build(reinterpret_cast<uint8_t*>(frame), cmd, payload, payload_len,
                          (uint16_t)(timeout & 0xFFFF), 0);
  return n < 0 ? RLK_E_PAYLOAD_SIZE : n;
}

int RLK_send_cmd(int id, uint16_t cmdno, const uint8_t* inbuff, int inbuff_size, uint8_t* outbuff,
                 int outbuff_max_len, int* outbuff_len, int* status, int* error, int timeout,
                 int wait_rsp) {
  // A request the receiving side could not hold is the caller's mistake:
  // refused here rather than sent to be dropped there.
  if (inbuff_size < 0 || inbuff_size > RLK_MAX_PAYLOAD || (inbuff_size > 0 && !inbuff)) {
    fprintf(stderr, "Invalid data size for RLK frame!\n");
    return RLK_E_PAYLOAD_SIZE;
  }
  int tries = 1;
  rlk::context_ptr c = rlk::find_context(id);
  if (c) tries = c->cmd_num_try;
  if (tries < 1) tries = 1;
  const uint16_t reply_code = (uint16_t)(cmdno + R52_REPLY_OFFSET);

  RLK_frame_t frame;
  int frame_len = RLK_make_command(&frame, cmdno, inbuff, (uint16_t)inbuff_size, timeout);
  uint8_t ok_buf[RLK_BUFFER_SIZE];
  uint8_t err_buf[ERROR_BUFFER_SIZE];
  uint8_t ack_buf[ACK_BUFFER_SIZE];
  if (wait_rsp) {
    // Waiting for the turn counts against the command's own time-out too.
    int rc = comm_hook_response_wait(id, timeout, reply_code, ok_buf, sizeof ok_buf, RLK_CODE_ERROR, err_buf,
                                     sizeof err_buf, RLK_CODE_ACK, ack_buf, sizeof ack_buf);
    if (rc != COMM_OK) return rc;
  }
  // Acknowledgements that use up every attempt leave no reply: 255.
  int result = RLK_NO_REPLY;
  for (int attempt = 0; attempt < tries; ++attempt) {
    int rc = comm_write(id, reinterpret_cast<const uint8_t*>(&frame), frame_len, nullptr, timeout);
    if (rc != COMM_OK) {
      result = rc;
      break;
    }
    if (!wait_rsp) {
      result = RLK_OK;
      break;
    }
    int ok_len = 0, err_len = 0, ack_len = 0;
    rc = comm_wait_response(id, &ok_len, &err_len, &ack_len, timeout);
    if (ok_len == 0 && err_len == 0 && ack_len == 0 && rc == COMM_OK && c) {
      // Given up: from now on the reply is owed, and is dropped when it
      // comes. The receiving side hands replies over under the same lock,
      // so one that came in just now is taken here instead.
      std::lock_guard<std::mutex> g(c->owed_m);
      comm_wait_response(id, &ok_len, &err_len, &ack_len, 0);
      if (ok_len == 0 && err_len == 0 && ack_len == 0) rlk::owe_reply(c.get(), reply_code);
    }
    if (ok_len == 0 && err_len == 0 && ack_len == 0) {
      // A link that closed under the command is the transport's error.
      result = rc != COMM_OK ? rc : RLK_NO_REPLY;
      break;
    }
    const uint8_t* buf = ok_len ? ok_buf : err_len ? err_buf : ack_buf;
    reply_view_t r = view(buf, ok_len ? ok_len : err_len ? err_len : ack_len);
    if (status) *status = r.frame->hdr.status;
    if (error) *error = r.frame->hdr.error;
    if (ok_len) {
      result = r.frame->hdr.error ? RLK_ERROR_REPLY : RLK_OK;
      if (result == RLK_OK && outbuff && r.payload_len >= 1 && r.payload_len <= outbuff_max_len) {
        memcpy(outbuff, r.frame->data, (size_t)r.payload_len);
        if (outbuff_len) *outbuff_len = r.payload_len;
      }
      break;
    }
    if (err_len || r.frame->hdr.error) {
      result = RLK_ERROR_REPLY;
      break;
    }
    // An acknowledgement without error: the request goes again.
  }
  if (wait_rsp) comm_unhook_response(id);
  return result;
}
