// The database schema, its version check and the set-aside of files that
// cannot be used as they are.
//
// A file is never deleted here: an older version, a corrupt file or a
// database that is not ours is renamed next to the database path (with its
// journal, which belongs to it) and a new database is created in its place,
// so calibrations and records in it can still be recovered.
#include "log/log.h"
#include "store/db_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Each string creates one table, run in this order by db_schema_create inside one transaction. The
// table names must match the kind table in db_sql.cpp, because the row-count triggers and
// make_room build their SQL from those names.
const char* const create_tables[] = {
    "CREATE TABLE db_assay (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, assay_time INTEGER, "
    "note_id INTEGER, flags INTEGER, dose INTEGER, dr INTEGER, spect BLOB, spect256 BLOB, "
    "results BLOB, gps_data BLOB)",
    "CREATE TABLE db_identify (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, ident_time INTEGER, "
    "note_id INTEGER, flags INTEGER, gm_total INTEGER, neut_total INTEGER, dose FLOAT, spect BLOB, "
    "spect256 BLOB, results BLOB, gps_data BLOB)",
    "CREATE TABLE db_survey (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, num_seconds INTEGER, "
    "flags BLOB, gamma_total BLOB, gm_total BLOB, neut_total BLOB, dose BLOB, dose_rate BLOB, "
    "gps_data BLOB, note_id BLOB, results BLOB)",
    "CREATE TABLE db_alarms (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, type INTEGER, "
    "gps_data BLOB, num_survey_seconds INTEGER, flags BLOB, gamma_total BLOB, gm_total BLOB, "
    "neut_total BLOB, dose BLOB, dose_rate BLOB, gps_data_s BLOB, note_id INTEGER)",
    "CREATE TABLE db_logs (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, type INTEGER, desc TEXT)",
    "CREATE TABLE db_calib_logs (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, type INTEGER, "
    "desc TEXT)",
    "CREATE TABLE db_version (id INTEGER PRIMARY KEY NOT NULL, version INTEGER, serial TEXT)",
    "CREATE TABLE db_notes (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, note BLOB, "
    "file_size INTEGER)",
    "CREATE TABLE db_stab (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, result INTEGER, "
    "pattern INTEGER, selected_pp FLOAT, found_pp FLOAT, hv_old INTEGER, hv_new INTEGER, "
    "gain_old FLOAT, gain_new FLOAT, spect BLOB)",
};

// Builds db_calib's CREATE from db_calib_columns and picks each column's type by its name.
// method_name, component_name and unit are TEXT. Any name containing "_time" (meas_time,
// calib_time, bg_time), plus rank, enabled, spect_enabled and valid, are INTEGER. Everything else,
// for example limits or roi3_high, is FLOAT. The column order follows db_calib_columns exactly.
std::string create_calib_table() {
  std::string sql = "CREATE TABLE db_calib (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER";
  for (int i = 0; i < db_calib_columns_num; ++i) {
    const char* col = db_calib_columns[i];
    bool is_text = strcmp(col, "method_name") == 0 || strcmp(col, "component_name") == 0 ||
                   strcmp(col, "unit") == 0;
    bool is_int = strstr(col, "_time") || strcmp(col, "rank") == 0 || strcmp(col, "enabled") == 0 ||
                  strcmp(col, "spect_enabled") == 0 || strcmp(col, "valid") == 0;
    sql += std::string(", ") + col + (is_text ? " TEXT" : is_int ? " INTEGER" : " FLOAT");
  }
  return sql + ", spect BLOB, spect256 BLOB)";
}

// For each kind 1..DB_KINDS this creates an insert trigger and a delete trigger on the kind's
// table, adding or subtracting 1 from that kind's num in db_idx. For example, an insert into the
// table of kind 3 sets num to its old value plus 1 where table_type = 3. The kind's db_idx row
// must already exist, or the UPDATE changes nothing.
int create_triggers(sqlite3* c) {
  char sql[512];
  for (int kind = 1; kind <= DB_KINDS; ++kind) {
    const db_kind_info_t* k = db_kind_info(kind);
    const char* events[2] = {"insert", "delete"};
    for (int e = 0; e < 2; ++e) {
      snprintf(sql, sizeof sql,
               "CREATE TRIGGER db_idx_after_%s_%s AFTER %s ON %s BEGIN UPDATE db_idx SET num = "
               "(SELECT num FROM db_idx WHERE table_type = %d) %c 1 WHERE table_type = %d; END",
               events[e], k->trigger_word, e == 0 ? "INSERT" : "DELETE", k->table, kind,
               e == 0 ? '+' : '-', kind);
      // Stops at the first failed statement; the caller's transaction then rolls back the triggers
      // already made.
      if (db_exec(c, sql) != 0) return -1;
    }
  }
  return 0;
}

// Ids 1..42: six methods "Not defined k" of seven ranks each (rank 0 is the
// background "BG"); id 0 is the common background spectrum slot, rank -1.
int insert_calib_methods(sqlite3* c) {
  std::string sql = "INSERT INTO db_calib (id, timestamp";
  for (int i = 0; i < db_calib_columns_num; ++i) sql += std::string(", ") + db_calib_columns[i];
  sql += ") VALUES (?, 0";
  for (int i = 0; i < db_calib_columns_num; ++i) sql += ", ?";
  sql += ")";
  db_stmt_t st;
  if (db_prepare(c, sql.c_str(), &st) != 0) return -1;
  // Worked ids: id 1 is method 1, rank 0 ("Not defined 1", component "BG", valid 1). Id 9 is
  // method 2, rank 1. Id 42 is method 6, rank 6. Id 0 has an empty name and rank -1.
  for (int id = 0; id <= 42; ++id) {
    // Reset and cleared before each row, so no value bound for the previous id carries over.
    sqlite3_reset(st.s);
    sqlite3_clear_bindings(st.s);
    int method = (id + 6) / 7; // 0 for the common slot
    int rank = id == 0 ? -1 : (id - 1) % 7;
    char name[32] = "";
    if (id > 0) snprintf(name, sizeof name, "Not defined %d", method);
    sqlite3_bind_int(st.s, 1, id);
    for (int i = 0; i < db_calib_columns_num; ++i) {
      const char* col = db_calib_columns[i];
      int idx = i + 2;
      if (strcmp(col, "method_name") == 0)
        sqlite3_bind_text(st.s, idx, name, -1, SQLITE_TRANSIENT);
      else if (strcmp(col, "component_name") == 0)
        sqlite3_bind_text(st.s, idx, id > 0 && rank == 0 ? "BG" : "", -1, SQLITE_STATIC);
      else if (strcmp(col, "unit") == 0)
        sqlite3_bind_text(st.s, idx, "", -1, SQLITE_STATIC);
      else if (strcmp(col, "meas_time") == 0)
        sqlite3_bind_int(st.s, idx, id > 0 ? 60 : 0);
      else if (strcmp(col, "calib_time") == 0)
        sqlite3_bind_int(st.s, idx, id > 0 ? 300 : 0);
      else if (strcmp(col, "bg_time") == 0)
        sqlite3_bind_int(st.s, idx, id > 0 ? 600 : 0);
      else if (strcmp(col, "rank") == 0)
        sqlite3_bind_int(st.s, idx, rank);
      else if (strcmp(col, "valid") == 0)
        sqlite3_bind_int(st.s, idx, id > 0 && rank == 0 ? 1 : 0);
      else
        sqlite3_bind_int(st.s, idx, 0);
    }
    if (sqlite3_step(st.s) != SQLITE_DONE) return -1;
  }
  return 0;
}

int file_exists(const char* path) { return access(path, F_OK) == 0; }

// Opens the file again after it was moved aside: the caller creates the new
// database on the next open.
int set_aside(sqlite3** c, const char* file, const char* suffix, const char* why) {
  // The connection is closed before the rename so no handle keeps using the file under its old
  // name; *c is left null on both outcomes.
  sqlite3_close_v2(*c);
  *c = nullptr;
  char moved[PATH_MAX];
  if (db_move_aside(file, suffix, moved, sizeof moved) != 0) {
    log_error("DB - %s: %s, and it cannot be moved aside: %s\n", file, why, strerror(errno));
    // -2 tells the caller the database cannot be used; 1 tells it the file is gone and the next
    // open creates a fresh one.
    return -2;
  }
  log_error("DB - %s: %s; kept as %s, a new database is created.\n", file, why, moved);
  return 1;
}

} // namespace

// Creates the whole schema in one BEGIN IMMEDIATE transaction: the tables, db_calib, db_idx, the
// triggers, one db_idx row per kind with num 0, the version row and the 43 db_calib rows. Any
// failure rolls all of it back, so a file is never left with part of a schema and no version row.
// Returns 0 or -1.
int db_schema_create(sqlite3* c) {
  if (db_exec(c, "BEGIN IMMEDIATE") != 0) return -1;
  int rc = 0;
  for (const char* sql : create_tables)
    if (rc == 0) rc = db_exec(c, sql);
  // db_calib comes after db_stab and before db_idx.
  if (rc == 0) rc = db_exec(c, create_calib_table().c_str());
  if (rc == 0) rc = db_exec(c, "CREATE TABLE db_idx (id INTEGER PRIMARY KEY NOT NULL, table_type INTEGER, num INTEGER)");
  if (rc == 0) rc = create_triggers(c);
  // The db_idx rows go in after the triggers but before any record row, so every kind starts at 0
  // and each later insert or delete keeps its count.
  for (int kind = 1; kind <= DB_KINDS && rc == 0; ++kind) {
    char sql[96];
    snprintf(sql, sizeof sql, "INSERT INTO db_idx (table_type, num) VALUES (%d, 0)", kind);
    rc = db_exec(c, sql);
  }
  if (rc == 0) {
    char sql[96];
    snprintf(sql, sizeof sql, "INSERT INTO db_version (version, serial) VALUES (%d, '%s')", DB_VERSION,
             DB_SERIAL);
    rc = db_exec(c, sql);
  }
  // db_calib is not a kind table, so these 43 inserts fire no trigger.
  if (rc == 0) rc = insert_calib_methods(c);
  if (rc == 0) return db_exec(c, "COMMIT");
  sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
  return -1;
}

// Renames file to file+suffix, or to file+suffix+".n" for n = 1..99 when that name is taken. For
// example, "a.db" with ".v3" tries "a.db.v3", then "a.db.v3.1". Returns 0 with the new name in
// moved_to, or -1 with errno from rename, or EEXIST when every name is taken or too long.
int db_move_aside(const char* file, const char* suffix, char* moved_to, size_t size) {
  char dest[PATH_MAX];
  for (int n = 0; n < 100; ++n) {
    int len = n == 0 ? snprintf(dest, sizeof dest, "%s%s", file, suffix)
                     : snprintf(dest, sizeof dest, "%s%s.%d", file, suffix, n);
    if (len >= (int)sizeof dest) break;
    if (file_exists(dest)) continue;
    if (rename(file, dest) != 0) return -1;
    // A hot journal belongs to the file it was written for; left behind it
    // would be played into the new database.
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      std::string from = std::string(file) + side, to = std::string(dest) + side;
      // Side files are moved as far as possible; a failed rename here does not undo the main
      // rename.
      if (file_exists(from.c_str())) rename(from.c_str(), to.c_str());
    }
    snprintf(moved_to, size, "%s", dest);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// Returns 0 when the file can be used as it is (including a freshly created schema), 1 when it was
// moved aside and must be opened again, and -2 on failure. A read-only connection never creates or
// moves anything, so any problem there returns -2.
int db_schema_check(db_t* db, sqlite3** c, const char* file, int read_only) {
  int verbose = db_open_verbose(db);
  db_stmt_t st;
  if (db_prepare(*c, "SELECT version FROM db_version", &st) != 0) {
    int err = sqlite3_errcode(*c);
    if (read_only) {
      if (verbose) log_error("DB - read connection: %s\n", sqlite3_errmsg(*c));
      return -2;
    }
    // A failed prepare means either the file cannot be read as a database or it has no db_version
    // table; only the first case is set aside here.
    if (err == SQLITE_NOTADB || err == SQLITE_CORRUPT)
      return set_aside(c, file, ".bad", "not a database or corrupt");
    db_stmt_t count;
    if (db_prepare(*c, "SELECT count(*) FROM sqlite_master", &count) != 0 ||
        sqlite3_step(count.s) != SQLITE_ROW) {
      err = sqlite3_errcode(*c);
      if (err == SQLITE_NOTADB || err == SQLITE_CORRUPT)
        return set_aside(c, file, ".bad", "not a database or corrupt");
      if (verbose) log_error("Cannot check/create database error:%d!!!\n", err);
      return -2;
    }
    int tables = sqlite3_column_int(count.s, 0);
    sqlite3_finalize(count.s);
    count.s = nullptr;
    // A file with no schema objects gets our schema. A file that has tables but no db_version is
    // kept whole under ".bad" rather than mixed with ours.
    if (tables > 0) return set_aside(c, file, ".bad", "a database without a version, not ours");
    if (db_schema_create(*c) != 0) {
      if (verbose) {
        log_error("DB Problem creating database.\n");
        log_error("Cannot check/create database error:%d!!!\n", sqlite3_errcode(*c));
      }
      return -2;
    }
    log_write("DB", "Database created.\n");
    return 0;
  }
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) {
    // A db_version table without a row is accepted as the current version.
    if (verbose) log_write("DB", "DB check database db_version: no row\n");
    return 0;
  }
  if (rc != SQLITE_ROW) {
    int err = sqlite3_errcode(*c);
    sqlite3_finalize(st.s);
    st.s = nullptr;
    if (!read_only && (err == SQLITE_NOTADB || err == SQLITE_CORRUPT))
      return set_aside(c, file, ".bad", "corrupt");
    if (verbose) log_error("Cannot check/create database error:%d!!!\n", err);
    return -2;
  }
  int version = sqlite3_column_int(st.s, 0);
  sqlite3_finalize(st.s);
  st.s = nullptr;
  if (version == DB_VERSION) return 0;
  // A file of a newer version is left untouched and refused rather than set aside.
  if (version > DB_VERSION || read_only) {
    if (verbose) {
      log_error("Wrong database version.\n");
      log_error("Cannot check/create database error:%d!!!\n", -1);
    }
    return -2;
  }
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".v%d", version);
  int moved = set_aside(c, file, suffix, "older database version");
  if (moved == 1) log_write("DB", "Database updating...\n");
  return moved;
}
