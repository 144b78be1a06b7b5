// The common command set's wrappers.
#include "rlk_comm/q64_client.h"

#include "rlk_comm/wrap.h"

using namespace rlk_wrap;

namespace {

// A text reply of 1 to 8 bytes into a 9-byte buffer, cleared first.
int get_text8(int id, uint16_t code, char* out, int timeout, int w) {
  // With no buffer there is nowhere to put the text, so the command goes through the plain send
  // path and no reply text is kept; Q64_get_serial with a null serial uses this as the probe.
  if (!out) return send(id, code, nullptr, 0, w, timeout);
  // Clearing all 9 bytes first means out ends in NUL for any reply of up to 8 bytes, and holds an
  // empty string when the call fails or does not wait.
  memset(out, 0, 9);
  if (!w) return send(id, code, nullptr, 0, w, timeout);
  int len = 0;
  // At most 8 bytes are written into out, so out[8] keeps the zero from the memset as the
  // terminator.
  int rc = RLK_send_cmd(id, code, nullptr, 0, reinterpret_cast<uint8_t*>(out), 8, &len, nullptr,
                        nullptr, timeout, w);
  if (rc == RLK_OK && len == 0) return RLK_ERROR_REPLY; // empty, or longer than the field
  return rc;
}

} // namespace

int Q64_get_fw_version(int id, char* version, int w) {
  // The common set reuses the versions command code but reads its reply as text of up to 8 bytes,
  // not as an R52_versions record.
  return get_text8(id, R52_CMD_GET_VERSIONS, version, RLK_CMD_TIMEOUT, w);
}
int Q64_get_time(int id, R52_date_time* t, int w) { return get(id, R52_CMD_GET_TIME, t, w); }
int Q64_set_time(int id, const R52_date_time* t, int w) { return send(id, R52_CMD_SET_TIME, t, sizeof *t, w); }
int Q64_get_serial(int id, char* serial, int w) {
  // Uses Q64_SERIAL_TIMEOUT (100 ms) instead of RLK_CMD_TIMEOUT.
  return get_text8(id, R52_CMD_GET_SERIAL, serial, Q64_SERIAL_TIMEOUT, w);
}
int Q64_get_model_rev(int id, uint32_t* r, int w) { return get(id, R52_CMD_GET_MODEL_REV, r, w); }
// Wait is always 0, so this returns as soon as the command is sent.
int Q64_restart(int id) { return send(id, R52_CMD_RESTART, nullptr, 0, 0); }

int Q64_erase_ext_flash(int id, int* buff_size, int w) {
  int status = 0;
  int rc = RLK_send_cmd(id, R52_CMD_ERASE_EXT_FLASH, nullptr, 0, nullptr, 0, nullptr, &status, nullptr,
                        Q64_ERASE_TIMEOUT, w);
  // The status is copied out on RLK_OK and also on RLK_ERROR_REPLY. It is not copied when not
  // waiting, because no reply was read, nor on any other result.
  if (buff_size && w && (rc == RLK_OK || rc == RLK_ERROR_REPLY)) *buff_size = status;
  return rc;
}

int Q64_read_ext_flash(int id, uint16_t addr, uint8_t* buffer, int w) {
  // The address goes out as 2 bytes in host byte order. A null buffer asks for no reply bytes.
  return RLK_send_cmd(id, R52_CMD_READ_EXT_FLASH, reinterpret_cast<const uint8_t*>(&addr), sizeof addr,
                      buffer, buffer ? Q64_FLASH_BLOCK : 0, nullptr, nullptr, nullptr, RLK_CMD_TIMEOUT, w);
}

int Q64_write_ext_flash(int id, uint16_t addr, const uint8_t* buffer, int length, int w) {
  // With length equal to Q64_MAX_WRITE, the 2 address bytes plus the data exactly fill
  // RLK_MAX_PAYLOAD. Any bad length is rejected before anything is copied.
  if (length < 0 || length > Q64_MAX_WRITE || (length > 0 && !buffer)) return RLK_E_PAYLOAD_SIZE;
  uint8_t payload[RLK_MAX_PAYLOAD];
  memcpy(payload, &addr, sizeof addr);
  if (length) memcpy(payload + sizeof addr, buffer, (size_t)length);
  return send(id, R52_CMD_WRITE_EXT_FLASH, payload, (int)sizeof addr + length, w);
}

int Q64_flash_FW(int id, uint32_t encrypted, uint32_t chsum, int w) {
  uint32_t p[2] = {encrypted, chsum};
  return send(id, R52_CMD_FLASH_FW, p, sizeof p, w, Q64_FLASH_TIMEOUT);
}

int Q64_set_serial(int id, const char* serial, int w) {
  // A serial number is exactly eight characters; the device terminates it.
  char field[8] = {};
  // A shorter serial is zero-padded: "AB12" sends AB12 and four zero bytes. A longer one is cut to
  // its first 8 characters.
  if (serial) memcpy(field, serial, strnlen(serial, sizeof field));
  return send(id, R52_CMD_SET_SERIAL, field, sizeof field, w);
}

int Q64_set_model_rev(int id, uint32_t r, int w) { return send_value(id, R52_CMD_SET_MODEL_REV, r, w); }
