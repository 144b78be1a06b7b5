// Link commands of the firmware upgrade: thin wrappers around the upgrade
// module, with the mount check, the log record and the restart.
//
// Each command answers after its work is done: a block once it is staged,
// a flash once the boot-loader step has run, so the reply tells the client
// what happened. A refused write or flash carries the reason
// (R52_fw_refusal) in its status word; error stays 1 as before.
#include "main/fw_cmds.h"

#include "comm/r52_cmds.h"
#include "comm/serial.h"
#include "comm/server.h"
#include "etc/fw_upgrade.h"
#include "log/log.h"
#include "main/aux.h"
#include "main/heartbeat.h"
#include "store/db.h"

#include <cstring>

namespace {

// The staging partition, checked at every command: the status word's bit is
// not set during the first seconds after start.
constexpr const char* AUX_PARTITION = "/opt/aux";
constexpr uint8_t ERR_REFUSED = 1;
constexpr uint8_t ERR_STAGING = 0xFF;

bool aux_mounted() { return is_mounted(AUX_PARTITION, nullptr, 0) == 1; }

uint32_t session_of(const void* context) {
  return (uint32_t)__atomic_load_n(&static_cast<const RLK_context_t*>(context)->connected, __ATOMIC_RELAXED);
}

// Whether the client that erased is still connected, so another client may
// take over an upload whose client has gone at once.
int session_alive(uint32_t session) {
  int alive = 0;
  for (connection_t& c : server.connections) {
    if (!c.context || c.state.load(std::memory_order_relaxed) != SLOT_BUSY) continue;
    // As the event producers do: counted in, the slot is not reset under us.
    c.users.fetch_add(1, std::memory_order_seq_cst);
    if (c.state.load(std::memory_order_seq_cst) == SLOT_BUSY && session_of(c.context) == session) alive = 1;
    c.users.fetch_sub(1, std::memory_order_release);
  }
  if (serial.context && __atomic_load_n(&serial.uart_fd, __ATOMIC_RELAXED) >= 0 && session_of(serial.context) == session)
    alive = 1;
  return alive;
}

void R52_Proc_EraseExtFlash(const R52_request_t* r) {
  log_write("DB", "EraseExtFlash buff_size:%d\n", FW_BLOCK_SIZE);
  uint8_t error = 0;
  int reason = FW_OK;
  if (!aux_mounted()) {
    log_error("Firmware erase refused: %s is not mounted\n", AUX_PARTITION);
    error = ERR_REFUSED;
  } else if (fw_prepare(&fw_upgrade, R52_session(r), &reason) != 0) {
    error = reason == FW_STAGING ? ERR_STAGING : ERR_REFUSED;
  }
  R52_Reply(r, nullptr, 0, error, FW_BLOCK_SIZE);
}

void R52_Proc_WriteExtFlash(const R52_request_t* r) {
  uint16_t block;
  memcpy(&block, r->data, sizeof block);
  int reason = FW_OK;
  if (!aux_mounted())
    reason = FW_NOT_MOUNTED;
  else
    fw_append(&fw_upgrade, R52_session(r), block, r->data + sizeof block, r->len - (int)sizeof block, &reason);
  if (reason != FW_OK && reason != FW_SEQUENCE && reason != FW_BUSY)
    log_write("FW_UPGR", "Block %u refused: %s.\n", block, fw_refusal_text(reason));
  R52_Reply(r, nullptr, 0, reason == FW_OK ? 0 : ERR_REFUSED, (uint16_t)reason);
}

void R52_Proc_FlashFW(const R52_request_t* r) {
  uint32_t p[2];
  memcpy(p, r->data, sizeof p);
  int reason = FW_OK;
  if (!aux_mounted())
    reason = FW_NOT_MOUNTED;
  else
    fw_flash(&fw_upgrade, R52_session(r), p[0], p[1], &reason);
  if (reason != FW_OK) {
    log_write("FW_UPGR", "Flash refused: %s.\n", fw_refusal_text(reason));
    R52_Reply(r, nullptr, 0, ERR_REFUSED, (uint16_t)reason);
    return;
  }
  db_write_log_text(&db, DB_LOG_SYSTEM, "System upgraded.");
  R52_Reply(r, nullptr, 0);
  heartbeat_terminate(TERM_REBOOT);
}

} // namespace

void fw_cmds_register() {
  fw_upgrade.owner_alive = session_alive;
  R52_Cmds_Register(R52_CMD_ERASE_EXT_FLASH, R52_Proc_EraseExtFlash, 0);
  R52_Cmds_Register(R52_CMD_WRITE_EXT_FLASH, R52_Proc_WriteExtFlash, 2);
  R52_Cmds_Register(R52_CMD_FLASH_FW, R52_Proc_FlashFW, 8);
}
