// The database writer thread and the producers' side of its queue.
//
// Producers on any thread copy a record into the queue and return; the
// single writer thread takes what waits (up to DB_BATCH_MAX messages) and
// stores the records of that run in one transaction: each record in a
// savepoint of its own, so one that fails is rolled back alone, then the id
// files are advanced and the transaction committed once. Only then are the
// results handed out: a caller that needs the outcome (a link command, a
// delete) waits for its answer, which therefore never reports a record that
// a power cut could still take back. Should the commit itself fail, the
// records are stored again one transaction each, so one record cannot cost
// the others. Deletes run alone in a transaction; statements and copies run
// outside any. The answer record is shared by the two sides and freed by
// whichever lets go last, so a caller that gives up waiting leaves nothing
// dangling. When the writer is told to finish it first empties the queue.
#include "log/log.h"
#include "store/db_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

struct db_confirm_t {
  pthread_mutex_t m;
  pthread_cond_t cond;
  int done;
  int result;
  int refs;
};

namespace {

void confirm_release(db_confirm_t* c) {
  pthread_mutex_lock(&c->m);
  int left = --c->refs;
  pthread_mutex_unlock(&c->m);
  if (left == 0) {
    pthread_mutex_destroy(&c->m);
    pthread_cond_destroy(&c->cond);
    delete c;
  }
}

int kind_of(const void* msg) {
  int kind;
  memcpy(&kind, msg, sizeof kind);
  return kind;
}

struct item_t {
  db_msg_t* m;
  int rc;
  long ms;
  int state; // item_state
};
enum item_state { PENDING, STORED, FAILED };

int sql(sqlite3* c, const char* s) {
  return sqlite3_exec(c, s, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

// BEGIN IMMEDIATE. A write lock held by another connection (none of the
// daemon's own writes; someone at the file with another program) is waited
// out for a few busy time-outs: records wait in the queue meanwhile, and
// are only lost once the queue is full.
int begin(sqlite3* c) {
  for (int attempt = 0; attempt < DB_BEGIN_ATTEMPTS; ++attempt) {
    int rc = sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return 0;
    if ((rc & 0xff) != SQLITE_BUSY) break;
    if (attempt == 0) log_error("DB - the database is locked by another connection; the writer waits.\n");
  }
  log_error("DB - cannot begin a transaction: %s\n", sqlite3_errmsg(c));
  return -1;
}

void finish(db_t* db, item_t* it) {
  if (it->rc >= 0) db_store_committed(db, it->m->data(), it->m->len, it->rc, it->ms);
  db_store_int(&db->write_status, it->rc < 0 ? it->rc : 0);
  if (it->m->confirm) db_confirm_answer(it->m->confirm, it->rc);
  db_msg_free(it->m);
  it->m = nullptr;
}

void run_timed(db_t* db, item_t* it) {
  long t0 = db_now_ms();
  it->rc = db_store_message(db, it->m->data(), it->m->len);
  it->ms = db_now_ms() - t0;
}

// One message in a transaction of its own (or none, for statements and
// copies).
void store_alone(db_t* db, item_t* it, db_msg_mode_t mode) {
  sqlite3* c = db_load_conn(&db->db_write);
  if (!c || mode == DB_MODE_NO_TXN) {
    run_timed(db, it);
    finish(db, it);
    return;
  }
  db_ids_forget(db);
  if (begin(c) != 0) {
    it->rc = -3;
    finish(db, it);
    return;
  }
  run_timed(db, it);
  if (it->rc >= 0) {
    db_ids_flush(db);
    if (sql(c, "COMMIT") != 0) {
      log_error("DB - %s not committed: %s\n", db_kind_name(kind_of(it->m->data())), sqlite3_errmsg(c));
      it->rc = -3;
    }
  }
  if (it->rc < 0 && !sqlite3_get_autocommit(c)) sql(c, "ROLLBACK");
  db_ids_forget(db);
  finish(db, it);
}

// Records items[0..n) in one transaction; on any failure of the transaction
// as a whole, every record not already refused on its own is stored again
// alone.
void store_together(db_t* db, item_t* items, int n) {
  sqlite3* c = db_load_conn(&db->db_write);
  if (n == 1 || !c) {
    for (int k = 0; k < n; ++k) store_alone(db, &items[k], DB_MODE_ALONE);
    return;
  }
  if (begin(c) != 0) {
    // Trying each record on its own would hold the queue up for as long
    // again per record.
    log_error("DB - %d records not stored.\n", n);
    for (int k = 0; k < n; ++k) {
      items[k].rc = -3;
      finish(db, &items[k]);
    }
    return;
  }
  db_ids_forget(db);
  bool whole = true;
  for (int k = 0; k < n && whole; ++k) {
    item_t* it = &items[k];
    if (sql(c, "SAVEPOINT record") != 0) {
      whole = false;
      break;
    }
    run_timed(db, it);
    if (it->rc >= 0) {
      whole = sql(c, "RELEASE record") == 0;
      it->state = STORED;
    } else if (sqlite3_get_autocommit(c)) {
      // Some errors (a full disk, an I/O error) roll back the whole
      // transaction, not just the statement.
      whole = false;
    } else {
      whole = sql(c, "ROLLBACK TO record") == 0 && sql(c, "RELEASE record") == 0;
      it->state = FAILED;
    }
  }
  if (whole) {
    db_ids_flush(db);
    if (sql(c, "COMMIT") == 0) {
      db_ids_forget(db);
      for (int k = 0; k < n; ++k) finish(db, &items[k]);
      return;
    }
  }
  log_error("DB - %d records not committed together (%s); each is stored alone.\n", n, sqlite3_errmsg(c));
  if (!sqlite3_get_autocommit(c)) sql(c, "ROLLBACK");
  db_ids_forget(db);
  for (int k = 0; k < n; ++k) {
    if (items[k].state == FAILED)
      finish(db, &items[k]);
    else
      store_alone(db, &items[k], DB_MODE_ALONE);
  }
}

// Stores a run of messages in queue order and frees them.
void store_run(db_t* db, db_msg_t* list) {
  if (sqlite3* c = db_load_conn(&db->db_write)) db_checkpoint_backlog(db, c);
  std::vector<item_t> items;
  items.reserve(DB_BATCH_MAX);
  for (db_msg_t* m = list; m;) {
    db_msg_t* next = m->next;
    m->next = nullptr;
    items.push_back(item_t{m, 0, 0, PENDING});
    m = next;
  }
  size_t i = 0;
  while (i < items.size()) {
    db_msg_mode_t mode = db_message_mode(items[i].m->data(), items[i].m->len);
    if (mode != DB_MODE_BATCH) {
      store_alone(db, &items[i], mode);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < items.size() && db_message_mode(items[j].m->data(), items[j].m->len) == DB_MODE_BATCH) ++j;
    store_together(db, &items[i], (int)(j - i));
    i = j;
  }
}

} // namespace

void db_confirm_answer(db_confirm_t* c, int result) {
  pthread_mutex_lock(&c->m);
  c->result = result;
  c->done = 1;
  pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->m);
  confirm_release(c);
}

void db_writer_proc(thread_t* thread, void* arg) {
  db_t* db = static_cast<db_t*>(arg);
  log_write("DB", "Database writer started.\n");
  int draining = 0;
  for (;;) {
    if (!draining && db_queue_count(db->queue) == 0) {
      int q = db->writer_q, set = 0, finished = 0;
      int rc = thread_wait_for(thread, &q, nullptr, &set, 1, 1, 0, &finished);
      // Told to finish: store what is already queued, without waiting.
      if (finished || db_load(&db->suspend)) draining = 1;
      else if (rc <= 0) continue;
    }
    db_msg_t* run = db_queue_take(db->queue, DB_BATCH_MAX);
    if (!run) {
      if (draining) break;
      continue;
    }
    db_store_int(&db->writting_progress, 1);
    store_run(db, run);
    db_store_int(&db->writting_progress, 0);
  }
  log_write("DB", "Database writer finished.\n");
}

namespace {

int db_write_queue(db_t* db, const void* msg, int len, db_confirm_t* confirm) {
  if (!msg || len < (int)sizeof(int) || len > DB_QUEUE_MSG_SIZE) {
    log_error("DB - invalid record message (%d bytes) refused\n", len);
    return -1;
  }
  int kind = kind_of(msg);
  pthread_mutex_lock(&db->state_mutex);
  int rc;
  if (db_load(&db->suspend))
    rc = 1;
  else if (!db_load(&db->writer_running) || !db->queue)
    rc = -2;
  else
    rc = db_queue_push(db->queue, msg, len, confirm) == 0 ? 0 : -1;
  int err = errno;
  pthread_mutex_unlock(&db->state_mutex);
  if (rc == 1)
    log_write("DB", "Database suspended: %s record not stored.\n", db_kind_name(kind));
  else if (rc == -2)
    log_error("DB - no database open: %s record not stored.\n", db_kind_name(kind));
  else if (rc == -1)
    log_error("DB - writer queue refused a %s record (%s); it is not stored.\n", db_kind_name(kind),
              err == EAGAIN ? "queue full" : strerror(err));
  return rc;
}

} // namespace

int db_write(db_t* db, void* msg, int len) { return db_write_queue(db, msg, len, nullptr); }

int db_write_confirmed(db_t* db, void* msg, int len, int timeout_ms) {
  db_confirm_t* c = new db_confirm_t;
  pthread_mutex_init(&c->m, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  c->done = 0;
  c->result = 0;
  c->refs = 2; // this caller and the writer

  int rc = db_write_queue(db, msg, len, c);
  if (rc != 0) {
    c->refs = 1; // the writer never saw it
    confirm_release(c);
    return rc == 1 ? -2 : rc;
  }
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += (long)(timeout_ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&c->m);
  while (!c->done) {
    if (pthread_cond_timedwait(&c->cond, &c->m, &until) == ETIMEDOUT) break;
  }
  int result = c->done ? c->result : -4;
  pthread_mutex_unlock(&c->m);
  confirm_release(c);
  if (result == -4)
    log_error("DB - the writer has not answered within %d ms; the %s record is stored later.\n",
              timeout_ms, db_kind_name(kind_of(msg)));
  return result;
}

namespace {

int write_kind(db_t* db, void* record, int kind, int size) {
  memcpy(record, &kind, sizeof kind);
  return db_write(db, record, size);
}

} // namespace

int db_write_assay(db_t* db, db_assay_record_t* r) { return write_kind(db, r, DB_ASSAY, sizeof *r); }
int db_write_survey(db_t* db, db_survey_record_t* r) { return write_kind(db, r, DB_SURVEY, sizeof *r); }
int db_write_alarm(db_t* db, db_alarm_record_t* r) { return write_kind(db, r, DB_ALARMS, sizeof *r); }
int db_write_log(db_t* db, db_log_record_t* r) { return write_kind(db, r, DB_LOGS, sizeof *r); }
int db_write_calib_log(db_t* db, db_calib_log_record_t* r) {
  return write_kind(db, r, DB_CALIB_LOGS, sizeof *r);
}
int db_write_stab(db_t* db, db_stab_record_t* r) { return write_kind(db, r, DB_STAB, sizeof *r); }
int db_write_calib_method(db_t* db, db_calib_method_record_t* r) {
  return write_kind(db, r, DB_CALIB_METHOD, sizeof *r);
}
int db_write_calib_spect(db_t* db, db_calib_spect_record_t* r) {
  return write_kind(db, r, DB_CALIB_SPECT, sizeof *r);
}

int db_write_identify(db_t* db, db_identify_record_t* record) {
  db_save_identify_record_t msg = {DB_IDENTIFY, record};
  return db_write(db, &msg, sizeof msg);
}

int db_write_log_text(db_t* db, int log_type, const char* text) {
  db_log_record_t r;
  memset(&r, 0, sizeof r);
  r.timestamp = db_now_s();
  r.log_type = log_type;
  snprintf(r.text, sizeof r.text, "%s", text);
  return db_write_log(db, &r);
}
