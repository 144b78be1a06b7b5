// Link commands of the parameter record: the public parameters both ways,
// the factory defaults and the serial number. Each answers before it saves,
// so a slow file system never delays the reply. Values are checked against
// the parameter table before they are taken (see R52_ERR_REFUSED).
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
  memcpy(serial, params_secret().serial, sizeof serial);
  R52_Reply(r, serial, sizeof serial);
}

void R52_Proc_SetSerial(const R52_request_t* r) {
  char serial[sizeof params.secret.serial];
  memcpy(serial, r->data, 8);
  // Always 'B', although the client's probe accepts only serials starting
  // with 'C': kept as the instrument has always done it.
  serial[0] = 'B';
  serial[8] = 0;
  // A serial the secret file could not hold would come back different
  // after a restart, and break the line it is written on.
  if (!param_text_storable(serial, (int)sizeof serial)) {
    log_error("Serial refused: a text the parameter file cannot hold; the previous one kept\n");
    R52_Reply(r, nullptr, 0, R52_ERR_REFUSED);
    return;
  }
  params_change([&](params_t* p) {
    memcpy(p->secret.serial, serial, sizeof serial);
    return 0;
  });
  R52_Reply(r, nullptr, 0);
  save_params(PARAMS_SAVE_SECRET);
}

void R52_Proc_GetParams(const R52_request_t* r) {
  R52_params w;
  const public_t p = params_public();
  params_to_wire(&p, &w);
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetParams(const R52_request_t* r) {
  R52_params w = R52_payload_as<R52_params>(r);
  int refused = params_change([&](params_t* p) { return params_from_wire(&w, &p->public_); });
  // The fields in range are taken and saved whatever the others were.
  R52_Reply(r, nullptr, 0, refused ? R52_ERR_REFUSED : 0, (uint16_t)refused);
  save_params(PARAMS_SAVE_PUBLIC);
  db_write_log_text(&db, DB_LOG_SYSTEM, "Parameters updated.");
}

void R52_Proc_SetDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_change([](params_t* p) {
    return params_save_defaults(p, params_files.public_default, params_files.public_, params_files.secret,
                                params_files.hal);
  });
}

void R52_Proc_LoadDefaultParams(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  params_change([](params_t* p) {
    return params_load_defaults(p, params_files.public_default, params_files.public_, params_files.secret,
                                params_files.hal);
  });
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
