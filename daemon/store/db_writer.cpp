// The database writer thread and the producers' side of its queue.
//
// Producers on any thread copy a record into the queue "/qdb_corvid" and
// return; the single writer thread takes one message at a time and stores
// it. A caller that needs the outcome (a link command, a delete) wraps its
// message in a confirmation envelope and waits for the writer's answer; the
// answer record is shared by the two sides and freed by whichever lets go
// last, so a caller that gives up waiting leaves nothing dangling. When the
// writer is told to finish it first empties the queue.
#include "log/log.h"
#include "etc/queue.h"
#include "store/db_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct db_confirm_t {
  pthread_mutex_t m;
  pthread_cond_t cond;
  int done;
  int result;
  int refs;
};

struct db_envelope_t {
  int id; // DB_MSG_CONFIRMED
  int len;
  db_confirm_t* confirm;
};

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

void confirm_signal(db_confirm_t* c, int result) {
  pthread_mutex_lock(&c->m);
  c->result = result;
  c->done = 1;
  pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->m);
  confirm_release(c);
}

int kind_of(const void* msg) {
  int kind;
  memcpy(&kind, msg, sizeof kind);
  return kind;
}

void handle(db_t* db, char* buf, int len) {
  if (len >= (int)sizeof(db_envelope_t) && kind_of(buf) == DB_MSG_CONFIRMED) {
    db_envelope_t env;
    memcpy(&env, buf, sizeof env);
    int inner = len - (int)sizeof env;
    int rc = env.len == inner ? db_store_message(db, buf + sizeof env, inner) : -1;
    db_store_int(&db->write_status, rc < 0 ? rc : 0);
    confirm_signal(env.confirm, rc);
    return;
  }
  int rc = db_store_message(db, buf, len);
  db_store_int(&db->write_status, rc < 0 ? rc : 0);
}

} // namespace

void db_writer_proc(thread_t* thread, void* arg) {
  db_t* db = static_cast<db_t*>(arg);
  log_write("DB", "Database writer started.\n");
  static_assert(DB_QUEUE_MSG_SIZE <= 16384, "the message buffer lives on the writer's stack");
  alignas(8) char buf[DB_QUEUE_MSG_SIZE];
  int draining = 0;
  for (;;) {
    if (!draining) {
      int q = db->writer_q, set = 0, finished = 0;
      int rc = thread_wait_for(thread, &q, nullptr, &set, 1, 1, 0, &finished);
      // Told to finish: store what is already queued, without waiting.
      if (finished || db_load(&db->suspend)) draining = 1;
      else if (rc <= 0) continue;
    }
    ssize_t n = queue_receive(db->writer_q, buf, sizeof buf, nullptr);
    if (n < 0) {
      if (draining) break;
      if (errno != EAGAIN) log_error("Error reading DB writer queue! error:%d \n", errno);
      continue;
    }
    db_store_int(&db->writting_progress, 1);
    handle(db, buf, (int)n);
    db_store_int(&db->writting_progress, 0);
  }
  log_write("DB", "Database writer finished.\n");
}

int db_write(db_t* db, void* msg, int len) {
  if (!msg || len < (int)sizeof(int) || len > DB_QUEUE_MSG_SIZE) {
    log_error("DB - invalid record message (%d bytes) refused\n", len);
    return -1;
  }
  int kind = kind_of(msg);
  if (kind == DB_MSG_CONFIRMED && len >= (int)sizeof(db_envelope_t))
    kind = kind_of((char*)msg + sizeof(db_envelope_t));
  pthread_mutex_lock(&db->state_mutex);
  int rc;
  if (db_load(&db->suspend))
    rc = 1;
  else if (!db_load(&db->writer_running))
    rc = -2;
  else
    rc = queue_send(db->writer_q, msg, (size_t)len, 0) == 0 ? 0 : -1;
  int err = errno;
  pthread_mutex_unlock(&db->state_mutex);
  if (rc == 1)
    log_write("DB", "Database suspended: %s record not stored.\n", db_kind_name(kind));
  else if (rc == -2)
    log_error("DB - no database open: %s record not stored.\n", db_kind_name(kind));
  else if (rc == -1)
    log_error("DB - writer queue refused a %s record (%s); it is not stored.\n", db_kind_name(kind),
              strerror(err));
  return rc;
}

int db_write_confirmed(db_t* db, void* msg, int len, int timeout_ms) {
  if (!msg || len < (int)sizeof(int) || len + (int)sizeof(db_envelope_t) > DB_QUEUE_MSG_SIZE) {
    log_error("DB - invalid record message (%d bytes) refused\n", len);
    return -1;
  }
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

  static thread_local char buf[DB_QUEUE_MSG_SIZE];
  db_envelope_t env = {DB_MSG_CONFIRMED, len, c};
  memcpy(buf, &env, sizeof env);
  memcpy(buf + sizeof env, msg, (size_t)len);
  int rc = db_write(db, buf, (int)sizeof env + len);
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
