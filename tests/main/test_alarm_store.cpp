// An alarm episode's records in a real store: the record with its survey
// history at the start, the voice note attached to that same row by the
// episode's start time, and the update after the delay keeping both.
#include "etc/params.h"
#include "main/alarm_link.h"
#include "main/survey_link.h"
#include "math/alarm.h"
#include "math/bg.h"
#include "math/inhibit.h"
#include "math/survey.h"
#include "store/db.h"
#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// Stands in for the audio compressor: the note is stored as recorded.
int copy_note(const char* from, const char* to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return 0;
}

struct Row {
  int rows = 0, note_id = 0, seconds = 0, timestamp = 0, mask = 0;
};

Row alarm_rows(const std::string& file) {
  Row r;
  sqlite3* c = nullptr;
  sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c, "SELECT count(*), max(note_id), max(num_survey_seconds), max(timestamp), max(type) FROM db_alarms",
                     -1, &s, nullptr);
  if (s && sqlite3_step(s) == SQLITE_ROW)
    r = {sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), sqlite3_column_int(s, 2), sqlite3_column_int(s, 3),
         sqlite3_column_int(s, 4)};
  sqlite3_finalize(s);
  sqlite3_close(c);
  return r;
}

TEST(AlarmStore, NoteGoesToTheEpisodesRowAndTheUpdateKeepsItAndTheHistory) {
  TempDir dir;
  params_init(&params);
  snprintf(params.hal.note_raw_path, sizeof params.hal.note_raw_path, "%s/note", dir.path().c_str());
  snprintf(params.hal.note_cmpr_path, sizeof params.hal.note_cmpr_path, "%s/note.ogg", dir.path().c_str());
  params.public_.bg_acquire = 1;
  params.public_.gamma_alarm_status = 1;
  params.public_.gamma_alarm_threshold_count = 1;
  params.public_.alarm_delay = 5;
  params.public_.alarm_length = 120;
  params_publish();
  std::string file = dir.file("data.dbf");
  std::filesystem::create_directories(dir.file("ids"));
  ASSERT_EQ(0, db_init(&db, file.c_str(), (dir.path() + "/ids/").c_str(), DB_FLAG_CHECK));
  ASSERT_EQ(0, db_open(&db));
  db_set_note_compressor(&db, copy_note);
  survey_link_init();
  alarm_link_init();
  inhibit_set(&inhibit, 0, 0);
  bg_init(&bg);
  bg_gamma_add(&bg, 100, 0);

  // An episode start time that is not the clock's: the note must find the
  // row by the episode, not by when it is attached.
  const int t0 = 1500000000;
  int t = t0;
  auto second = [&](int gamma) {
    survey_add(&survey, gamma, 0, 0, 1.0f, 2.0f);
    alarm_add_gamma(&alarms, gamma);
    alarm_check_save_at(&alarms, t++);
  };
  for (int i = 0; i < 10; ++i) second(100);
  second(500);
  ASSERT_EQ(0, db_exec_sql(&db, "SELECT 1"));
  Row r = alarm_rows(file);
  ASSERT_EQ(1, r.rows);
  EXPECT_EQ(11, r.seconds);
  EXPECT_EQ(t0 + 10, r.timestamp);

  std::ofstream(params.hal.note_raw_path + std::string("_5.au")) << "a recorded note";
  ASSERT_EQ(0, alarm_add_note(&alarms, 5));
  ASSERT_EQ(0, db_exec_sql(&db, "SELECT 1"));
  r = alarm_rows(file);
  EXPECT_EQ(1, r.rows) << "the note goes to the episode's row";
  EXPECT_GT(r.note_id, 0);
  EXPECT_EQ(11, r.seconds) << "attaching a note keeps the history";

  for (int i = 0; i < 6; ++i) second(100);
  ASSERT_EQ(0, db_exec_sql(&db, "SELECT 1"));
  Row after = alarm_rows(file);
  EXPECT_EQ(1, after.rows);
  EXPECT_EQ(r.note_id, after.note_id) << "the update after the delay keeps the note";
  EXPECT_EQ(14, after.seconds) << "and brings the history up to date";
  EXPECT_EQ(t0 + 10, after.timestamp);
  db_shut(&db);
}

} // namespace
