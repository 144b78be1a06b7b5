// The shapes of the command wrappers: a request with no reply payload, and
// a reply of exactly one record.
#pragma once

#include "rlk_comm/rlk_comm.h"

#include <cstring>

namespace rlk_wrap {

inline int send(int id, uint16_t code, const void* req, int req_len, int wait_rsp,
                int timeout = RLK_CMD_TIMEOUT) {
  return RLK_send_cmd(id, code, static_cast<const uint8_t*>(req), req_len, nullptr, 0, nullptr,
                      nullptr, nullptr, timeout, wait_rsp);
}

template <typename V> int send_value(int id, uint16_t code, V value, int wait_rsp) {
  return send(id, code, &value, (int)sizeof value, wait_rsp);
}

// The reply must be exactly one T: one byte more of room tells a longer
// reply from a whole one. *out changes only when the reply is whole.
template <typename T>
int get(int id, uint16_t code, const void* req, int req_len, T* out, int wait_rsp,
        int timeout = RLK_CMD_TIMEOUT) {
  if (!out || !wait_rsp) return send(id, code, req, req_len, wait_rsp, timeout);
  uint8_t buf[sizeof(T) + 1];
  int len = 0;
  int rc = RLK_send_cmd(id, code, static_cast<const uint8_t*>(req), req_len, buf, (int)sizeof buf,
                        &len, nullptr, nullptr, timeout, wait_rsp);
  if (rc != RLK_OK) return rc;
  if (len != (int)sizeof(T)) return RLK_ERROR_REPLY;
  memcpy(static_cast<void*>(out), buf, sizeof(T));
  return RLK_OK;
}

template <typename T> int get(int id, uint16_t code, T* out, int wait_rsp) {
  return get(id, code, nullptr, 0, out, wait_rsp);
}

} // namespace rlk_wrap
