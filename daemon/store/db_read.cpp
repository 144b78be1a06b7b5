// Reading records back: by id, id lists by date, calibration methods,
// memory usage.
//
// Every read holds read_mutex for its whole statement; the read connection
// is shared by the link threads and the assay loader. Stored sizes are never
// trusted: a BLOB is copied up to the size of its field, the rest cleared,
// text is cut to its field with a NUL, and counts that index arrays are
// clamped to the arrays.
#include "log/log.h"
#include "store/db_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// E_CONN means no read connection was loaded. E_PREPARE means a statement could not be prepared or
// a step failed. E_MISSING means no row matched or an argument was out of range.
constexpr int E_CONN = -1, E_PREPARE = -2, E_MISSING = -3;

// Holds read_mutex for as long as it lives.
struct reader_t {
  db_t* db;
  sqlite3* c;
  // The connection is loaded only after the lock is taken. c may be null, and callers then return
  // E_CONN while the destructor still unlocks.
  explicit reader_t(db_t* d) : db(d) {
    pthread_mutex_lock(&db->read_mutex);
    c = db_load_conn(&db->db_read);
  }
  ~reader_t() { pthread_mutex_unlock(&db->read_mutex); }
  // Copies are deleted so the mutex is unlocked exactly once.
  reader_t(const reader_t&) = delete;
  reader_t& operator=(const reader_t&) = delete;
};

// For example, clamp(75, 0, 60) is 60 and clamp(-3, 0, 60) is 0. It keeps stored counts within the
// arrays they index.
int clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// Selects the row id of one table: 0 with the statement on the row, or an
// error (a missing row is logged with missing_fmt).
template <class F>
int read_by_id(db_t* db, const char* sql, int id, const char* missing_fmt, F fill) {
  // rd is declared before st, so st is destroyed first and any statement cleanup runs while
  // read_mutex is still held.
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  db_stmt_t st;
  if (db_prepare(rd.c, sql, &st) != 0) {
    log_error("DB - cannot read: %s\n", sqlite3_errmsg(rd.c));
    return E_PREPARE;
  }
  sqlite3_bind_int(st.s, 1, id);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) {
    fill(st.s);
    return 0;
  }
  // No row is not a store error. It is logged through log_write with the caller's format and
  // returns E_MISSING.
  if (rc == SQLITE_DONE) {
    log_write("DB", missing_fmt, id);
    return E_MISSING;
  }
  // Any other step result shares E_PREPARE with a failed prepare.
  log_error("DB - cannot read: %s\n", sqlite3_errmsg(rd.c));
  return E_PREPARE;
}

// db_column_blob fills the whole temporary, so dst always receives a complete spectrum.
void column_spectrum(sqlite3_stmt* s, int col, db_spectrum_t* dst) {
  db_spectrum_t tmp;
  db_column_blob(s, col, &tmp, sizeof tmp);
  memcpy((void*)dst, &tmp, sizeof tmp);
}

// Builds the comma-separated list of db_calib_columns once per process, so columns a, b, c give
// "a, b, c". pthread_once makes concurrent first callers wait for that single build, and every
// call returns the same static buffer.
const char* calib_select_columns() {
  static char cols[1024];
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    size_t n = 0;
    for (int i = 0; i < db_calib_columns_num; ++i)
      n += (size_t)snprintf(cols + n, sizeof cols - n, "%s%s", i ? ", " : "", db_calib_columns[i]);
  });
  return cols;
}

// Reads the rows of rank 0..6 of the method selected by where (one int
// bound, or a text when name is given) into methods.
int read_method(db_t* db, const char* where, const int* id, const char* name,
                db_calib_method_record_t* methods) {
  // 1400 bytes holds the column list (at most 1023 characters) plus the fixed text and the longest
  // where clause passed here.
  char sql[1400];
  snprintf(sql, sizeof sql, "SELECT %s FROM db_calib WHERE %s AND rank >= 0 ORDER BY rank",
           calib_select_columns(), where);
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  db_stmt_t st;
  if (db_prepare(rd.c, sql, &st) != 0) {
    log_error("DB Calib method read error\n");
    return E_PREPARE;
  }
  // where holds one placeholder, and the caller passes either id or name to bind it.
  if (id) sqlite3_bind_int(st.s, 1, *id);
  if (name) sqlite3_bind_text(st.s, 1, name, -1, SQLITE_TRANSIENT);
  int rows = 0, rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    db_cal_method_t m;
    db_column_cal_method(st.s, 0, &m);
    // Rows with rank outside 0..DB_CALIB_RANKS-1 are skipped before counting, so they never index
    // method. A later row of the same rank overwrites an earlier one.
    if (m.rank < 0 || m.rank >= DB_CALIB_RANKS) continue;
    methods->method[m.rank] = m;
    // The first kept row has the lowest rank, since rows come ordered by rank, and it supplies
    // update_method.
    if (rows++ == 0) memcpy(methods->update_method, m.method_name, sizeof m.method_name);
  }
  // A step error gives E_PREPARE. Ending with no kept row gives E_MISSING, and methods stays as
  // the caller cleared it.
  if (rc != SQLITE_DONE || rows == 0) {
    log_error("DB Calib method read error\n");
    return rc != SQLITE_DONE ? E_PREPARE : E_MISSING;
  }
  return 0;
}

} // namespace

// Each by-id reader clears the record first, so a missing row or failed read leaves it zeroed. On
// success id holds the kind constant and record_id the row's id column.
int db_read_assay(db_t* db, int id, db_assay_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  return read_by_id(db,
                    "SELECT id, timestamp, assay_time, note_id, flags, dose, dr, spect, spect256, "
                    "results, gps_data FROM db_assay WHERE id = ?",
                    id, "DB ASSAY id:%d does not exist\n", [&](sqlite3_stmt* s) {
                      r->id = DB_ASSAY;
                      r->record_id = sqlite3_column_int(s, 0);
                      r->timestamp = sqlite3_column_int(s, 1);
                      r->assay_time = sqlite3_column_int(s, 2);
                      r->note_id = sqlite3_column_int(s, 3);
                      r->flags = sqlite3_column_int(s, 4);
                      r->dose = (float)sqlite3_column_double(s, 5);
                      r->dr = (float)sqlite3_column_double(s, 6);
                      column_spectrum(s, 7, &r->spect);
                      column_spectrum(s, 8, &r->spect256);
                      db_column_blob(s, 9, &r->result, sizeof r->result);
                      db_column_blob(s, 10, &r->gps_data, sizeof r->gps_data);
                    });
}

int db_read_identify(db_t* db, int id, db_identify_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  return read_by_id(db,
                    "SELECT id, timestamp, ident_time, note_id, flags, gm_total, neut_total, dose, "
                    "spect, spect256, gps_data FROM db_identify WHERE id = ?",
                    id, "DB IDENTIFY id:%d does not exist\n", [&](sqlite3_stmt* s) {
                      r->id = DB_IDENTIFY;
                      r->record_id = sqlite3_column_int(s, 0);
                      r->timestamp = sqlite3_column_int(s, 1);
                      r->ident_time = sqlite3_column_int(s, 2);
                      r->note_id = sqlite3_column_int(s, 3);
                      r->flags = sqlite3_column_int(s, 4);
                      r->gm_total = sqlite3_column_int(s, 5);
                      r->neut_total = sqlite3_column_int(s, 6);
                      r->dose = (float)sqlite3_column_double(s, 7);
                      column_spectrum(s, 8, &r->spect);
                      column_spectrum(s, 9, &r->spect256);
                      db_column_blob(s, 10, &r->gps_data, sizeof r->gps_data);
                    });
}

int db_read_survey(db_t* db, int id, db_survey_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  return read_by_id(db,
                    "SELECT id, timestamp, num_seconds, flags, gamma_total, gm_total, neut_total, "
                    "dose, dose_rate, gps_data, note_id, results FROM db_survey WHERE id = ?",
                    id, "DB Survey id %d does not exist\n", [&](sqlite3_stmt* s) {
                      r->id = DB_SURVEY;
                      r->record_id = sqlite3_column_int(s, 0);
                      r->timestamp = sqlite3_column_int(s, 1);
                      // A stored -2 becomes 0, and a value above DB_SURVEY_SECONDS becomes
                      // DB_SURVEY_SECONDS.
                      r->num_seconds = clamp(sqlite3_column_int(s, 2), 0, DB_SURVEY_SECONDS);
                      db_column_blob(s, 3, r->flags, sizeof r->flags);
                      db_column_blob(s, 4, r->gamma_total, sizeof r->gamma_total);
                      db_column_blob(s, 5, r->gm_total, sizeof r->gm_total);
                      db_column_blob(s, 6, r->neut_total, sizeof r->neut_total);
                      db_column_blob(s, 7, r->dose, sizeof r->dose);
                      db_column_blob(s, 8, r->dose_rate, sizeof r->dose_rate);
                      db_column_blob(s, 9, r->gps_data, sizeof r->gps_data);
                      db_column_blob(s, 10, r->note_id, sizeof r->note_id);
                      db_column_blob(s, 11, r->results, sizeof(db_assay_results_t));
                    });
}

int db_read_alarm(db_t* db, int id, db_alarm_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  return read_by_id(db,
                    "SELECT id, timestamp, type, gps_data, num_survey_seconds, flags, gamma_total, "
                    "gm_total, neut_total, dose, dose_rate, gps_data_s, note_id FROM db_alarms "
                    "WHERE id = ?",
                    id, "DB ALARM id:%d does not exist\n", [&](sqlite3_stmt* s) {
                      r->id = DB_ALARMS;
                      r->record_id = sqlite3_column_int(s, 0);
                      r->timestamp = sqlite3_column_int(s, 1);
                      // The type column is returned as alarm_mask.
                      r->alarm_mask = sqlite3_column_int(s, 2);
                      db_column_blob(s, 3, &r->gps_data, sizeof r->gps_data);
                      r->num_survey_seconds = clamp(sqlite3_column_int(s, 4), 0, DB_ALARM_SECONDS);
                      db_column_blob(s, 5, r->flags, sizeof r->flags);
                      db_column_blob(s, 6, r->gamma_total, sizeof r->gamma_total);
                      db_column_blob(s, 7, r->gm_total, sizeof r->gm_total);
                      db_column_blob(s, 8, r->neut_total, sizeof r->neut_total);
                      db_column_blob(s, 9, r->dose, sizeof r->dose);
                      db_column_blob(s, 10, r->dose_rate, sizeof r->dose_rate);
                      db_column_blob(s, 11, r->gps_data_s, sizeof r->gps_data_s);
                      r->note_id = sqlite3_column_int(s, 12);
                    });
}

namespace {

// Shared by both log kinds. The table name from db_kind_info(kind) is inserted with snprintf
// because SQLite cannot bind a table name, and id is set to kind.
template <class R> int read_log_kind(db_t* db, int id, R* r, int kind, const char* missing) {
  memset((void*)r, 0, sizeof *r);
  char sql[96];
  snprintf(sql, sizeof sql, "SELECT id, timestamp, type, desc FROM %s WHERE id = ?",
           db_kind_info(kind)->table);
  return read_by_id(db, sql, id, missing, [&](sqlite3_stmt* s) {
    r->id = kind;
    r->record_id = sqlite3_column_int(s, 0);
    r->timestamp = sqlite3_column_int(s, 1);
    r->log_type = sqlite3_column_int(s, 2);
    db_column_text(s, 3, r->text, sizeof r->text);
  });
}

} // namespace

int db_read_log(db_t* db, int id, db_log_record_t* r) {
  return read_log_kind(db, id, r, DB_LOGS, "DB LOG id:%d does not exist\n");
}

int db_read_calib_log(db_t* db, int id, db_calib_log_record_t* r) {
  return read_log_kind(db, id, r, DB_CALIB_LOGS, "DB CALIB LOG id:%d does not exist\n");
}

int db_read_stab(db_t* db, int id, db_stab_record_t* r) {
  memset((void*)r, 0, sizeof *r);
  return read_by_id(db,
                    "SELECT id, timestamp, result, pattern, selected_pp, found_pp, hv_old, hv_new, "
                    "gain_old, gain_new, spect FROM db_stab WHERE id = ?",
                    id, "DB STAB id:%d does not exist\n", [&](sqlite3_stmt* s) {
                      r->id = DB_STAB;
                      r->record_id = sqlite3_column_int(s, 0);
                      r->timestamp = sqlite3_column_int(s, 1);
                      r->result = sqlite3_column_int(s, 2);
                      r->pattern = sqlite3_column_int(s, 3);
                      r->selected_pp = (float)sqlite3_column_double(s, 4);
                      r->found_pp = (float)sqlite3_column_double(s, 5);
                      r->hv_old = sqlite3_column_int(s, 6);
                      r->hv_new = sqlite3_column_int(s, 7);
                      r->gain_old = (float)sqlite3_column_double(s, 8);
                      r->gain_new = (float)sqlite3_column_double(s, 9);
                      column_spectrum(s, 10, &r->spect);
                    });
}

// length is the smaller of the clamped file_size and the bytes actually stored. For example,
// file_size 5000 with 4800 stored bytes gives 4800, and a negative file_size gives 0 and copies
// nothing. Bytes of note->data past length are not cleared.
int db_read_note(db_t* db, int id, db_note_t* note, int* length) {
  *length = 0;
  return read_by_id(db, "SELECT note, file_size FROM db_notes WHERE id = ?", id,
                    "DB NOTE id:%d does not exist\n", [&](sqlite3_stmt* s) {
                      int stored = sqlite3_column_bytes(s, 0);
                      int size = clamp(sqlite3_column_int(s, 1), 0, DB_NOTE_MAX);
                      *length = std::min(size, stored);
                      const void* p = sqlite3_column_blob(s, 0);
                      if (p && *length > 0) memcpy(note->data, p, (size_t)*length);
                    });
}

// The name is copied out before the clear because input and output share the struct. Its last byte
// is forced to NUL so the bound text ends within the 16 bytes.
int db_read_calib_method(db_t* db, db_calib_method_record_t* methods) {
  char name[16];
  memcpy(name, methods->update_method, sizeof name);
  name[sizeof name - 1] = 0;
  memset((void*)methods, 0, sizeof *methods);
  return read_method(db, "method_name = ?", nullptr, name, methods);
}

// Only 1..6 pass, and the record is cleared first either way. The name comes from row id 7 *
// calib_method, so 2 looks up row 14, and every rank of that name is then read.
int db_read_calib_method2(db_t* db, int calib_method, db_calib_method_record_t* methods) {
  memset((void*)methods, 0, sizeof *methods);
  if (calib_method < 1 || calib_method > 6) {
    log_error("DB Calib method read error\n");
    return E_MISSING;
  }
  int id = 7 * calib_method;
  return read_method(db, "method_name = (SELECT method_name FROM db_calib WHERE id = ?)", &id,
                     nullptr, methods);
}

// The inputs are saved before the clear and put back, so the caller sees them in the result even
// on failure.
int db_read_calib_spect2(db_t* db, db_calib_spect_record_t* r) {
  int meas_method = r->meas_method, rank = r->rank;
  memset((void*)r, 0, sizeof *r);
  r->meas_method = meas_method;
  r->rank = rank;
  if (meas_method < 0 || meas_method > 6 || rank < -1 || rank >= DB_CALIB_RANKS) {
    log_error("DB CALIB SPECT error\n");
    return E_MISSING;
  }
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  db_stmt_t st;
  // Rank -1 reads the first row of rank -1 and ignores meas_method. Other ranks take the name from
  // row 7 * meas_method; for example, meas_method 3 with rank 2 reads the rank-2 row of the name
  // stored at row 21.
  const char* sql =
      rank < 0 ? "SELECT length(spect), spect, method_name FROM db_calib WHERE rank = -1"
               : "SELECT length(spect), spect, method_name FROM db_calib WHERE method_name = "
                 "(SELECT method_name FROM db_calib WHERE id = ?1) AND rank = ?2";
  if (db_prepare(rd.c, sql, &st) != 0) {
    log_error("DB CALIB SPECT error\n");
    return E_PREPARE;
  }
  if (rank >= 0) {
    sqlite3_bind_int(st.s, 1, 7 * meas_method);
    sqlite3_bind_int(st.s, 2, rank);
  }
  int rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) {
    log_error("DB CALIB SPECT error\n");
    return rc == SQLITE_DONE ? E_MISSING : E_PREPARE;
  }
  db_column_text(st.s, 2, r->method_name, sizeof r->method_name);
  // A NULL or empty spect leaves the cleared spectrum, and only the name is filled.
  if (sqlite3_column_int(st.s, 0) > 0) column_spectrum(st.s, 1, &r->spect);
  return 0;
}

int db_get_calibration_method_name(db_t* db, db_calibration_method_name_t* names) {
  memset(names, 0, sizeof *names);
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  db_stmt_t st;
  // In the order the methods were created, not an order SQLite happens to pick.
  if (db_prepare(rd.c,
                 "SELECT method_name FROM db_calib WHERE method_name != '' GROUP BY method_name "
                 "ORDER BY MIN(id)",
                 &st) != 0) {
    log_error("DB CALIB read error\n");
    return E_PREPARE;
  }
  int rc;
  // The step runs before the count test, so stopping at DB_CALIB_NAMES_MAX leaves rc at
  // SQLITE_ROW, which the check below accepts.
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW && names->count < DB_CALIB_NAMES_MAX)
    db_column_text(st.s, 0, names->name[names->count++], sizeof names->name[0]);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    log_error("DB CALIB read error\n");
    return E_PREPARE;
  }
  return 0;
}

// MAX over no matching rows still yields one NULL row, which sqlite3_column_int reads as 0. A type
// never calibrated therefore succeeds with timestamp 0.
int db_get_last_calibration_date(db_t* db, int type, int* timestamp) {
  *timestamp = 0;
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  db_stmt_t st;
  if (db_prepare(rd.c, "SELECT MAX(timestamp) FROM db_calib_logs WHERE type = ?", &st) != 0) {
    log_error("DB CALIB LOG cannot read data from calib_log table!\n");
    return E_PREPARE;
  }
  sqlite3_bind_int(st.s, 1, type);
  int rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) {
    log_error("DB CALIB LOG cannot read data from calib_log table!\n");
    return E_PREPARE;
  }
  *timestamp = sqlite3_column_int(st.s, 0);
  return 0;
}

// index_array is cleared up to max_num_index before any early return, and an unknown type returns
// E_PREPARE.
int db_read_indices(db_t* db, int date_from, int date_to, int type, int start_pos, int* index_array,
                    int max_num_index, int* num_indices, db_progress_t cb_progress) {
  *num_indices = 0;
  if (max_num_index > 0) memset(index_array, 0, sizeof(int) * (size_t)max_num_index);
  const db_kind_info_t* k = db_kind_info(type);
  if (!k) {
    log_error("DB cannot get indices!\n");
    return E_PREPARE;
  }
  long t0 = db_now_ms();
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  int total = 0;
  {
    db_stmt_t cnt;
    // total is the per-type count kept in db_idx and is used only for progress. If it cannot be
    // read it stays 0, and no progress is sent.
    if (db_prepare(rd.c, "SELECT num FROM db_idx WHERE table_type = ?", &cnt) == 0) {
      sqlite3_bind_int(cnt.s, 1, type);
      if (sqlite3_step(cnt.s) == SQLITE_ROW) total = sqlite3_column_int(cnt.s, 0);
    }
  }
  char sql[160];
  // The range applies only when both ends are non-zero; date_from 0, for example, lists every row
  // of the kind.
  int ranged = date_from != 0 && date_to != 0;
  // LIMIT -1 means no limit. OFFSET skips start_pos rows, and a negative start_pos is bound as 0.
  snprintf(sql, sizeof sql, "SELECT id FROM %s%s ORDER BY id LIMIT -1 OFFSET ?1", k->table,
           ranged ? " WHERE timestamp >= ?2 and timestamp <= ?3" : "");
  db_stmt_t st;
  if (db_prepare(rd.c, sql, &st) != 0) {
    log_error("DB cannot get indices!\n");
    return E_PREPARE;
  }
  sqlite3_bind_int(st.s, 1, std::max(start_pos, 0));
  if (ranged) {
    sqlite3_bind_int(st.s, 2, date_from);
    sqlite3_bind_int(st.s, 3, date_to);
  }
  int rows = 0, rc;
  // Reading stops without error once max_num_index ids are stored, and rc is tested only when the
  // loop ended before that.
  while (*num_indices < max_num_index && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    index_array[(*num_indices)++] = sqlite3_column_int(st.s, 0);
    // Progress is sent every 200 rows, so 400 of 1000 reports 40. Results of 0, or of 100 and
    // above, are not sent; that also covers a total smaller than the rows read.
    if (++rows % 200 == 0 && cb_progress && total > 0) {
      int percent = (int)((long long)rows * 100 / total);
      if (percent >= 1 && percent <= 99) cb_progress(percent, 0);
    }
  }
  if (*num_indices < max_num_index && rc != SQLITE_DONE) {
    log_error("DB cannot get indices!\n");
    return E_PREPARE;
  }
  log_write("DB2", "select indices time:%5.1ld ms.\n", db_now_ms() - t0);
  return 0;
}

// Every max field gets the same row_limit. counts maps kind numbers 1..DB_KINDS to their fields
// with index 0 unused, so its order must follow the kind numbering. A failed count returns
// E_PREPARE with the counts read so far.
int db_memory_usage(db_t* db, db_memory_usage_t* u) {
  memset(u, 0, sizeof *u);
  int limit = db_load(&db->row_limit);
  u->max_assay = u->max_ident = u->max_survey = u->max_stab = limit;
  u->max_calib = u->max_alarm = u->max_note = u->max_log = limit;
  int* counts[DB_KINDS + 1] = {nullptr, &u->survey, &u->ident, &u->log, &u->alarm,
                               &u->note, &u->stab,  &u->calib, &u->assay};
  reader_t rd(db);
  if (!rd.c) return E_CONN;
  for (int kind = 1; kind <= DB_KINDS; ++kind) {
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", db_kind_info(kind)->table);
    db_stmt_t st;
    if (db_prepare(rd.c, sql, &st) != 0 || sqlite3_step(st.s) != SQLITE_ROW) {
      log_error("DB - cannot count %s records\n", db_kind_info(kind)->name);
      return E_PREPARE;
    }
    *counts[kind] = sqlite3_column_int(st.s, 0);
  }
  return 0;
}

// Writes length raw bytes of note note_id to output_file. The heap buffer is freed on every path.
int db_save_note_from_table(db_t* db, int note_id, const char* output_file) {
  db_note_t* note = (db_note_t*)malloc(sizeof(db_note_t));
  int length = 0;
  if (!note || db_read_note(db, note_id, note, &length) != 0) {
    free(note);
    log_error("Cannot read note from database!\n");
    return -1;
  }
  FILE* f = fopen(output_file, "wb");
  if (!f) {
    free(note);
    log_error("Database create output note file!\n");
    return -1;
  }
  bool ok = fwrite(note->data, 1, (size_t)length, f) == (size_t)length;
  // fclose is checked as well, because buffered bytes reach the file only at close, and a failure
  // there would otherwise pass as success.
  ok = fclose(f) == 0 && ok;
  free(note);
  if (!ok) {
    log_error("Database create output note file!\n");
    return -1;
  }
  return 0;
}
