// The data store's handle: queue, connections, open, close and erase.
//
// Opening happens on the auxiliary task, erasing on a link thread and closing
// on the main thread at shutdown; open_mutex makes them take turns. Closing
// stops the writer first (it empties the queue before it ends), so no record
// that was accepted is dropped, then the checkpoint thread, then closes the
// read connection under read_mutex and the write connection last, which
// moves what is left of the write-ahead log into the database file.
#include "store/db.h"

#include "log/log.h"
#include "store/db_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

db_t db;

namespace {

void lock(pthread_mutex_t* m) { pthread_mutex_lock(m); }
void unlock(pthread_mutex_t* m) { pthread_mutex_unlock(m); }

void close_read(db_t* db) {
  lock(&db->read_mutex);
  sqlite3* r = db_load_conn(&db->db_read);
  db_store_conn(&db->db_read, nullptr);
  unlock(&db->read_mutex);
  if (r) {
    sqlite3_close_v2(r);
    log_write("DB", "Database read handle closed.\n");
  }
}

void close_write(db_t* db) {
  sqlite3* w = db_load_conn(&db->db_write);
  db_store_conn(&db->db_write, nullptr);
  if (w) {
    sqlite3_close_v2(w);
    log_write("DB", "Database write handle closed.\n");
  }
}

// Stops the writer after it has handled every queued message, then closes
// both connections. Called with open_mutex held. keep_suspended leaves
// producers refused (shutdown); otherwise the handle can be opened again.
void close_connections(db_t* db, int keep_suspended) {
  lock(&db->state_mutex);
  int running = db->writer_running;
  db_store_int(&db->suspend, 1);
  unlock(&db->state_mutex);
  if (running) thread_shut(&db->writer_thread);
  lock(&db->state_mutex);
  db_store_int(&db->writer_running, 0);
  db_store_int(&db->suspend, keep_suspended);
  unlock(&db->state_mutex);
  db_checkpointer_stop(db);
  close_read(db);
  close_write(db);
}

// The write connection's journal: a commit appends to the write-ahead log
// and syncs it (synchronous FULL), so a confirmed record survives a power
// cut; checkpoints are left to the checkpoint thread. A file system that
// cannot hold the log's shared index keeps the rollback journal, still
// synced at every commit.
void set_journal(db_t* db, sqlite3* w) {
  db_stmt_t st;
  const char* mode = "";
  if (db_prepare(w, "PRAGMA journal_mode=WAL", &st) == 0 && sqlite3_step(st.s) == SQLITE_ROW)
    mode = (const char*)sqlite3_column_text(st.s, 0);
  if (!mode || strcmp(mode, "wal") != 0) {
    if (db_open_verbose(db))
      log_error("DB - the database cannot use a write-ahead log (%s); the rollback journal is kept.\n",
                sqlite3_errmsg(w));
  }
  db_exec(w, "PRAGMA synchronous=FULL");
  char sql[64];
  snprintf(sql, sizeof sql, "PRAGMA journal_size_limit=%d", DB_WAL_SIZE_LIMIT);
  db_exec(w, sql);
}

void remove_database_files(db_t* db) {
  char file[PATH_MAX];
  if (db_file_path(db, file, sizeof file) != 0) return;
  for (const char* side : {"", "-journal", "-wal", "-shm"}) {
    std::string p = std::string(file) + side;
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
      log_error("DB - cannot remove %s: %s\n", p.c_str(), strerror(errno));
  }
}

// Opens the write connection (creating or upgrading the file) and the read
// connection; both or neither. Called with open_mutex held.
int open_connections(db_t* db, sqlite3** w, sqlite3** r) {
  char file[PATH_MAX];
  *w = *r = nullptr;
  if (db_file_path(db, file, sizeof file) != 0) return -1;
  int rc = db_open_database(db, w, file, db->flags);
  if (rc == 1) {
    log_write("DB", "DB trying upgrade database.\n");
    rc = db_open_database(db, w, file, db->flags);
  }
  if (rc != 0) {
    if (db_open_verbose(db)) log_error("DB Cannot open write thread %d\n", rc);
    sqlite3_close_v2(*w);
    *w = nullptr;
    return rc == -3 ? -3 : -1;
  }
  set_journal(db, *w);
  rc = db_open_database(db, r, file, db->flags | DB_OPEN_READ);
  if (rc != 0) {
    if (db_open_verbose(db)) log_error("DB Cannot open read thread %d\n", rc);
    sqlite3_close_v2(*w);
    sqlite3_close_v2(*r);
    *w = *r = nullptr;
    return rc == -3 ? -3 : -2;
  }
  return 0;
}

int open_locked(db_t* db) {
  if (db_load(&db->writer_running)) return 0;
  sqlite3 *w, *r;
  int rc = open_connections(db, &w, &r);
  if (rc != 0) {
    ++db->open_failures;
    return rc;
  }
  db_store_conn(&db->db_write, w);
  char file[PATH_MAX];
  if (db_file_path(db, file, sizeof file) == 0) db_checkpointer_start(db, file);
  db_ids_forget(db);
  lock(&db->state_mutex);
  db_store_int(&db->suspend, 0);
  int trc = thread_create(&db->writer_thread, db_writer_proc, THREAD_STACK_SIZE, db);
  if (trc == 0) db_store_int(&db->writer_running, 1);
  unlock(&db->state_mutex);
  if (trc != 0) {
    log_error("DB - cannot start the writer thread: %s\n", strerror(trc));
    db_checkpointer_stop(db);
    sqlite3_close_v2(r);
    close_write(db);
    ++db->open_failures;
    return -1;
  }
  // Readers see the database only once it takes writes too: a client that
  // finds it readable may store at once.
  lock(&db->read_mutex);
  db_store_conn(&db->db_read, r);
  unlock(&db->read_mutex);
  db->open_failures = 0;
  return 0;
}

} // namespace

int db_init(db_t* db, const char* db_path, const char* db_indices_path, int flags) {
  if (db->initialised) db_shut(db);
  if (!db->mutexes_ready) {
    pthread_mutex_init(&db->read_mutex, nullptr);
    pthread_mutex_init(&db->state_mutex, nullptr);
    pthread_mutex_init(&db->open_mutex, nullptr);
    pthread_mutex_init(&db->checkpoint_mutex, nullptr);
    db->mutexes_ready = 1;
  }
  db_store_conn(&db->db_read, nullptr);
  db_store_conn(&db->db_write, nullptr);
  memset(&db->writer_thread, 0, sizeof db->writer_thread);
  db->writer_q = -1;
  db->queue = nullptr;
  db->db_checkpoint = nullptr;
  memset(&db->checkpoint_thread, 0, sizeof db->checkpoint_thread);
  db->checkpoint_fd = -1;
  db->checkpoint_running = 0;
  db->wal_pages = 0;
  db_ids_forget(db);
  snprintf(db->db_queue_file, sizeof db->db_queue_file, "%s", DB_QUEUE_NAME);
  db_store_int(&db->writting_progress, 0);
  snprintf(db->db_indices_path, sizeof db->db_indices_path, "%s", db_indices_path ? db_indices_path : "");
  snprintf(db->db_path, sizeof db->db_path, "%s", db_path ? db_path : "");
  db->flags = flags;
  db_store_int(&db->suspend, 0);
  db_store_int(&db->write_status, 0);
  db_store_int(&db->do_not_connect, 0);
  db_store_int(&db->writer_running, 0);
  db_store_int(&db->row_limit, DB_MAX_ROWS);
  db->note_compress = nullptr;
  db->open_failures = 0;
  db->initialised = 1;

  db->queue = db_queue_create(DB_QUEUE_MAX_MSGS, DB_QUEUE_MAX_BYTES);
  if (!db->queue) {
    log_error("DB - Cannot create writer queue:%s!\n", strerror(errno));
    return -1;
  }
  db->writer_q = db_queue_fd(db->queue);
  return 0;
}

int db_open(db_t* db) {
  if (!db->initialised || db->writer_q < 0) return -1;
  lock(&db->open_mutex);
  int rc = open_locked(db);
  unlock(&db->open_mutex);
  return rc;
}

int db_open_database(db_t* db, sqlite3** connection, const char* file, int flags) {
  *connection = nullptr;
  sqlite3_initialize();
  if (db_load(&db->do_not_connect)) return -3;
  int read_only = (flags & DB_OPEN_READ) != 0;
  sqlite3* c = nullptr;
  int open_flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(file, &c, open_flags, nullptr);
  if (rc != SQLITE_OK) {
    if (db_open_verbose(db))
      log_error("Cannot open/create database! %s: %s\n", file, c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
    sqlite3_close_v2(c);
    return -1;
  }
  sqlite3_busy_timeout(c, DB_BUSY_TIMEOUT_MS);
  if (!(flags & DB_FLAG_CHECK)) {
    *connection = c;
    return 0;
  }
  rc = db_schema_check(db, &c, file, read_only);
  if (rc != 0) {
    sqlite3_close_v2(c);
    return rc == 1 ? 1 : -2;
  }
  *connection = c;
  return 0;
}

void db_shut(db_t* db) {
  if (!db->initialised) return;
  lock(&db->open_mutex);
  close_connections(db, 1);
  unlock(&db->open_mutex);
  lock(&db->state_mutex);
  db_queue_destroy(db->queue);
  db->queue = nullptr;
  db->writer_q = -1;
  db->initialised = 0;
  unlock(&db->state_mutex);
}

int db_remove(db_t* db) {
  db_shut(db);
  remove_database_files(db);
  return 0;
}

namespace {

// Erase: no connection may stay open on a file that is being removed, and
// the auxiliary task must not reopen it halfway. The new, empty database is
// opened at once, so recording goes on.
int erase(db_t* db, int remove_id_files) {
  lock(&db->open_mutex);
  db_store_int(&db->do_not_connect, 1);
  close_connections(db, 0);
  remove_database_files(db);
  if (remove_id_files) db_id_files_remove(db);
  db_store_int(&db->do_not_connect, 0);
  log_write("DB", "Database erased.\n");
  int rc = open_locked(db);
  unlock(&db->open_mutex);
  return rc == 0 ? 0 : -1;
}

} // namespace

int db_purge_database(db_t* db, int db_type) {
  if (!db_connected(db, 1)) return -1;
  if (db_type == 0) return erase(db, 0);
  if (!db_kind_info(db_type)) return -1;
  db_delete_msg_t msg = {DB_MSG_DELETE, db_type, 0, 1, 0};
  int rc = db_write_confirmed(db, &msg, sizeof msg, 10000);
  return rc < 0 ? rc : 0;
}

int db_delete_record(db_t* db, int database, int id, int delete_all_tables, int delete_indices_files) {
  if (!db_connected(db, 1)) return -1;
  if (delete_all_tables && database == 0) return erase(db, delete_indices_files);
  if (!db_kind_info(database)) {
    log_error("DB - delete of record kind %d refused\n", database);
    return -1;
  }
  db_delete_msg_t msg = {DB_MSG_DELETE, database, id, delete_all_tables ? 1 : 0,
                         delete_indices_files ? 1 : 0};
  int rc = db_write_confirmed(db, &msg, sizeof msg, 10000);
  return rc < 0 ? rc : 0;
}

int db_connected(db_t* db, int which) {
  if (which == 0) return db_load_conn(&db->db_read) != nullptr;
  return db_load(&db->writer_running) && db_load_conn(&db->db_write) != nullptr;
}

int db_copy_file(db_t* db, const char* dest, int timeout_ms) {
  if (!db_connected(db, 1)) return -2;
  auto msg = std::make_unique<db_copy_msg_t>();
  memset(msg.get(), 0, sizeof *msg);
  msg->id = DB_MSG_COPY;
  if (!dest || snprintf(msg->dest, sizeof msg->dest, "%s", dest) >= (int)sizeof msg->dest || !dest[0]) {
    log_error("DB - copy of the database refused: no usable destination\n");
    return -1;
  }
  int rc = db_write_confirmed(db, msg.get(), sizeof *msg, timeout_ms);
  return rc == -4 || rc == -2 ? rc : rc < 0 ? -1 : 0;
}

int db_exec_sql(db_t* db, const char* sql) {
  if (!db_connected(db, 1)) return -1;
  char msg[DB_QUEUE_MSG_SIZE - 64];
  int id = DB_MSG_EXEC;
  size_t n = strlen(sql);
  if (n + 1 + sizeof id > sizeof msg) return -1;
  memcpy(msg, &id, sizeof id);
  memcpy(msg + sizeof id, sql, n + 1);
  int rc = db_write_confirmed(db, msg, (int)(sizeof id + n + 1), 10000);
  return rc < 0 ? -1 : 0;
}

int db_idx_table_count(db_t* db, int table_type) {
  if (!db_kind_info(table_type)) return -2;
  lock(&db->read_mutex);
  sqlite3* r = db_load_conn(&db->db_read);
  int rc = -1;
  if (r) {
    db_stmt_t st;
    rc = -2;
    if (db_prepare(r, "SELECT num FROM db_idx WHERE table_type = ?", &st) == 0) {
      sqlite3_bind_int(st.s, 1, table_type);
      if (sqlite3_step(st.s) == SQLITE_ROW) rc = sqlite3_column_int(st.s, 0);
    }
  }
  unlock(&db->read_mutex);
  return rc;
}

void db_set_row_limit(db_t* db, int rows) { db_store_int(&db->row_limit, rows > 0 ? rows : 1); }

void db_set_note_compressor(db_t* db, db_note_compress_t fn) {
  __atomic_store_n(&db->note_compress, fn, __ATOMIC_RELEASE);
}

int db_writer_status(db_t* db) { return db_load(&db->writting_progress); }

int db_is_suspended(db_t* db) { return db_load(&db->suspend); }

int db_do_not_connect(db_t* db) { return db_load(&db->do_not_connect); }

int record_id_get() {
  int v = __atomic_load_n(&db.record_counter, __ATOMIC_RELAXED);
  int next;
  do {
    next = v % 60 + 1;
  } while (!__atomic_compare_exchange_n(&db.record_counter, &v, next, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED));
  return next;
}
