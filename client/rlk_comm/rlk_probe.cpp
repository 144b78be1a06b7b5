// Telling which instrument answers on a new link: both families answer the
// serial-number request; this instrument's serial starts with 'C'.
#include "rlk_comm/q64_client.h"
#include "rlk_comm/r52_client.h"

namespace {

constexpr int PROBE_CYCLE = 6; // attempt numbers of the families this system knows: 0 and 1

} // namespace

int R52_probe(int id, int num_try) {
  (void)num_try;
  return Q64_get_serial(id, nullptr, 0);
}

int Q64_probe(int id, int num_try) {
  (void)num_try;
  return Q64_get_serial(id, nullptr, 0);
}

int R52_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try) {
  (void)num_try;
  if (device_type) *device_type = RLK_DEVICE_R52;
  RLK_set_cmd_num_try(id, 3);
  return response && response->hdr.cmd == R52_CMD_GET_SERIAL + R52_REPLY_OFFSET &&
         RLK_payload_len(response) >= 1 && response->data[0] == 'C';
}

int Q64_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try) {
  (void)id, (void)num_try;
  if (device_type) *device_type = RLK_DEVICE_Q64;
  return response && response->hdr.cmd == R52_CMD_GET_SERIAL + R52_REPLY_OFFSET;
}

int RLK_device_probe(int id, int num_try) {
  int slot = num_try % PROBE_CYCLE;
  return slot == 0 || slot == 1 ? Q64_get_serial(id, nullptr, 0) : 0;
}

int RLK_device_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try) {
  if (R52_test_probe(id, response, device_type, num_try)) return 1;
  if (Q64_test_probe(id, response, device_type, num_try)) return 1;
  if (device_type) *device_type = RLK_DEVICE_NONE;
  return 0;
}
