// Small helpers of the data store: the kind table, statements, paths.
#include "log/log.h"
#include "etc/sysroot.h"
#include "store/db_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// db_kind_info indexes this table by kind code minus one, so entry n must describe kind n+1 and
// there must be exactly DB_KINDS entries.
const db_kind_info_t kinds[DB_KINDS] = {
    {DB_SURVEY, "db_survey", "survey", "survey", "survey"},
    {DB_IDENTIFY, "db_identify", "identify", "identify", "identify"},
    {DB_LOGS, "db_logs", "log", "log", "log"},
    {DB_ALARMS, "db_alarms", "alarm", "alarm", "alarm"},
    {DB_NOTES, "db_notes", "note", "note", "note"},
    {DB_STAB, "db_stab", "stab", "stab", "stabilisation"},
    {DB_CALIB_LOGS, "db_calib_logs", "calib", "calib_logs", "calibration log"},
    {DB_ASSAY, "db_assay", "assay", "assay", "assay"},
};

} // namespace

// create_calib_table, insert_calib_methods and store_calib_method use this column order. So do
// db_bind_cal_method and db_column_cal_method, whose field sequence is fixed. A column added or
// moved here must be added or moved at the same place in those two helpers.
const char* const db_calib_columns[] = {
    "method_name", "component_name", "unit",      "bg_value",      "value1",      "value2",
    "value3",      "value4",         "value5",    "value6",        "meas_time",   "calib_time",
    "bg_time",     "rank",           "enabled",   "spect_enabled", "valid",       "correction_factor",
    "limits",      "alarm_limit",    "roi1_low",  "roi1_high",     "roi2_low",    "roi2_high",
    "roi3_low",    "roi3_high",      "roi4_low",  "roi4_high",     "roi5_low",    "roi5_high",
    "roi6_low",    "roi6_high",
};
const int db_calib_columns_num = sizeof db_calib_columns / sizeof db_calib_columns[0];

// Returns null for anything outside 1..DB_KINDS, which callers use to refuse unknown kinds.
const db_kind_info_t* db_kind_info(int kind) {
  if (kind < 1 || kind > DB_KINDS) return nullptr;
  return &kinds[kind - 1];
}

// Message codes that are not record kinds fall through to the switch, so a log line can name every
// message.
const char* db_kind_name(int kind) {
  if (const db_kind_info_t* k = db_kind_info(kind)) return k->name;
  switch (kind) {
  case DB_CALIB_METHOD: return "calibration method";
  case DB_CALIB_SPECT: return "calibration spectrum";
  case DB_MSG_DELETE: return "delete";
  case DB_MSG_EXEC: return "statement";
  case DB_MSG_COPY: return "copy";
  default: return "unknown";
  }
}

// Acquire loads and release stores for fields shared between threads: a thread that loads a value
// also sees the writes made before it was stored.
int db_load(const int* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void db_store_int(int* field, int value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }
sqlite3* db_load_conn(sqlite3* const* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void db_store_conn(sqlite3** field, sqlite3* value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

int db_file_path(db_t* db, char* out, size_t size) { return sysroot_path(db->db_path, out, size); }

// Appends the kind's id_file to db_indices_path and resolves the result through sysroot_path.
// Returns -1 for an unknown kind or when the joined path needs 512 bytes or more.
int db_id_file_path(db_t* db, int kind, char* out, size_t size) {
  const db_kind_info_t* k = db_kind_info(kind);
  if (!k) return -1;
  char joined[512];
  if (snprintf(joined, sizeof joined, "%s%s", db->db_indices_path, k->id_file) >= (int)sizeof joined)
    return -1;
  return sysroot_path(joined, out, size);
}

// True when the failure count is 0, 300, 600 and so on, so a file that keeps failing to open is
// logged once per 300 attempts.
int db_open_verbose(db_t* db) { return db->open_failures % 300 == 0; }

// Finalizes whatever st held before preparing, so one db_stmt_t can be prepared again. A null
// connection leaves st empty and returns -1.
int db_prepare(sqlite3* c, const char* sql, db_stmt_t* st) {
  sqlite3_finalize(st->s);
  st->s = nullptr;
  if (!c) return -1;
  return sqlite3_prepare_v2(c, sql, -1, &st->s, nullptr) == SQLITE_OK ? 0 : -1;
}

// With SQLITE_STATIC the data is not copied, so it must stay valid until the statement has stepped
// and been reset or finalized.
void db_bind_blob(sqlite3_stmt* s, int idx, const void* data, int size) {
  sqlite3_bind_blob(s, idx, data, size, SQLITE_STATIC);
}

// Binds at most width bytes, so a fixed-size field filled to the end without a NUL binds only its
// own bytes; SQLITE_TRANSIENT makes SQLite copy them.
void db_bind_text(sqlite3_stmt* s, int idx, const char* text, size_t width) {
  sqlite3_bind_text(s, idx, text, (int)strnlen(text, width), SQLITE_TRANSIENT);
}

// Copies as much of the column as fits and zeroes the rest. A 20-byte BLOB read into a 32-byte
// struct fills 20 bytes and clears 12; a NULL or empty column clears all of dst.
void db_column_blob(sqlite3_stmt* s, int col, void* dst, size_t size) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  size_t take = p && n > 0 ? std::min(size, (size_t)n) : 0;
  if (take) memcpy(dst, p, take);
  memset((char*)dst + take, 0, size - take);
}

// Always leaves dst terminated: at most width-1 bytes are copied and the rest zeroed, so a 20-byte
// text read into a 16-byte field keeps 15 characters.
void db_column_text(sqlite3_stmt* s, int col, char* dst, size_t width) {
  const unsigned char* p = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  size_t take = p && n > 0 ? std::min(width - 1, (size_t)n) : 0;
  if (take) memcpy(dst, p, take);
  memset(dst + take, 0, width - take);
}

int db_exec(sqlite3* c, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_write("DB", "SQL failed (%s): %s\n", err ? err : sqlite3_errstr(rc), sql);
    sqlite3_free(err);
    return -1;
  }
  return 0;
}

// Monotonic milliseconds, for measuring durations; this is not wall time.
long db_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int db_now_s() { return (int)time(nullptr); }

// Binds the 32 db_calib columns from index i on, in db_calib_columns order; rank comes from the
// argument, not from m->rank.
void db_bind_cal_method(sqlite3_stmt* s, int i, const db_cal_method_t* m, int rank) {
  db_bind_text(s, i++, m->method_name, sizeof m->method_name);
  db_bind_text(s, i++, m->component, sizeof m->component);
  db_bind_text(s, i++, m->unit, sizeof m->unit);
  sqlite3_bind_double(s, i++, m->bg_value);
  for (int k = 0; k < 6; ++k) sqlite3_bind_double(s, i++, m->value[k]);
  sqlite3_bind_int(s, i++, m->meas_time);
  sqlite3_bind_int(s, i++, m->calib_time);
  sqlite3_bind_int(s, i++, m->bg_time);
  sqlite3_bind_int(s, i++, rank);
  sqlite3_bind_int(s, i++, m->enabled);
  sqlite3_bind_int(s, i++, m->spect_enabled);
  sqlite3_bind_int(s, i++, m->valid);
  sqlite3_bind_double(s, i++, m->correction_factor);
  sqlite3_bind_double(s, i++, m->det_limit);
  sqlite3_bind_double(s, i++, m->alarm_limit);
  for (int k = 0; k < 6; ++k) {
    sqlite3_bind_double(s, i++, m->roi_low[k]);
    sqlite3_bind_double(s, i++, m->roi_high[k]);
  }
}

// Reads the same 32 columns from column c on, in the same order; each text field ends up
// terminated even when the stored text is longer.
void db_column_cal_method(sqlite3_stmt* s, int c, db_cal_method_t* m) {
  db_column_text(s, c++, m->method_name, sizeof m->method_name);
  db_column_text(s, c++, m->component, sizeof m->component);
  db_column_text(s, c++, m->unit, sizeof m->unit);
  m->bg_value = (float)sqlite3_column_double(s, c++);
  for (int k = 0; k < 6; ++k) m->value[k] = (float)sqlite3_column_double(s, c++);
  m->meas_time = sqlite3_column_int(s, c++);
  m->calib_time = sqlite3_column_int(s, c++);
  m->bg_time = sqlite3_column_int(s, c++);
  m->rank = sqlite3_column_int(s, c++);
  m->enabled = sqlite3_column_int(s, c++);
  m->spect_enabled = sqlite3_column_int(s, c++);
  m->valid = sqlite3_column_int(s, c++);
  m->correction_factor = (float)sqlite3_column_double(s, c++);
  m->det_limit = (float)sqlite3_column_double(s, c++);
  m->alarm_limit = (float)sqlite3_column_double(s, c++);
  for (int k = 0; k < 6; ++k) {
    m->roi_low[k] = (float)sqlite3_column_double(s, c++);
    m->roi_high[k] = (float)sqlite3_column_double(s, c++);
  }
}
