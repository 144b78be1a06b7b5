// What the writer thread does with each message: inserts, updates, deletes.
//
// Runs on the writer thread only, on the write connection, inside the
// transaction the writer opened (db_writer.cpp). Each message is atomic
// within it: making room under the row limit, storing attached voice notes
// and inserting the record either all happen or none does, so a power cut
// never leaves a half-stored record or a row count that disagrees with its
// table. Ids come from the id files and the table, whichever is higher, and
// the id files are advanced before the transaction commits, so an id is
// never handed out twice, even across a crash.
#include "log/log.h"
#include "etc/sysroot.h"
#include "store/db_internal.h"
#include "etc/params.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

namespace {

// Store errors, as logged: no connection, statement not prepared, not run.
constexpr int E_CONN = -1, E_PREPARE = -2, E_STEP = -3, E_INVALID = -4;

// All of body or none of it, nested in whatever transaction is open.
template <class F> int in_transaction(sqlite3* c, F body) {
  // A savepoint rather than BEGIN, so it nests inside the writer's open transaction; with no
  // transaction open, SQLite starts one for it.
  if (db_exec(c, "SAVEPOINT message") != 0) return E_STEP;
  int rc = body();
  // Body results of 0 or more (a row id, 0 or 1) pass through once the savepoint is released.
  if (rc >= 0 && db_exec(c, "RELEASE message") == 0) return rc;
  // Some errors end the open transaction on their own; when none is open there is nothing to roll
  // back to.
  if (!sqlite3_get_autocommit(c)) {
    sqlite3_exec(c, "ROLLBACK TO message", nullptr, nullptr, nullptr);
    sqlite3_exec(c, "RELEASE message", nullptr, nullptr, nullptr);
  }
  // A body error keeps its own code; a failed RELEASE becomes E_STEP.
  return rc < 0 ? rc : E_STEP;
}

// Runs sql with up to one int bound; 0 with *out set (0 for NULL), 1 when
// there is no row, negative on error.
int scalar(sqlite3* c, const char* sql, int* out, const int* arg = nullptr) {
  db_stmt_t st;
  if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
  if (arg) sqlite3_bind_int(st.s, 1, *arg);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return E_STEP;
  *out = sqlite3_column_int(st.s, 0);
  return 0;
}

int step_done(sqlite3_stmt* s) { return sqlite3_step(s) == SQLITE_DONE ? 0 : E_STEP; }

// Deletes the oldest rows until the table holds fewer than the row limit.
int make_room(db_t* db, sqlite3* c, int kind) {
  const db_kind_info_t* k = db_kind_info(kind);
  int limit = db_load(&db->row_limit);
  int count = 0;
  // db_idx's num is the count the triggers keep. The table is counted only when num says the table
  // is full.
  if (scalar(c, "SELECT num FROM db_idx WHERE table_type = ?", &count, &kind) != 0) return E_STEP;
  if (count < limit) return 0;
  // Never delete a record on the word of a drifted count.
  char sql[160];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", k->table);
  int actual = 0;
  if (scalar(c, sql, &actual) != 0) return E_STEP;
  if (actual != count) {
    log_error("DB - row count of %s was %d, the table holds %d; corrected.\n", k->table, count, actual);
    snprintf(sql, sizeof sql, "UPDATE db_idx SET num = %d WHERE table_type = %d", actual, kind);
    if (db_exec(c, sql) != 0) return E_STEP;
    count = actual;
  }
  snprintf(sql, sizeof sql, "SELECT MIN(id) FROM %s", k->table);
  char del[160];
  snprintf(del, sizeof del, "DELETE FROM %s WHERE id = ?", k->table);
  // Removes the lowest id one row at a time until count is below limit. With limit 500 and count
  // 500, one row is deleted, leaving room for the insert that follows. Each delete also fires the
  // delete trigger, so db_idx follows count.
  while (count >= limit) {
    int oldest = 0;
    if (scalar(c, sql, &oldest) != 0) return E_STEP;
    db_stmt_t st;
    if (db_prepare(c, del, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, oldest);
    if (step_done(st.s) != 0) return E_STEP;
    log_write("DB2", "row count:%6d, deleted row:%d %d, \n", count, kind, oldest);
    --count;
  }
  return 0;
}

// The id for a new row of kind; its id file is advanced before the commit.
int allocate_id(db_t* db, sqlite3* c, int kind) {
  // Hands the table's highest id to db_ids_take. For an empty table MAX is NULL, which reads as 0.
  const db_kind_info_t* k = db_kind_info(kind);
  char sql[96];
  snprintf(sql, sizeof sql, "SELECT MAX(id) FROM %s", k->table);
  int max_id = 0;
  // Only a negative result is an error here: MAX always yields one row.
  if (scalar(c, sql, &max_id) < 0) return E_STEP;
  return db_ids_take(db, kind, max_id);
}

// Room, id: the first steps of every insert.
int new_row(db_t* db, sqlite3* c, int kind) {
  // Room is made before the id is taken, both inside the caller's savepoint, so a failed insert
  // also undoes these deletes.
  int rc = make_room(db, c, kind);
  return rc < 0 ? rc : allocate_id(db, c, kind);
}

// Finds the newest row of table with this timestamp: 0 with id and note id,
// 1 when there is none.
int find_episode_row(sqlite3* c, const char* table, int timestamp, int* id, int* note_id) {
  // The newest row wins when several rows share the timestamp.
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT id, note_id FROM %s WHERE timestamp = ? ORDER BY id DESC LIMIT 1",
           table);
  db_stmt_t st;
  if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
  sqlite3_bind_int(st.s, 1, timestamp);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return E_STEP;
  *id = sqlite3_column_int(st.s, 0);
  *note_id = sqlite3_column_int(st.s, 1);
  return 0;
}

// Compresses raw note file_note_id and stores it (replacing stored note
// replace_id when non-zero): the stored note id, or 0 when there is none.
int attach_note(db_t* db, int file_note_id, int replace_id) {
  // A number of 0 or less means there is no raw note. Returning 0 means the record is stored
  // without a note.
  if (file_note_id <= 0) return 0;
  char name[PATH_MAX], raw[PATH_MAX], packed[PATH_MAX];
  // The raw name is the raw note path, an underscore, the number and ".au"; number 7 gives
  // "<note_raw_path>_7.au".
  snprintf(name, sizeof name, "%s_%d.au", params.hal.note_raw_path, file_note_id);
  if (sysroot_path(name, raw, sizeof raw) != 0 ||
      sysroot_path(params.hal.note_cmpr_path, packed, sizeof packed) != 0)
    return 0;
  // The compressor is read with an acquire load and may still be null, in which case the note is
  // skipped.
  db_note_compress_t compress = __atomic_load_n(&db->note_compress, __ATOMIC_ACQUIRE);
  if (!compress || compress(raw, packed) != 0) {
    log_error("Note compression failed!\n");
    log_write("DB", "Voice note %s is not stored%s.\n", raw, compress ? "" : " (no compressor)");
    return 0;
  }
  int id = db_store_note(db, packed, replace_id);
  // The compressed file is removed whether or not the note was stored.
  unlink(packed);
  // A failed store yields 0, never a negative id.
  return id > 0 ? id : 0;
}

// The note counts against its own row limit, so storing it may delete the oldest notes.
int insert_note(db_t* db, sqlite3* c, const void* data, int size) {
  int id = new_row(db, c, DB_NOTES);
  if (id < 0) return id;
  db_stmt_t st;
  if (db_prepare(c, "INSERT INTO db_notes (note,file_size,id,timestamp) VALUES (?,?,?,?)", &st) != 0)
    return E_PREPARE;
  db_bind_blob(st.s, 1, data, size);
  sqlite3_bind_int(st.s, 2, size);
  sqlite3_bind_int(st.s, 3, id);
  sqlite3_bind_int(st.s, 4, db_now_s());
  return step_done(st.s) == 0 ? id : E_STEP;
}

// ---- Assay and identify: insert, or replace the row of the same episode.

// The note an assay or identify row keeps: a replaced row keeps its own note
// unless a newly recorded one takes its place; a new row gets the new note,
// or the note id the record came with.
int episode_note(db_t* db, int save_note, int file_note_id, int target, int old_note, int note_id) {
  // Replacing a row: a fresh note is written over old_note, or stored as a new note, and wins only
  // if it was stored; otherwise the row keeps old_note. With old_note 12 and failed compression,
  // the row keeps 12.
  if (target) {
    int n = save_note ? attach_note(db, file_note_id, old_note) : 0;
    return n > 0 ? n : old_note;
  }
  // New row: it gets a new note when one was recorded (0 if that note could not be stored), or
  // else the note_id the record brought.
  return save_note ? attach_note(db, file_note_id, 0) : note_id;
}

void bind_spectrum_pair(sqlite3_stmt* s, int idx, const db_spectrum_t* a, const db_spectrum_t* b) {
  db_bind_blob(s, idx, a, sizeof *a);
  db_bind_blob(s, idx + 1, b, sizeof *b);
}

int store_assay(db_t* db, sqlite3* c, const db_assay_record_t* r) {
  return in_transaction(c, [&]() {
    // target is the id of the row to replace, or 0 when a new row is inserted.
    int target = 0, note = r->note_id, old_note = 0;
    if (r->overwrite) {
      int rc = find_episode_row(c, "db_assay", r->timestamp, &target, &old_note);
      if (rc < 0) return rc;
      // An overwrite with no matching row leaves target at 0, so the record is inserted.
      if (rc == 1)
        log_write("DB", "Assay of time %d to replace is not stored; stored as a new record.\n",
                  r->timestamp);
    }
    note = episode_note(db, r->save_note, r->file_note_id, target, old_note, note);
    // A replaced row keeps its id and its place under the row limit; only a new row makes room and
    // takes an id.
    int id = target ? target : new_row(db, c, DB_ASSAY);
    if (id < 0) return id;
    db_stmt_t st;
    // Both statements use the same numbered parameters, so one bind sequence serves the update and
    // the insert.
    const char* sql =
        target ? "UPDATE db_assay SET timestamp=?1, assay_time=?2, note_id=?3, flags=?4, dose=?5, "
                 "dr=?6, spect=?7, spect256=?8, results=?9, gps_data=?10 WHERE id=?11"
               : "INSERT INTO db_assay (timestamp, assay_time, note_id, flags, dose, dr, spect, "
                 "spect256, results, gps_data, id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
    if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, r->timestamp);
    sqlite3_bind_int(st.s, 2, r->assay_time);
    sqlite3_bind_int(st.s, 3, note);
    sqlite3_bind_int(st.s, 4, r->flags);
    // Doses in Gy are far below 1: an integer would keep nothing of them.
    sqlite3_bind_double(st.s, 5, r->dose);
    sqlite3_bind_double(st.s, 6, r->dr);
    bind_spectrum_pair(st.s, 7, &r->spect, &r->spect256);
    db_bind_blob(st.s, 9, &r->result, sizeof r->result);
    db_bind_blob(st.s, 10, &r->gps_data, sizeof r->gps_data);
    sqlite3_bind_int(st.s, 11, id);
    // Returns the row id, which db_store_committed logs.
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

int store_identify(db_t* db, sqlite3* c, const db_identify_record_t* r) {
  return in_transaction(c, [&]() {
    int target = 0, note = r->note_id, old_note = 0;
    if (r->overwrite) {
      // Unlike an assay, a missing row to overwrite is not logged; the record becomes a new row.
      int f = find_episode_row(c, "db_identify", r->timestamp, &target, &old_note);
      if (f < 0) return f;
    }
    note = episode_note(db, r->save_note, r->file_note_id, target, old_note, note);
    int id = target ? target : new_row(db, c, DB_IDENTIFY);
    if (id < 0) return id;
    db_stmt_t st;
    const char* sql =
        target ? "UPDATE db_identify SET timestamp=?1, ident_time=?2, note_id=?3, flags=?4, "
                 "gm_total=?5, neut_total=?6, dose=?7, spect=?8, spect256=?9, results=?10, "
                 "gps_data=?11 WHERE id=?12"
               : "INSERT INTO db_identify (timestamp, ident_time, note_id, flags, gm_total, "
                 "neut_total, dose, spect, spect256, results, gps_data, id) VALUES "
                 "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
    if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, r->timestamp);
    sqlite3_bind_int(st.s, 2, r->ident_time);
    sqlite3_bind_int(st.s, 3, note);
    sqlite3_bind_int(st.s, 4, r->flags);
    sqlite3_bind_int(st.s, 5, r->gm_total);
    sqlite3_bind_int(st.s, 6, r->neut_total);
    sqlite3_bind_double(st.s, 7, r->dose);
    bind_spectrum_pair(st.s, 8, &r->spect, &r->spect256);
    // Identification results are stored as a zero-length BLOB.
    sqlite3_bind_zeroblob(st.s, 10, 0);
    db_bind_blob(st.s, 11, &r->gps_data, sizeof r->gps_data);
    sqlite3_bind_int(st.s, 12, id);
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

// ---- Survey and alarm: arrays of one value per second.

int clamp_seconds(int n, int max, const char* what) {
  // Keeps n within 0..max and logs when it had to change it: a survey of 75 seconds keeps 60, one
  // of -3 keeps 0.
  if (n >= 0 && n <= max) return n;
  log_error("DB - %s record with %d seconds; %d kept.\n", what, n, n < 0 ? 0 : max);
  return n < 0 ? 0 : max;
}

int store_survey(db_t* db, sqlite3* c, const db_survey_record_t* r) {
  // n bounds only num_seconds and which notes are attached; the per-second arrays are always
  // stored whole, all DB_SURVEY_SECONDS entries.
  int n = clamp_seconds(r->num_seconds, DB_SURVEY_SECONDS, "survey");
  return in_transaction(c, [&]() {
    int notes[DB_SURVEY_SECONDS] = {};
    // Notes go through the write connection inside this savepoint, so a failed insert also removes
    // the notes stored for it.
    for (int i = 0; i < n; ++i)
      if (r->note_id[i] > 0) notes[i] = attach_note(db, r->note_id[i], 0);
    int id = new_row(db, c, DB_SURVEY);
    if (id < 0) return id;
    db_stmt_t st;
    if (db_prepare(c,
                   "INSERT INTO db_survey (timestamp, num_seconds, flags, gamma_total, gm_total, "
                   "neut_total, dose, dose_rate, gps_data, note_id, results, id) VALUES "
                   "(?,?,?,?,?,?,?,?,?,?,?,?)",
                   &st) != 0)
      return E_PREPARE;
    sqlite3_bind_int(st.s, 1, r->timestamp);
    sqlite3_bind_int(st.s, 2, n);
    db_bind_blob(st.s, 3, r->flags, sizeof r->flags);
    db_bind_blob(st.s, 4, r->gamma_total, sizeof r->gamma_total);
    db_bind_blob(st.s, 5, r->gm_total, sizeof r->gm_total);
    db_bind_blob(st.s, 6, r->neut_total, sizeof r->neut_total);
    db_bind_blob(st.s, 7, r->dose, sizeof r->dose);
    db_bind_blob(st.s, 8, r->dose_rate, sizeof r->dose_rate);
    db_bind_blob(st.s, 9, r->gps_data, sizeof r->gps_data);
    // Binds the stored note ids, not the raw numbers the record came with; an entry is 0 where no
    // note was stored.
    db_bind_blob(st.s, 10, notes, sizeof notes);
    db_bind_blob(st.s, 11, r->results, sizeof(db_assay_results_t));
    sqlite3_bind_int(st.s, 12, id);
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

int store_alarm(db_t* db, sqlite3* c, const db_alarm_record_t* r) {
  int n = clamp_seconds(r->num_survey_seconds, DB_ALARM_SECONDS, "alarm");
  return in_transaction(c, [&]() {
    int target = 0, old_note = 0;
    if (r->update) {
      int f = find_episode_row(c, "db_alarms", r->timestamp, &target, &old_note);
      if (f < 0) return f;
      if (f == 1)
        log_write("DB", "Alarm of time %d to update is not stored; stored as a new record.\n",
                  r->timestamp);
    }
    // An update keeps the stored note unless a new one is stored; a new row has no note unless one
    // is stored.
    int note = target ? old_note : 0;
    if (r->note_id > 0) {
      int m = attach_note(db, r->note_id, old_note);
      // On an update, a failed new note (m == 0) keeps old_note; on a new row, m is taken as it
      // is.
      if (m > 0 || !target) note = m;
    }
    db_stmt_t st;
    // With no seconds, an existing row keeps its arrays and gps_data and the row id is returned. A
    // new row with no seconds still goes through the full insert below.
    if (target && n == 0) {
      // An update that only attaches a note or widens the mask keeps the
      // stored history.
      if (db_prepare(c, "UPDATE db_alarms SET type = ?, note_id = ? WHERE id = ?", &st) != 0)
        return E_PREPARE;
      sqlite3_bind_int(st.s, 1, r->alarm_mask);
      sqlite3_bind_int(st.s, 2, note);
      sqlite3_bind_int(st.s, 3, target);
      return step_done(st.s) == 0 ? target : E_STEP;
    }
    int id = target ? target : new_row(db, c, DB_ALARMS);
    if (id < 0) return id;
    const char* sql =
        target ? "UPDATE db_alarms SET timestamp=?1, type=?2, gps_data=?3, num_survey_seconds=?4, "
                 "flags=?5, gamma_total=?6, gm_total=?7, neut_total=?8, dose=?9, dose_rate=?10, "
                 "gps_data_s=?11, note_id=?12 WHERE id=?13"
               : "INSERT INTO db_alarms (timestamp, type, gps_data, num_survey_seconds, flags, "
                 "gamma_total, gm_total, neut_total, dose, dose_rate, gps_data_s, note_id, id) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
    if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, r->timestamp);
    sqlite3_bind_int(st.s, 2, r->alarm_mask);
    db_bind_blob(st.s, 3, &r->gps_data, sizeof r->gps_data);
    sqlite3_bind_int(st.s, 4, n);
    db_bind_blob(st.s, 5, r->flags, sizeof r->flags);
    db_bind_blob(st.s, 6, r->gamma_total, sizeof r->gamma_total);
    db_bind_blob(st.s, 7, r->gm_total, sizeof r->gm_total);
    db_bind_blob(st.s, 8, r->neut_total, sizeof r->neut_total);
    db_bind_blob(st.s, 9, r->dose, sizeof r->dose);
    db_bind_blob(st.s, 10, r->dose_rate, sizeof r->dose_rate);
    db_bind_blob(st.s, 11, r->gps_data_s, sizeof r->gps_data_s);
    sqlite3_bind_int(st.s, 12, note);
    sqlite3_bind_int(st.s, 13, id);
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

// ---- Logs, calibration logs (same layout) and stabilisations.

int store_log(db_t* db, sqlite3* c, const db_log_record_t* r, int kind) {
  // kind is DB_LOGS or DB_CALIB_LOGS. The two records share one layout, so a calibration log is
  // read through db_log_record_t and written to its own kind's table.
  return in_transaction(c, [&]() {
    int id = new_row(db, c, kind);
    if (id < 0) return id;
    char sql[96];
    snprintf(sql, sizeof sql, "INSERT INTO %s (timestamp, type, desc, id) VALUES (?,?,?,?)",
             db_kind_info(kind)->table);
    db_stmt_t st;
    if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, r->timestamp);
    sqlite3_bind_int(st.s, 2, r->log_type);
    // At most 255 bytes of text are stored, even when the buffer has no terminating NUL.
    db_bind_text(st.s, 3, r->text, sizeof r->text - 1);
    sqlite3_bind_int(st.s, 4, id);
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

int store_stab(db_t* db, sqlite3* c, const db_stab_record_t* r) {
  return in_transaction(c, [&]() {
    int id = new_row(db, c, DB_STAB);
    if (id < 0) return id;
    db_stmt_t st;
    if (db_prepare(c,
                   "INSERT INTO db_stab (timestamp, result, pattern, selected_pp, found_pp, hv_old, "
                   "hv_new, gain_old, gain_new, spect, id) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                   &st) != 0)
      return E_PREPARE;
    // The row is stamped with the current wall clock, not with the record's timestamp.
    sqlite3_bind_int(st.s, 1, db_now_s());
    sqlite3_bind_int(st.s, 2, r->result);
    sqlite3_bind_int(st.s, 3, r->pattern);
    sqlite3_bind_double(st.s, 4, r->selected_pp);
    sqlite3_bind_double(st.s, 5, r->found_pp);
    sqlite3_bind_int(st.s, 6, r->hv_old);
    sqlite3_bind_int(st.s, 7, r->hv_new);
    sqlite3_bind_double(st.s, 8, r->gain_old);
    sqlite3_bind_double(st.s, 9, r->gain_new);
    db_bind_blob(st.s, 10, &r->spect, sizeof r->spect);
    sqlite3_bind_int(st.s, 11, id);
    return step_done(st.s) == 0 ? id : E_STEP;
  });
}

// ---- Calibration methods and spectra (rows of db_calib are only updated).

void cut_name(char* dst, const char* src, size_t width) {
  // Copies at most width-1 bytes and terminates, so an unterminated 16-byte name keeps 15
  // characters.
  size_t n = strnlen(src, width - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Updates the seven rows (ranks 0..6) of the method named update_method inside one savepoint; it
// never inserts rows. Returns 0, or E_INVALID when a new name is empty or already taken, or a rank
// row is missing.
int store_calib_method(sqlite3* c, const db_calib_method_record_t* r) {
  char old_name[16];
  cut_name(old_name, r->update_method, sizeof old_name);
  return in_transaction(c, [&]() {
    std::string sql = "UPDATE db_calib SET ";
    for (int i = 0; i < db_calib_columns_num; ++i)
      sql += std::string(i ? ", " : "") + db_calib_columns[i] + " = ?";
    // With 32 columns, the SET uses ?1..?32 and the WHERE uses ?33 for the old name and ?34 for
    // the rank.
    int where = db_calib_columns_num + 1;
    sql += " WHERE method_name = ?" + std::to_string(where) + " AND rank = ?" + std::to_string(where + 1);
    db_stmt_t st, taken;
    // taken counts rows that carry the new name but not the old one, so keeping the old name
    // passes and only another method's name is refused.
    if (db_prepare(c, sql.c_str(), &st) != 0 ||
        db_prepare(c, "SELECT COUNT(*) FROM db_calib WHERE method_name = ? AND method_name != ?",
                   &taken) != 0)
      return E_PREPARE;
    db_cal_method_t rows[DB_CALIB_RANKS];
    // The first pass checks every rank before any row changes, so refusing rank 5 leaves ranks
    // 0..4 untouched.
    for (int rank = 0; rank < DB_CALIB_RANKS; ++rank) {
      db_cal_method_t& m = rows[rank];
      m = r->method[rank];
      cut_name(m.method_name, r->method[rank].method_name, sizeof m.method_name);
      cut_name(m.component, r->method[rank].component, sizeof m.component);
      cut_name(m.unit, r->method[rank].unit, sizeof m.unit);
      // A nameless method would vanish from the list; one that takes another
      // method's name would merge with it.
      if (!m.method_name[0]) {
        log_error("DB - calibration method %s: empty new name refused\n", old_name);
        return E_INVALID;
      }
      sqlite3_reset(taken.s);
      sqlite3_bind_text(taken.s, 1, m.method_name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(taken.s, 2, old_name, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(taken.s) != SQLITE_ROW) return E_STEP;
      if (sqlite3_column_int(taken.s, 0) > 0) {
        log_error("DB - calibration method name %s is used by another method\n", m.method_name);
        return E_INVALID;
      }
    }
    for (int rank = 0; rank < DB_CALIB_RANKS; ++rank) {
      db_cal_method_t& m = rows[rank];
      // valid is derived rather than taken from the record: a rank counts when its spectrum is
      // enabled or it has a component name.
      m.valid = m.spect_enabled || m.component[0] ? 1 : 0;
      sqlite3_reset(st.s);
      sqlite3_clear_bindings(st.s);
      db_bind_cal_method(st.s, 1, &m, rank);
      // Rows are matched by the old name, so renaming "A" to "B" changes rank 0 to B while ranks
      // 1..6 are still found as A.
      sqlite3_bind_text(st.s, where, old_name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st.s, where + 1, rank);
      if (step_done(st.s) != 0) return E_STEP;
      // Anything but one changed row refuses the message, and the savepoint undoes the ranks
      // already written.
      if (sqlite3_changes(c) != 1) {
        log_error("DB - calibration method %s has no row of rank %d\n", old_name, rank);
        return E_INVALID;
      }
    }
    return 0;
  });
}

// A single UPDATE, so no savepoint is needed. It replaces one slot's spectrum and enables it, and
// never inserts a row.
int store_calib_spect(sqlite3* c, const db_calib_spect_record_t* r) {
  char name[16];
  cut_name(name, r->method_name, sizeof name);
  // Ranks run from -1 to 6; anything else is refused before any SQL runs.
  if (r->rank < -1 || r->rank >= DB_CALIB_RANKS) {
    log_error("DB - calibration spectrum of rank %d refused\n", r->rank);
    return E_INVALID;
  }
  db_stmt_t st;
  // Rank -1 is the one common background slot, whatever method is named.
  const char* sql = r->rank < 0
                        ? "UPDATE db_calib SET spect = ?1, spect_enabled = 1 WHERE rank = -1"
                        : "UPDATE db_calib SET spect = ?1, spect_enabled = 1 WHERE method_name = ?2 "
                          "AND rank = ?3";
  if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
  db_bind_blob(st.s, 1, &r->spect, sizeof r->spect);
  if (r->rank >= 0) {
    sqlite3_bind_text(st.s, 2, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st.s, 3, r->rank);
  }
  if (step_done(st.s) != 0) return E_STEP;
  // No row matched, so the named method has no such rank.
  if (sqlite3_changes(c) == 0) {
    log_error("DB - no calibration method %s with rank %d\n", name, r->rank);
    return E_INVALID;
  }
  return 0;
}

// ---- Deletes.

int store_delete(db_t* db, sqlite3* c, const db_delete_msg_t* m) {
  // Unknown kinds are refused before any SQL, since the table name goes into the statement text.
  const db_kind_info_t* k = db_kind_info(m->database);
  if (!k) {
    log_error("DB - delete of record kind %d refused\n", m->database);
    return E_INVALID;
  }
  int rc = in_transaction(c, [&]() {
    char sql[96];
    db_stmt_t st;
    // Empties the kind's table; the delete trigger lowers db_idx's count for each row.
    if (m->delete_all_tables) {
      snprintf(sql, sizeof sql, "DELETE FROM %s", k->table);
      if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
      return step_done(st.s);
    }
    snprintf(sql, sizeof sql, "DELETE FROM %s WHERE id = ?", k->table);
    if (db_prepare(c, sql, &st) != 0) return E_PREPARE;
    sqlite3_bind_int(st.s, 1, m->row_id);
    if (step_done(st.s) != 0) return E_STEP;
    // 1 marks an id that is not stored; it is logged but is not an error.
    return sqlite3_changes(c) == 1 ? 0 : 1;
  });
  if (rc == 1) log_write("DB", "DB %s id:%d does not exist\n", k->name, m->row_id);
  // The id files are removed only after the delete succeeded, where a missing row still counts as
  // success.
  if (rc >= 0 && m->delete_indices_files) db_id_files_remove(db);
  return rc < 0 ? rc : 0;
}

// ---- Copying the database file.

int copy_bytes(int from, int to) {
  // Copies in 64 KiB chunks until end of file, retrying reads and writes interrupted by a signal
  // and finishing partial writes. A write of 0 bytes counts as failure. Returns 0 or -1.
  const size_t chunk = 64 * 1024;
  char* buf = (char*)malloc(chunk);
  if (!buf) return -1;
  int rc = 0;
  for (;;) {
    ssize_t n = read(from, buf, chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  free(buf);
  return rc;
}

// Bytes 18 and 19 of the file header say which journal the file uses: 2 the
// write-ahead log, 1 the rollback journal. A copy has no log beside it.
int mark_rollback_journal(int fd) {
  // Header bytes {2,2} become {1,1}; a file already at {1,1} is left as it is. Returns -1 on a
  // short read or write.
  unsigned char v[2];
  if (pread(fd, v, 2, 18) != 2) return -1;
  if (v[0] != 2 && v[1] != 2) return 0;
  const unsigned char legacy[2] = {1, 1};
  return pwrite(fd, legacy, 2, 18) == 2 ? 0 : -1;
}

int store_copy(db_t* db, sqlite3* c, const db_copy_msg_t* m) {
  // dest must be terminated within its array and must not be empty.
  if (!memchr(m->dest, 0, sizeof m->dest) || !m->dest[0]) return E_INVALID;
  char src[PATH_MAX], dest[PATH_MAX], tmp[PATH_MAX + 8];
  if (db_file_path(db, src, sizeof src) != 0 || sysroot_path(m->dest, dest, sizeof dest) != 0) {
    log_error("DB - copy of the database to %s refused: path too long\n", m->dest);
    return E_INVALID;
  }
  // The writer runs this between transactions, and the checkpoint thread
  // is held off: nothing is committed or moved into the file until the copy
  // is complete.
  pthread_mutex_lock(&db->checkpoint_mutex);
  // The full checkpoint moves committed pages into the main file, so the byte copy holds every
  // committed record.
  int rc = db_checkpoint_full(db, c);
  if (rc < 0) {
    pthread_mutex_unlock(&db->checkpoint_mutex);
    return rc;
  }
  // The copy is written as dest.new and then renamed, so dest is either the old file or a complete
  // copy.
  snprintf(tmp, sizeof tmp, "%s.new", dest);
  int in = open(src, O_RDONLY | O_CLOEXEC);
  int out = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Each step runs only if the one before succeeded; the journal mark and the fsync apply to the
  // copy, not to the source.
  bool ok = in >= 0 && out >= 0 && copy_bytes(in, out) == 0 && mark_rollback_journal(out) == 0 &&
            fsync(out) == 0;
  // errno is kept before close and unlock can change it, for the log line below.
  int err = errno;
  if (in >= 0) close(in);
  if (out >= 0) ok = close(out) == 0 && ok;
  // The source is no longer read after this point, so the lock is released before the rename.
  pthread_mutex_unlock(&db->checkpoint_mutex);
  if (ok) ok = rename(tmp, dest) == 0;
  if (!ok) {
    log_error("DB - cannot copy the database to %s: %s\n", dest, strerror(err ? err : errno));
    unlink(tmp);
    return E_STEP;
  }
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", dest);
  // The directory is synced so the rename itself survives a power cut.
  int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  log_write("DB", "Database copied to %s.\n", dest);
  return 0;
}

// One entry per message kind: the length a message must have, the prefix of its commit log line
// and its error format.
struct kind_handler_t {
  int kind;
  int size; // exact message size; 0: variable
  const char* tag;
  const char* error_fmt;
};

// An identify message carries only the pointer message, so its size is that of
// db_save_identify_record_t, not of the record.
const kind_handler_t handlers[] = {
    {DB_ASSAY, sizeof(db_assay_record_t), "Assay  ", "DB Assay store error:%d!\n"},
    {DB_IDENTIFY, sizeof(db_save_identify_record_t), "Identify  ", "DB Identify store error:%d!\n"},
    {DB_SURVEY, sizeof(db_survey_record_t), "Survey    ", "DB Survey store error:%d!\n"},
    {DB_LOGS, sizeof(db_log_record_t), "Log       ", "DB Log store error:%d!\n"},
    {DB_CALIB_LOGS, sizeof(db_calib_log_record_t), "Calib log ", "DB Calib log store error:%d!\n"},
    {DB_ALARMS, sizeof(db_alarm_record_t), "Alarm     ", "DB Alarm store error:%d!\n"},
    {DB_STAB, sizeof(db_stab_record_t), "Stab       ", "DB Stab store error:%d!\n"},
    {DB_CALIB_METHOD, sizeof(db_calib_method_record_t), "Calib method ", "DB Calib method update error:%d!\n"},
    {DB_CALIB_SPECT, sizeof(db_calib_spect_record_t), "Calib spect       ", "DB Calib spect update error:%d!\n"},
    {DB_MSG_DELETE, sizeof(db_delete_msg_t), "Delete ", "DB Delete error:%d!\n"},
    {DB_MSG_EXEC, 0, "Statement ", "DB Statement error:%d!\n"},
    {DB_MSG_COPY, sizeof(db_copy_msg_t), "Copy ", "DB Copy error:%d!\n"},
};

const kind_handler_t* handler_of(const void* msg, int len) {
  // The kind is read with memcpy because the message may not be aligned for an int.
  if (len < (int)sizeof(int)) return nullptr;
  int kind;
  memcpy(&kind, msg, sizeof kind);
  for (const kind_handler_t& k : handlers) {
    if (k.kind != kind) continue;
    // Fixed kinds must match their size exactly, and a statement must be longer than its kind
    // code. An assay message of the wrong length, or a 4-byte statement, finds no handler.
    bool fits = k.size ? k.size == len : len > (int)sizeof(int);
    // The first entry with the kind decides; a wrong length refuses the message and no further
    // entry is tried.
    return fits ? &k : nullptr;
  }
  return nullptr;
}

int dispatch(db_t* db, sqlite3* c, int kind, const void* msg, int len) {
  switch (kind) {
  case DB_ASSAY: return store_assay(db, c, (const db_assay_record_t*)msg);
  case DB_IDENTIFY: {
    db_save_identify_record_t m;
    memcpy(&m, msg, sizeof m);
    // A null record pointer is refused before it is read.
    if (!m.record) return E_INVALID;
    return store_identify(db, c, m.record);
  }
  case DB_SURVEY: return store_survey(db, c, (const db_survey_record_t*)msg);
  case DB_LOGS:
  case DB_CALIB_LOGS: return store_log(db, c, (const db_log_record_t*)msg, kind);
  case DB_ALARMS: return store_alarm(db, c, (const db_alarm_record_t*)msg);
  case DB_STAB: return store_stab(db, c, (const db_stab_record_t*)msg);
  case DB_CALIB_METHOD: return store_calib_method(c, (const db_calib_method_record_t*)msg);
  case DB_CALIB_SPECT: return store_calib_spect(c, (const db_calib_spect_record_t*)msg);
  case DB_MSG_DELETE: return store_delete(db, c, (const db_delete_msg_t*)msg);
  case DB_MSG_COPY: return store_copy(db, c, (const db_copy_msg_t*)msg);
  case DB_MSG_EXEC: {
    const char* sql = (const char*)msg + sizeof(int);
    // The SQL must end with a NUL inside the message. It runs as given and may hold several
    // statements.
    if (memchr(sql, 0, (size_t)len - sizeof(int)) == nullptr) return E_INVALID;
    char* err = nullptr;
    int rc = sqlite3_exec(c, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) log_error("DB - db_proccess_sql - errno:%d\n", rc);
    sqlite3_free(err);
    return rc == SQLITE_OK ? 0 : E_STEP;
  }
  }
  return E_INVALID;
}

} // namespace

// Stores the note file's bytes, replacing note db_note_id when that id is positive and still
// stored, and otherwise as a new note row. Returns the note id or a negative store error.
int db_store_note(db_t* db, const char* file_name, int db_note_id) {
  sqlite3* c = db_load_conn(&db->db_write);
  if (!c) return E_CONN;
  FILE* f = fopen(file_name, "rb");
  if (!f) {
    log_error("Cannot load note from temporary file.\n");
    return E_PREPARE;
  }
  uint8_t* data = (uint8_t*)malloc(DB_NOTE_MAX);
  int size = data ? (int)fread(data, 1, DB_NOTE_MAX, f) : 0;
  // A file of exactly DB_NOTE_MAX bytes is not cut. One byte more marks it as longer, and only the
  // first DB_NOTE_MAX bytes are kept.
  bool longer = data && size == DB_NOTE_MAX && fgetc(f) != EOF;
  fclose(f);
  if (!data) return E_PREPARE;
  if (longer) log_write("DB", "Voice note %s is longer than %d bytes; cut.\n", file_name, DB_NOTE_MAX);
  int rc = E_STEP;
  if (db_note_id > 0) {
    db_stmt_t st;
    if (db_prepare(c, "UPDATE db_notes SET note = ?,file_size = ? WHERE id = ?", &st) != 0) {
      rc = E_PREPARE;
    } else {
      db_bind_blob(st.s, 1, data, size);
      sqlite3_bind_int(st.s, 2, size);
      sqlite3_bind_int(st.s, 3, db_note_id);
      // 0 changed rows means the note is gone; rc 0 then leads to a new note below.
      if (step_done(st.s) == 0) rc = sqlite3_changes(c) == 1 ? db_note_id : 0;
    }
  }
  // A note to replace that is gone (or none named) becomes a new note.
  if (db_note_id <= 0 || rc == 0) rc = insert_note(db, c, data, size);
  free(data);
  return rc;
}

// Tells the writer how to run a message: batched in its transaction, alone, or outside any
// transaction.
db_msg_mode_t db_message_mode(const void* msg, int len) {
  const kind_handler_t* h = handler_of(msg, len);
  if (!h) return DB_MODE_ALONE; // refused alone, with its log line
  switch (h->kind) {
  case DB_MSG_DELETE: return DB_MODE_ALONE;
  // A statement may be one that cannot run in a transaction; a copy must
  // come between transactions.
  case DB_MSG_EXEC:
  case DB_MSG_COPY: return DB_MODE_NO_TXN;
  default: return DB_MODE_BATCH;
  }
}

// Returns what the handler returned: a row id or 0 on success, or a negative store error, which is
// logged with the kind's format.
int db_store_message(db_t* db, const void* msg, int len) {
  const kind_handler_t* h = handler_of(msg, len);
  int kind = 0;
  // The kind is read only for the log line; a message shorter than an int is logged as kind 0.
  if (len >= (int)sizeof(int)) memcpy(&kind, msg, sizeof kind);
  if (!h) {
    log_error("DB - writer message of kind %d (%s) with %d bytes ignored\n", kind, db_kind_name(kind),
              len);
    return E_INVALID;
  }
  sqlite3* c = db_load_conn(&db->db_write);
  int rc = c ? dispatch(db, c, kind, msg, len) : E_CONN;
  if (rc < 0) log_error(h->error_fmt, rc);
  return rc;
}

// Called after the commit with the result db_store_message returned and the elapsed milliseconds;
// it writes nothing to the database.
void db_store_committed(db_t*, const void* msg, int len, int result, long ms) {
  const kind_handler_t* h = handler_of(msg, len);
  if (!h) return;
  // The sender's overwrite flag is set to 1 through the record pointer, only once the identify row
  // is committed.
  if (h->kind == DB_IDENTIFY && result > 0) {
    db_save_identify_record_t m;
    memcpy(&m, msg, sizeof m);
    int* overwrite = (int*)(void*)((char*)m.record + offsetof(db_identify_record_t, overwrite));
    __atomic_store_n(overwrite, 1, __ATOMIC_RELEASE);
  }
  // A positive result is the row id. Deletes, copies, statements and calibration updates return 0
  // and log only the time.
  if (result > 0)
    log_write("DB2", "%sinserted id:%6d, time:%5.1ld ms.\n", h->tag, result, ms);
  else
    log_write("DB2", "%stime:%5.1ld ms.\n", h->tag, ms);
}
