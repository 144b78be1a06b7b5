// The bulk download: select a transfer buffer, have the instrument prepare
// it, pull it in chunks until an empty one.
#include "rlk_comm/r52_client.h"
#include "rlk_cpp/r52protocol.h"

#include <cstring>

bool R52Protocol::txBuffDownload(int type, unsigned int in_arg1, int in_arg2, int in_arg3, int in_arg4,
                                 int in_arg5, int* out_arg1, int* out_arg2, int* out_arg3, char* buffer,
                                 int buffer_size, int* length) {
  // Used when the info or prepare step fails: it zeroes whichever of the three outputs were given.
  auto fail = [&] {
    for (int* o : {out_arg1, out_arg2, out_arg3})
      if (o) *o = 0;
    return false;
  };
  R52_tx_buff_prepare_req req{};
  R52_tx_buff_prepare_rsp rsp{};
  struct R52_tx_buff_info info{};
  // Buffer 0's info is fetched only for its chunk_size, which is used below.
  if (R52_tx_buff_info(m_conn_id, 0, &info, 1) != RLK_OK) return fail();
  req.type = (uint32_t)type;
  uint32_t args[5] = {in_arg1, (uint32_t)in_arg2, (uint32_t)in_arg3, (uint32_t)in_arg4, (uint32_t)in_arg5};
  memcpy(req.args, args, sizeof args);
  if (R52_tx_buff_prepare(m_conn_id, &req, &rsp, 1) != RLK_OK) return fail();
  if (out_arg1) *out_arg1 = (int)rsp.args[0];
  if (out_arg2) *out_arg2 = (int)rsp.args[1];
  if (out_arg3) *out_arg3 = (int)rsp.args[2];
  // length is grown only after the whole loop succeeds, so a failed chunk leaves it at 0 while
  // out_arg1..3 keep the prepare reply.
  if (length) *length = 0;

  // The chunk size the instrument offers, never more than a reply carries.
  uint32_t chunk = info.chunk_size == 0 || info.chunk_size > R52_TX_CHUNK_SIZE ? R52_TX_CHUNK_SIZE
                                                                                 : info.chunk_size;
  R52_tx_buff_get_rsp got;
  int pos = 0;
  for (;;) {
    // Each request asks buffer in_arg1 for up to chunk bytes starting at offset pos.
    R52_tx_buff_get_req get = {(uint32_t)pos, chunk, in_arg1};
    if (R52_tx_buff_get(m_conn_id, &get, &got, 1) != RLK_OK) return false;
    if (got.length == 0) break;
    // Example: with buffer_size 100 and pos 96, a 10-byte chunk exceeds the 4 bytes left, so the
    // download stops before writing. A null buffer fails only once data actually arrives.
    if (!buffer || (int)got.length > buffer_size - pos) return false;
    memcpy(buffer + pos, got.buff, got.length);
    pos += (int)got.length;
  }
  if (length) *length += pos;
  return true;
}
