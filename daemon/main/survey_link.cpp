// The survey ring's hooks and link command.
#include "main/survey_link.h"

#include "comm/r52_cmds.h"
#include "log/log.h"
#include "main/note_assign.h"
#include "main/status.h"
#include "math/survey.h"
#include "store/db.h"

#include <cstring>
#include <ctime>

namespace {

// Field-by-field copy between the survey's and the store's GPS types. The store's field name is
// used as it stands.
void gps_to_db(const survey_gps_t& g, db_gps_data_t* out) {
  out->satelittes = g.satellites;
  out->latitude = g.latitude;
  out->longitude = g.longitude;
  out->altitude = g.altitude;
  out->hour = g.hour;
  out->minute = g.minute;
  out->second = g.second;
}

// Hook the ring calls with a minute's seconds. The timestamp counts back from now, so at time 1000
// with count 60 the record starts at 940. Seconds beyond count keep flag 0 from the memset. A
// refused record is only logged.
void save_minute(const survey_second_t* secs, int count, void*) {
  db_survey_record_t rec;
  memset(&rec, 0, sizeof rec);
  rec.timestamp = (int)time(nullptr) - count;
  rec.num_seconds = count;
  for (int i = 0; i < count; ++i) {
    rec.flags[i] = 1;
    rec.note_id[i] = secs[i].note_id;
    rec.gamma_total[i] = secs[i].gamma_total;
    rec.gm_total[i] = secs[i].gm_total;
    rec.neut_total[i] = secs[i].neut_total;
    rec.dose[i] = secs[i].dose;
    rec.dose_rate[i] = secs[i].dose_rate;
    gps_to_db(secs[i].gps, &rec.gps_data[i]);
  }
  int rc = db_write_survey(&db, &rec);
  if (rc < 0) log_error("Survey record of %d s lost: the store refused it (%d)\n", count, rc);
}

// Read under the lock, so every field of a fix comes from the same status round.
void gps_fix(survey_gps_t* fix, void*) {
  status_lock(&status);
  fix->satellites = status.gps_satellites;
  fix->latitude = status.gps_latitude;
  fix->longitude = status.gps_longitude;
  fix->altitude = status.gps_altitude;
  fix->hour = status.gps_hour;
  fix->minute = status.gps_minute;
  fix->second = status.gps_second;
  status_unlock(&status);
}

// Any nonzero payload turns recording on. The ring is switched first, then the record mirrors it
// for the status event.
void R52_Proc_RecordSurvey(const R52_request_t* r) {
  int on = R52_payload_as<uint32_t>(r) != 0;
  survey_set_recording(&survey, on);
  status_lock(&status);
  status.record_survey = on;
  status_unlock(&status);
  R52_Reply(r, nullptr, 0);
}

int attach_survey_note(int id) { return survey_add_note(&survey, id); }

} // namespace

// The ring is initialised before its command and note hook are connected, so neither can reach it
// uninitialised.
void survey_link_init() {
  survey_init(&survey, save_minute, gps_fix, nullptr);
  R52_Cmds_Register(R52_CMD_RECORD_SURVEY, R52_Proc_RecordSurvey, 4);
  note_assign_register(NOTE_TYPE_SURVEY, attach_survey_note);
}

void survey_link_shut() { survey_shut(&survey); }

// The static_assert keeps this buffer and the record's arrays the same length. n, the count
// survey_history filled, sets num_survey_seconds, so a short history gives a shorter record. The
// result is always 0.
int survey_save_to_alarm(int count, db_alarm_record_t* rec) {
  static_assert(DB_ALARM_SECONDS == SURVEY_ALARM_SECONDS);
  survey_second_t secs[SURVEY_ALARM_SECONDS];
  int n = survey_history(&survey, count, SURVEY_ALARM_SECONDS, secs);
  for (int i = 0; i < n; ++i) {
    rec->flags[i] = 1;
    rec->gamma_total[i] = secs[i].gamma_total;
    rec->gm_total[i] = secs[i].gm_total;
    rec->neut_total[i] = secs[i].neut_total;
    rec->dose[i] = secs[i].dose;
    rec->dose_rate[i] = secs[i].dose_rate;
    gps_to_db(secs[i].gps, &rec->gps_data_s[i]);
  }
  rec->num_survey_seconds = n;
  return 0;
}
