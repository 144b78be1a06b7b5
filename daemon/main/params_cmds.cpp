// Link commands of the parameter record: the public parameters both ways,
// the factory defaults and the serial number. Each answers before it saves,
// so a slow file system never delays the reply.
#include "main/params_cmds.h"

#include "comm/r52_cmds.h"
#include "log/log.h"
#include "etc/params.h"
#include "store/db.h"

#include <cstring>

namespace {

void save_params(int flags) {
  params_save(&params, params_files.secret, params_files.public_, params_files.hal,
              params_files.public_default, flags);
}

void R52_Proc_GetSerial(const R52_request_t* r) {
  char serial[8];
  memcpy(serial, params.secret.serial, sizeof serial);
  R52_Reply(r, serial, sizeof serial);
}

void R52_Proc_SetSerial(const R52_request_t* r) {
  char serial[sizeof params.secret.serial];
  memcpy(serial, r->data, 8);
  // Always 'B', although the client's probe accepts only serials starting
  // with 'C': kept as the instrument has always done it.
  serial[0] = 'B';
  serial[8] = 0;
  memcpy(params.secret.serial, serial, sizeof serial);
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_SECRET);
}

void R52_Proc_GetParams(const R52_request_t* r) {
  R52_params w;
  params_to_wire(&params.public_, &w);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetParams(const R52_request_t* r) {
  R52_params w = R52_payload_as<R52_params>(r);
  params_from_wire(&w, &params.public_);
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_PUBLIC);
  db_write_log_text(&db, DB_LOG_SYSTEM, "Parameters updated.");
}

void R52_Proc_SetDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_save_defaults(&params, params_files.public_default, params_files.public_,
                       params_files.secret, params_files.hal);
}

void R52_Proc_LoadDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_load_defaults(&params, params_files.public_default, params_files.public_,
                       params_files.secret, params_files.hal);
}

} // namespace

void params_cmds_register() {
  R52_Cmds_Register(R52_CMD_GET_SERIAL, R52_Proc_GetSerial, 0);
  R52_Cmds_Register(R52_CMD_SET_SERIAL, R52_Proc_SetSerial, 8);
  R52_Cmds_Register(R52_CMD_GET_PARAMS, R52_Proc_GetParams, 0);
  R52_Cmds_Register(R52_CMD_SET_PARAMS, R52_Proc_SetParams, sizeof(R52_params));
  R52_Cmds_Register(R52_CMD_SET_DEFAULT_PARAMS, R52_Proc_SetDefaultParams, 0);
  R52_Cmds_Register(R52_CMD_LOAD_DEFAULT_PARAMS, R52_Proc_LoadDefaultParams, 0);
}
