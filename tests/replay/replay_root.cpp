/*
 * Builds the fixed root for a replay: it copies the committed tree into dir, makes the data
 * directory, points the sysroot at dir, and then writes four records through the store's own
 * writer at the default parameters' database paths. Each fill helper zeroes its record before
 * setting fields, so padding and unused entries are zero and the stored bytes are the same on
 * every run. Every timestamp is a fixed offset back from REPLAY_CLOCK.
 */
#include "replay_root.h"

#include "etc/sysroot.h"
#include "etc/params.h"
#include "store/db.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Every value depends on seed, so each second of a record carries its own values; for example,
// seed 100 gives 4 + 100 % 7 = 6 in the second field and 12, 1 and 40 as the last three.
db_gps_data_t gps(int seed) {
  return {1, 4 + seed % 7, 49.1875f + seed * 0.0005f, 16.625f - seed * 0.00025f, 230.5f + seed,
          12 + seed / 3600, (seed / 60) % 60, seed % 60};
}

void fill_survey(db_survey_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  r->id = DB_SURVEY;
  r->timestamp = (int)REPLAY_CLOCK - 7200;
  r->num_seconds = 45;
  // Survey seeds run from 0 to 44 and the alarm's from 100 to 299, so no two stored seconds share
  // GPS values.
  for (int i = 0; i < r->num_seconds; ++i) {
    r->flags[i] = i % 3;
    r->gamma_total[i] = 1200 + 7 * i;
    r->gm_total[i] = 30 + i;
    r->neut_total[i] = i % 5;
    r->dose[i] = 0.0125f * (float)(i + 1);
    r->dose_rate[i] = 95.5f + 0.25f * (float)i;
    r->gps_data[i] = gps(i);
  }
}

void fill_alarm(db_alarm_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  r->id = DB_ALARMS;
  r->timestamp = (int)REPLAY_CLOCK - 3600;
  r->alarm_mask = 0x0013; // gamma levels 1 and 2, neutron level 1
  r->num_survey_seconds = 200;
  r->gps_data = gps(7);
  for (int i = 0; i < r->num_survey_seconds; ++i) {
    r->flags[i] = i & 1;
    r->gamma_total[i] = 5000 + 13 * i;
    r->gm_total[i] = 80 + i;
    r->neut_total[i] = i % 9;
    r->dose[i] = 0.5f + 0.03125f * (float)i;
    r->dose_rate[i] = 1500.0f + 2.5f * (float)i;
    r->gps_data_s[i] = gps(100 + i);
  }
}

// Serves both text record types, which share these four fields; snprintf cuts the text to the
// record's buffer and always terminates it.
template <typename R> void fill_text(R* r, int kind, int ts, int type, const char* text) {
  memset((void*)r, 0, sizeof *r);
  r->id = kind;
  r->timestamp = ts;
  r->log_type = type;
  snprintf(r->text, sizeof r->text, "%s", text);
}

bool copy_tree(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  // overwrite_existing lets a root that already holds these files be laid again; on failure the
  // message names both paths and the system error.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) *error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
  return !ec;
}

} // namespace

int replay_root_prepare(const std::string& dir, std::string* error) {
  if (!copy_tree(TQ70_LINK_DATA_DIR "/root", dir, error)) return -1;
  std::error_code ec;
  fs::create_directories(dir + "/opt/data", ec);
  // The store's own writer lays the records where the daemon looks for
  // them: the built-in database paths, under the root.
  if (sysroot_set(dir.c_str()) != 0) {
    *error = "not an absolute path: " + dir;
    return -1;
  }
  auto p = std::make_unique<params_t>();
  params_init(p.get());
  auto d = std::make_unique<db_t>();
  // file only names the database in messages; db_init takes the built-in path itself, and the
  // sysroot set above places that path under dir.
  std::string file = dir + p->hal.db_path;
  if (db_init(d.get(), p->hal.db_path, p->hal.db_indices_path, DB_FLAG_CHECK) != 0 || db_open(d.get()) != 0) {
    *error = "cannot create the database " + file;
    db_shut(d.get());
    return -1;
  }
  auto survey = std::make_unique<db_survey_record_t>();
  auto alarm = std::make_unique<db_alarm_record_t>();
  auto log = std::make_unique<db_log_record_t>();
  auto calib = std::make_unique<db_calib_log_record_t>();
  fill_survey(survey.get());
  fill_alarm(alarm.get());
  fill_text(log.get(), DB_LOGS, (int)REPLAY_CLOCK - 10800, DB_LOG_SYSTEM, "System started - v. TQ70-2.1.0");
  fill_text(calib.get(), DB_CALIB_LOGS, (int)REPLAY_CLOCK - 86400, 2, "Dose rate calibrated: 1.125");
  // Each confirmed write waits up to 5000 ms, the first failure skips the rest, and the store is
  // shut on every path out.
  const int wait_ms = 5000;
  int rc = 0;
  // Each write is confirmed before the next, so the row ids are fixed.
  if (db_write_confirmed(d.get(), log.get(), sizeof *log, wait_ms) < 0 ||
      db_write_confirmed(d.get(), survey.get(), sizeof *survey, wait_ms) < 0 ||
      db_write_confirmed(d.get(), alarm.get(), sizeof *alarm, wait_ms) < 0 ||
      db_write_confirmed(d.get(), calib.get(), sizeof *calib, wait_ms) < 0) {
    *error = "cannot store the records of " + file;
    rc = -1;
  }
  db_shut(d.get());
  return rc;
}
