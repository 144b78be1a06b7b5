// Link commands of the measurement: background re-acquisition and the
// simulator's alarm replay.
#include "main/meas_cmds.h"

#include "comm/r52_cmds.h"
#include "hw/acq.h"
#include "log/log.h"
#include "math/bg.h"

namespace {

void R52_Proc_ReacquireBackground(const R52_request_t* r) {
  bg_reacquire(&bg);
  R52_Reply(r, nullptr, 0);
}

// Only the data simulator can replay an alarm; elsewhere the request is
// answered with an error rather than silently ignored.
void R52_Proc_SimulateAlarm(const R52_request_t* r) {
  uint32_t type = R52_payload_as<uint32_t>(r);
  int rc = acq_make_alarm(&acq, (int)type);
  if (rc != 0) log_write("HW", "Alarm simulation asked for, but no data simulator runs.\n");
  R52_Reply(r, nullptr, 0, rc == 0 ? 0 : 1);
}

// Commands the instrument acknowledges without a payload.
void R52_Proc_ReplyOnly(const R52_request_t* r) { R52_Reply(r, nullptr, 0); }

} // namespace

void meas_cmds_register() {
  R52_Cmds_Register(R52_CMD_REACQUIRE_BACKGROUND, R52_Proc_ReacquireBackground, 0);
  R52_Cmds_Register(R52_CMD_SIMULATE_ALARM, R52_Proc_SimulateAlarm, 4);
  R52_Cmds_Register(R52_CMD_SET_ADC_PARAM, R52_Proc_ReplyOnly, 0);
}
