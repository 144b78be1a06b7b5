// The link frame sender, and the daemon's use of the receiving state
// machine.
#include "link/rlk_frame.h"

#include <cstring>

namespace {

using rlk_parse::xor_bytes;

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
  // chsum is zeroed first, so this XOR of bytes 0..10 makes all 12 header bytes XOR to 0, which is
  // the check the parser applies.
  out[11] = xor_bytes(out, 11);
  // An empty payload still gets its checksum byte (0), so the shortest frame is 13 bytes with
  // lendata 1.
  uint8_t sum = payload_len ? copy_xor(out + RLK_HEADER_SIZE, payload, payload_len) : 0;
  out[RLK_HEADER_SIZE + payload_len] = sum;
  return payload_len + RLK_HEADER_SIZE + 1;
}

int RLK_send_command(uint16_t cmd_no, const uint8_t* payload, uint16_t payload_len, uint16_t status,
                     uint8_t error, comm_write_data_t cb_write, int arg) {
  // The largest payload (RLK_MAX_PAYLOAD) plus 13 bytes is exactly RLK_BUFFER_SIZE, so every
  // accepted frame fits.
  uint8_t frame[RLK_BUFFER_SIZE];
  int n = RLK_frame_build(frame, cmd_no, payload, payload_len, status, error);
  if (n < 0) return -1;
  if (cb_write) cb_write(frame, n, arg);
  return 0;
}

int RLK_process_data(const uint8_t* data, int len, RLK_context_t* c, RLK_cmd_event_t cmd_event,
                     comm_write_data_t write_resp, int arg) {
  // A null data pointer only resets the parser, dropping any partly received frame.
  if (!data) {
    rlk_parse::reset(c);
    return 0;
  }
  // The return value of cmd_event is ignored.
  return rlk_parse::feed(data, len, c, [&](RLK_frame* f) {
    if (cmd_event) cmd_event(c, f, write_resp, arg);
  });
}
