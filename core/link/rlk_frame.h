// The link frame: its wire layout, the sender and the receiving parser that
// cuts a byte stream into checked frames. Both programs link this one copy.
//
// A frame is a 12-byte header ("BRNO", code, length, status, error, header
// XOR) followed by the payload and one XOR byte over the payload. The parser
// keeps the frame being received in its context and delivers each checked
// frame synchronously, in the thread that feeds the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#define RLK_SYNC "BRNO"
#define RLK_HEADER_SIZE 12
// The receive buffer holds the header and everything after it.
#define RLK_BUFFER_SIZE 65535
// Largest payload that fits the receive buffer with its checksum byte.
#define RLK_MAX_PAYLOAD (RLK_BUFFER_SIZE - RLK_HEADER_SIZE - 1)
// Bulk-transfer buffers of one client, and how many there are.
#define RLK_TX_BUFFER_SIZE 150000
#define RLK_TX_BUFFERS 2

#pragma pack(push, 1)
struct RLK_command {
  char synchro[4];  // "BRNO"
  uint16_t cmd;     // command, reply (command + 1000) or event code
  uint16_t lendata; // payload length + 1 (the payload checksum byte)
  uint16_t status;  // reply status word; requests carry the client's time-out here
  uint8_t error;    // 0 success, else the command failed
  uint8_t chsum;    // XOR of header bytes 0..10
};

struct RLK_frame {
  RLK_command hdr;
  uint8_t data[RLK_BUFFER_SIZE]; // payload, then its XOR byte
};
#pragma pack(pop)
typedef RLK_frame RLK_frame_t;

static_assert(sizeof(RLK_command) == RLK_HEADER_SIZE);
static_assert(offsetof(RLK_command, cmd) == 4);
static_assert(offsetof(RLK_command, lendata) == 6);
static_assert(offsetof(RLK_command, status) == 8);
static_assert(offsetof(RLK_command, error) == 10);
static_assert(offsetof(RLK_command, chsum) == 11);
static_assert(offsetof(RLK_frame, data) == RLK_HEADER_SIZE);

// Payload length of a delivered frame (its lendata less the checksum byte).
inline int RLK_payload_len(const RLK_frame* f) { return (int)f->hdr.lendata - 1; }

// Where frames go: one client's writer queue, every client, a datagram.
typedef int (*comm_write_data_t)(const uint8_t* data, int len, int arg);

struct RLK_context_t;
typedef int (*RLK_cmd_event_t)(RLK_context_t* ctx, RLK_frame* frame, comm_write_data_t write_resp,
                               int arg);

// One connected client: the parser state, its two bulk-transfer buffers and
// its event filter. Allocated and zeroed by the transport for each client.
struct RLK_context_t {
  int connected; // 0 until the daemon's dispatcher gives the connection its session number
  void* user_data;
  uint8_t in_data[RLK_BUFFER_SIZE]; // the frame being received, header first
  int index;
  int typ_data;   // parser position: frame bytes accepted so far
  int len_data;   // bytes expected after the header; 0 while the header is unchecked
  int data_index; // bytes after the header received so far
  uint8_t data_xor; // running XOR of those bytes
  uint8_t tx_buffer1[RLK_TX_BUFFER_SIZE];
  uint8_t tx_buffer2[RLK_TX_BUFFER_SIZE];
  uint32_t tx_buffer_size[RLK_TX_BUFFERS];
  uint8_t* tx_buffer_ptr; // the buffer selected by the last bulk request
  int event_filter;       // 0: no events for this client
};

// Builds the frame on the caller's stack and hands all payload_len + 13
// bytes to cb_write in one call; cb_write's result is ignored. A payload
// longer than RLK_MAX_PAYLOAD is refused (-1, nothing written); else 0.
int RLK_send_command(uint16_t cmd_no, const uint8_t* payload, uint16_t payload_len, uint16_t status,
                     uint8_t error, comm_write_data_t cb_write, int arg);

// Builds the frame into out (at least payload_len + 13 bytes); returns its
// length, or -1 when the payload is too long.
int RLK_frame_build(uint8_t* out, uint16_t cmd_no, const uint8_t* payload, uint16_t payload_len,
                    uint16_t status, uint8_t error);

// Feeds len received bytes to the context's parser and calls cmd_event for
// each complete, checked frame, before the next byte is looked at. data null
// resets the parser to the start of a frame. Returns the number of frames
// delivered.
int RLK_process_data(const uint8_t* data, int len, RLK_context_t* context, RLK_cmd_event_t cmd_event,
                     comm_write_data_t write_resp, int arg);

// ---- The receiving state machine, for any context that keeps the parser
// fields (the daemon's per-client context above, the client library's
// per-link context): one parser for both programs.

namespace rlk_parse {

inline uint8_t xor_bytes(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    acc ^= w;
  }
  acc ^= acc >> 32;
  acc ^= acc >> 16;
  acc ^= acc >> 8;
  uint8_t x = (uint8_t)acc;
  for (; i < n; ++i) x ^= p[i];
  return x;
}

// Resets the parser to the hunt for a new "BRNO".
template <typename Ctx> void reset(Ctx* c) {
  c->typ_data = 0;
  c->len_data = 0;
  c->data_index = 0;
}

// Sync and header bytes go through the state machine one at a time; the
// payload, once the header has been checked, is copied in blocks with its
// XOR computed in the same pass, so a valid stream costs little more than a
// copy. deliver(RLK_frame*) runs for each checked frame before the next byte
// is looked at. Returns the number of frames delivered.
template <typename Ctx, typename Deliver>
int feed(const uint8_t* data, int len, Ctx* c, Deliver&& deliver) {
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
      __builtin_memcpy(&lendata, c->in_data + 6, 2);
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
    __builtin_memcpy(c->in_data + p, data + i, (size_t)n);
    c->data_xor ^= xor_bytes(c->in_data + p, (size_t)n);
    i += n;
    c->data_index += n;
    c->typ_data = p + n;
    if (c->data_index < c->len_data) continue;
    c->typ_data = 0;
    if (c->data_xor == 0) {
      ++delivered;
      deliver(reinterpret_cast<RLK_frame*>(c->in_data));
    }
  }
  return delivered;
}

} // namespace rlk_parse
