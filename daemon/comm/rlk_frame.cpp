// The link frame sender and the receiving state machine.
//
// Sync bytes and header bytes go through the state machine one at a time;
// the payload, once the header has been checked, is copied in blocks with
// its XOR computed in the same pass, so a valid stream costs little more
// than a copy.
#include "comm/rlk_frame.h"

#include <cstring>

namespace {

uint8_t xor_bytes(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    acc ^= w;
  }
  acc ^= acc >> 32;
  acc ^= acc >> 16;
  acc ^= acc >> 8;
  uint8_t x = (uint8_t)acc;
  for (; i < n; ++i) x ^= p[i];
  return x;
}

// Copies n bytes and returns their XOR.
uint8_t copy_xor(uint8_t* dst, const uint8_t* src, size_t n) {
  memcpy(dst, src, n);
  return xor_bytes(dst, n);
}

} // namespace

int RLK_frame_build(uint8_t* out, uint16_t cmd_no, const uint8_t* payload, uint16_t payload_len,
                    uint16_t status, uint8_t error) {
  if (payload_len > RLK_MAX_PAYLOAD) return -1;
  RLK_command h;
  memcpy(h.synchro, RLK_SYNC, 4);
  h.cmd = cmd_no;
  h.lendata = (uint16_t)(payload_len + 1);
  h.status = status;
  h.error = error;
  h.chsum = 0;
  memcpy(out, &h, sizeof h);
  out[11] = xor_bytes(out, 11);
  uint8_t sum = payload_len ? copy_xor(out + RLK_HEADER_SIZE, payload, payload_len) : 0;
  out[RLK_HEADER_SIZE + payload_len] = sum;
  return payload_len + RLK_HEADER_SIZE + 1;
}

int RLK_send_command(uint16_t cmd_no, const uint8_t* payload, uint16_t payload_len, uint16_t status,
                     uint8_t error, comm_write_data_t cb_write, int arg) {
  uint8_t frame[RLK_BUFFER_SIZE];
  int n = RLK_frame_build(frame, cmd_no, payload, payload_len, status, error);
  if (n < 0) return -1;
  if (cb_write) cb_write(frame, n, arg);
  return 0;
}

int RLK_process_data(const uint8_t* data, int len, RLK_context_t* c, RLK_cmd_event_t cmd_event,
                     comm_write_data_t write_resp, int arg) {
  if (!data) {
    c->typ_data = 0;
    c->len_data = 0;
    c->data_index = 0;
    return 0;
  }
  static const char sync[4] = {'B', 'R', 'N', 'O'};
  int delivered = 0;
  int i = 0;
  while (i < len) {
    int p = c->typ_data;
    if (p < 4) {
      uint8_t b = data[i++];
      if (p == 0) {
        if (b == 'B') {
          c->in_data[0] = b;
          c->len_data = 0;
          c->typ_data = 1;
        }
      } else if (b == (uint8_t)sync[p]) {
        c->in_data[p] = b;
        c->typ_data = p + 1;
      } else {
        c->typ_data = 0; // the mismatching byte is not looked at again
      }
      continue;
    }
    if (p < RLK_HEADER_SIZE) {
      c->in_data[p] = data[i++];
      c->typ_data = ++p;
      if (p < RLK_HEADER_SIZE) continue;
      // Header complete: check it in the iteration of its last byte.
      uint16_t lendata;
      memcpy(&lendata, c->in_data + 6, 2);
      // lendata 0 leaves no room for the payload checksum, and a length that
      // runs past the receive buffer cannot be held: both are dropped.
      if (xor_bytes(c->in_data, RLK_HEADER_SIZE) != 0 || lendata == 0 ||
          lendata > RLK_BUFFER_SIZE - RLK_HEADER_SIZE) {
        c->typ_data = 0;
        continue;
      }
      c->len_data = lendata;
      c->data_index = 0;
      c->data_xor = 0;
      continue;
    }
    // Payload and its checksum byte, in one block.
    int want = c->len_data - c->data_index;
    int n = len - i < want ? len - i : want;
    c->data_xor ^= copy_xor(c->in_data + p, data + i, (size_t)n);
    i += n;
    c->data_index += n;
    c->typ_data = p + n;
    if (c->data_index < c->len_data) continue;
    c->typ_data = 0;
    if (c->data_xor == 0) {
      ++delivered;
      if (cmd_event) cmd_event(c, reinterpret_cast<RLK_frame*>(c->in_data), write_resp, arg);
    }
  }
  return delivered;
}
