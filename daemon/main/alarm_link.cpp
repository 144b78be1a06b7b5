// The alarms' hooks and link commands.
#include "main/alarm_link.h"

#include "comm/broadcast.h"
#include "comm/client_leave.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "log/log.h"
#include "main/cs_stab.h"
#include "main/note_assign.h"
#include "main/status.h"
#include "main/survey_link.h"
#include "math/alarm.h"
#include "math/inhibit.h"
#include "store/db.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// Who set each inhibition (a client's link context), null: nobody or
// something that is not a client.
struct inhibit_owner_t {
  std::atomic<const void*> mixer{nullptr};
  std::atomic<const void*> alarm{nullptr};
  std::atomic<int> mixer_value{0}, alarm_value{0}; // what it set
};

inhibit_owner_t owner;

void cb_alarm_event(int mask, void*) {
  R52_Send_Alarm_Event(mask, broadcast_write, 0);
  status_brodcast(&status); // the status word follows at once
}

void write_record(const alarm_record_req_t* req, void*) {
  auto rec = std::make_unique<db_alarm_record_t>();
  memset(rec.get(), 0, sizeof *rec);
  rec->timestamp = req->timestamp;
  rec->alarm_mask = req->mask;
  rec->note_id = req->note_id;
  rec->update = req->update;
  if (req->history > 0) survey_save_to_alarm(req->history, rec.get());
  status_lock(&status);
  rec->gps_data.satelittes = status.gps_satellites;
  rec->gps_data.latitude = status.gps_latitude;
  rec->gps_data.longitude = status.gps_longitude;
  rec->gps_data.altitude = status.gps_altitude;
  rec->gps_data.hour = status.gps_hour;
  rec->gps_data.minute = status.gps_minute;
  rec->gps_data.second = status.gps_second;
  status_unlock(&status);
  int rc = db_write_alarm(&db, rec.get());
  if (rc < 0) log_error("Alarm record of %d (mask 0x%x) lost: the store refused it (%d)\n", req->timestamp, req->mask, rc);
}

void R52_Proc_ConfirmAlarms(const R52_request_t* r) {
  alarm_confirmation(&alarms, (int)R52_payload_as<uint32_t>(r));
  R52_Reply(r, nullptr, 0);
  R52_Send_Alarm_Event(alarm_status(&alarms), broadcast_write, 0);
  status_brodcast(&status);
}

void R52_Proc_GetInhibition(const R52_request_t* r) {
  int mixer, alarm;
  inhibit_get(&inhibit, &mixer, &alarm);
  R52_inhibition w = {(uint16_t)mixer, (uint16_t)alarm};
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetInhibition(const R52_request_t* r) {
  R52_inhibition w = R52_payload_as<R52_inhibition>(r);
  owner.mixer_value = w.mixer;
  owner.alarm_value = w.alarm;
  owner.mixer = w.mixer ? r->ctx : nullptr;
  owner.alarm = w.alarm ? r->ctx : nullptr;
  inhibit.mixer.store(w.mixer);
  alarm_set_inhibited(&alarms, w.alarm);
  R52_Reply(r, nullptr, 0);
}

// A client that inhibited and left (closed, crashed, or a vanished peer)
// must not keep the alarms silent: what it set is lifted, unless someone
// has changed the inhibition since.
// A Cs stabilisation run may have parked what the client set, to put it
// back when it ends: it is told first, so the value is dropped whichever
// of the two acts first.
void lift_on_leave(void* ctx, void*) {
  const void* c = ctx;
  bool alarm_owned = owner.alarm.compare_exchange_strong(c, nullptr);
  c = ctx;
  bool mixer_owned = owner.mixer.compare_exchange_strong(c, nullptr);
  if (alarm_owned || mixer_owned) cs_stab_inhibition_owner_left(&cs_stab, mixer_owned, alarm_owned);
  if (alarm_owned) {
    int set = owner.alarm_value;
    if (inhibit.alarm.compare_exchange_strong(set, 0))
      log_write("MAIN", "Alarm inhibition %d lifted: the client that set it has left.\n", set);
  }
  if (mixer_owned) {
    int set = owner.mixer_value;
    inhibit.mixer.compare_exchange_strong(set, 0);
  }
}

int attach_alarm_note(int id) { return alarm_add_note(&alarms, id); }

} // namespace

void alarm_link_init() {
  const alarm_hooks_t hooks = {cb_alarm_event, write_record, nullptr};
  alarm_init(&alarms, &hooks);
  R52_Cmds_Register(R52_CMD_CONFIRM_ALARMS, R52_Proc_ConfirmAlarms, 4);
  R52_Cmds_Register(R52_CMD_GET_INHIBITION, R52_Proc_GetInhibition, 0);
  R52_Cmds_Register(R52_CMD_SET_INHIBITION, R52_Proc_SetInhibition, sizeof(R52_inhibition));
  note_assign_register(NOTE_TYPE_ALARM, attach_alarm_note);
  client_leave_hook_add(lift_on_leave, nullptr);
}
