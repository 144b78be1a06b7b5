// Checkpoints: moving committed pages from the write-ahead log into the
// database file.
//
// A commit only appends to the log and syncs it; the log is moved into the
// database file by the checkpoint thread, on a connection of its own, so
// the writer never stops for it. After each commit SQLite reports the log's
// length to a hook on the write connection, which wakes the checkpoint
// thread once the log is long. Its checkpoints are passive first: they copy
// what no reader still needs and never wait for a lock, and the writer goes
// on appending meanwhile. When the whole log has been moved, the writer's
// next transaction starts the log over from its beginning, but only if that
// transaction begins after the checkpoint ended. A writer that is never idle
// (a long burst) begins each transaction while the checkpoint still runs, and
// the log would grow without end; nor could the checkpoint thread force a
// restart, as it would wait for a writer that takes the lock again at once.
// So once the log has grown to twice the mark, the writer itself, between
// two transactions, moves the little the checkpoint thread has not and
// starts the log over (the producers still wait for nothing). Only one
// connection can checkpoint at a time: checkpoint_mutex makes the writer
// wait for the end of a pass the thread is in, rather than give up. The last connection to close (the write
// connection) moves whatever is left.
#include "log/log.h"
#include "store/db_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int wal_hook(void* arg, sqlite3*, const char*, int pages) {
  db_t* db = static_cast<db_t*>(arg);
  db->wal_pages = pages; // the writer's own
  if (pages >= DB_CHECKPOINT_PAGES) {
    uint64_t one = 1;
    ssize_t w = write(db->checkpoint_fd, &one, sizeof one);
    (void)w; // only fails when already signalled many times over
  }
  return SQLITE_OK;
}

void checkpoint_proc(thread_t* thread, void* arg) {
  db_t* db = static_cast<db_t*>(arg);
  int failures = 0;
  for (;;) {
    int fd = db->checkpoint_fd, set = 0, finished = 0;
    int rc = thread_wait_for(thread, &fd, nullptr, &set, 1, 60, 0, &finished);
    if (finished) break;
    if (rc <= 0) continue;
    uint64_t n;
    ssize_t r = read(fd, &n, sizeof n);
    (void)r;
    int log_pages = -1, moved = -1;
    long t0 = db_now_ms();
    pthread_mutex_lock(&db->checkpoint_mutex);
    rc = sqlite3_wal_checkpoint_v2(db->db_checkpoint, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages,
                                   &moved);
    pthread_mutex_unlock(&db->checkpoint_mutex);
    if (rc == SQLITE_OK) {
      failures = 0;
      log_write("DB2", "Checkpoint: %d of %d log pages moved, time:%5.1ld ms.\n", moved, log_pages,
                db_now_ms() - t0);
    } else if (failures++ % 100 == 0) {
      log_error("DB - checkpoint failed: %s\n", sqlite3_errmsg(db->db_checkpoint));
    }
  }
}

} // namespace

int db_checkpointer_start(db_t* db, const char* file) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(file, &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    log_error("DB - cannot open the checkpoint connection: %s\n", c ? sqlite3_errmsg(c) : file);
    sqlite3_close_v2(c);
    return -1;
  }
  // A checkpoint syncs the log before it writes the database file and the
  // file before it lets the log start over.
  if (db_exec(c, "PRAGMA synchronous=FULL") != 0) {
    sqlite3_close_v2(c);
    return -1;
  }
  sqlite3_busy_timeout(c, DB_BUSY_TIMEOUT_MS);
  db->checkpoint_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (db->checkpoint_fd < 0) {
    log_error("DB - cannot start checkpoints: %s\n", strerror(errno));
    sqlite3_close_v2(c);
    return -1;
  }
  db->db_checkpoint = c;
  int trc = thread_create(&db->checkpoint_thread, checkpoint_proc, THREAD_STACK_SIZE, db);
  if (trc != 0) {
    log_error("DB - cannot start the checkpoint thread: %s\n", strerror(trc));
    close(db->checkpoint_fd);
    db->checkpoint_fd = -1;
    sqlite3_close_v2(c);
    db->db_checkpoint = nullptr;
    return -1;
  }
  db->checkpoint_running = 1;
  sqlite3_wal_hook(db_load_conn(&db->db_write), wal_hook, db);
  return 0;
}

void db_checkpointer_stop(db_t* db) {
  // The writer has stopped: no commit calls the hook while it goes.
  if (sqlite3* w = db_load_conn(&db->db_write)) sqlite3_wal_hook(w, nullptr, nullptr);
  if (db->checkpoint_running) {
    thread_shut(&db->checkpoint_thread);
    db->checkpoint_running = 0;
  }
  if (db->db_checkpoint) {
    sqlite3_close_v2(db->db_checkpoint);
    db->db_checkpoint = nullptr;
  }
  if (db->checkpoint_fd >= 0) close(db->checkpoint_fd);
  db->checkpoint_fd = -1;
}

void db_checkpoint_backlog(db_t* db, sqlite3* c) {
  if (db->wal_pages < 2 * DB_CHECKPOINT_PAGES) return;
  int log_pages = -1, moved = -1;
  long t0 = db_now_ms();
  pthread_mutex_lock(&db->checkpoint_mutex);
  int rc = sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_RESTART, &log_pages, &moved);
  pthread_mutex_unlock(&db->checkpoint_mutex);
  if (rc == SQLITE_OK) {
    db->wal_pages = 0;
    log_write("DB2", "Log started over: %d log pages, time:%5.1ld ms.\n", log_pages, db_now_ms() - t0);
  } else {
    // A reader kept the log past the busy time-out: tried again next time.
    log_error("DB - checkpoint failed: %s\n", sqlite3_errmsg(c));
  }
}

int db_checkpoint_full(db_t* db, sqlite3* c) {
  int log_pages = -1, moved = -1;
  int rc = sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_pages, &moved);
  if (rc != SQLITE_OK) {
    log_error("DB - checkpoint failed: %s\n", sqlite3_errmsg(c));
    return -3;
  }
  db->wal_pages = 0;
  return 0;
}
