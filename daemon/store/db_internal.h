// Shared by the data store's source files; callers use main/db.h.
#pragma once

#include "store/db.h"

#include <cstddef>
#include <sqlite3.h>

// Writer messages that are not records.
#define DB_MSG_DELETE 20
#define DB_MSG_EXEC 21
#define DB_MSG_COPY 22

// At most this many messages go into one transaction: a confirmed write near
// the end of a long backlog is answered after a bounded wait.
#define DB_BATCH_MAX 256
// The checkpoint thread is woken once the write-ahead log holds this many
// pages (4 MiB at the default page size), and a log longer than the limit is
// cut back to it when it starts over.
#define DB_CHECKPOINT_PAGES 1000
#define DB_WAL_SIZE_LIMIT (4 << 20)

// db_open_database flag for the read connection: read-only, the version must
// already be current, nothing is created or moved.
#define DB_OPEN_READ 0x100

#define DB_BUSY_TIMEOUT_MS 5000
// The writer waits this many busy time-outs for a write lock held elsewhere.
#define DB_BEGIN_ATTEMPTS 6

struct db_kind_info_t {
  int kind;
  const char* table;
  const char* id_file;     // name of the id file under db_indices_path
  const char* trigger_word; // suffix of the row-count triggers
  const char* name;         // for log lines
};
// Record kinds 1..8; null for anything else.
const db_kind_info_t* db_kind_info(int kind);
const char* db_kind_name(int kind); // also for message kinds; never null

struct db_copy_msg_t {
  int id; // DB_MSG_COPY
  char dest[4096];
};

struct db_delete_msg_t {
  int id; // DB_MSG_DELETE
  int database;
  int row_id;
  int delete_all_tables;
  int delete_indices_files;
};

// Columns of db_calib after id and timestamp, in schema order.
extern const char* const db_calib_columns[];
extern const int db_calib_columns_num;

// ---- Locking helpers (fields shared across threads are read and written
// atomically; the mutexes order the hand-over).
int db_load(const int* field);
void db_store_int(int* field, int value);
sqlite3* db_load_conn(sqlite3* const* field);
void db_store_conn(sqlite3** field, sqlite3* value);

// ---- Paths resolved under the root directory.
int db_file_path(db_t* db, char* out, size_t size);
int db_id_file_path(db_t* db, int kind, char* out, size_t size);

// ---- Logging of the open path: a failure that repeats every second is
// logged the first time and then only now and again.
int db_open_verbose(db_t* db);

// ---- Schema and version (db_schema.cpp).
int db_schema_create(sqlite3* c);
// 0 current, 1 the file was moved aside (connection closed), -2 failure.
int db_schema_check(db_t* db, sqlite3** c, const char* file, int read_only);
// Renames file (and its journal) to the first free "<file><suffix>[.n]".
int db_move_aside(const char* file, const char* suffix, char* moved_to, size_t size);

// ---- Id files (db_ids.cpp): the next id to use, 1 when missing.
int db_id_file_read(db_t* db, int kind);
int db_id_file_write(db_t* db, int kind, int next_id);
int db_id_files_remove(db_t* db);
// Ids within the writer's transaction: the next id of kind (the id file and
// the table's highest id both respected, and ids given out earlier in the
// transaction), to be written back by db_ids_flush before the commit.
int db_ids_take(db_t* db, int kind, int max_id);
// Advances the id file of every kind that gave out ids; 0, -1 when a file
// could not be written (logged; the table's highest id still rules).
int db_ids_flush(db_t* db);
// Starts a transaction's id bookkeeping afresh.
void db_ids_forget(db_t* db);

// ---- Writer queue (db_queue.cpp): messages copied onto the heap, bounded in
// number and bytes; the descriptor is readable while messages wait.
struct db_confirm_t;
struct db_msg_t {
  db_msg_t* next;
  db_confirm_t* confirm; // null unless the producer waits for the result
  int len;
  int pad;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
db_queue_t* db_queue_create(int max_msgs, size_t max_bytes);
void db_queue_destroy(db_queue_t* q); // frees waiting messages unanswered
int db_queue_fd(db_queue_t* q);
// 0 queued, -1 with errno EAGAIN when full, ENOMEM.
int db_queue_push(db_queue_t* q, const void* msg, int len, db_confirm_t* confirm);
// Up to max messages in order, as a list; null when none wait.
db_msg_t* db_queue_take(db_queue_t* q, int max);
int db_queue_count(db_queue_t* q);
void db_msg_free(db_msg_t* m);

// ---- Writer thread (db_writer.cpp), checkpoints (db_checkpoint.cpp) and the
// message handlers (db_store.cpp).
void db_writer_proc(thread_t* thread, void* arg);
// Answers a waiting producer and drops the writer's hold on the answer.
void db_confirm_answer(db_confirm_t* c, int result);
// Opens the checkpoint connection and starts its thread; installs the hook
// on the write connection that wakes it. 0 or -1 (the store then runs
// without background checkpoints: the log is moved when the store closes).
int db_checkpointer_start(db_t* db, const char* file);
void db_checkpointer_stop(db_t* db);
// On the writer thread between transactions: when the log has outgrown what
// the checkpoint thread keeps up with, moves the rest and starts it over.
void db_checkpoint_backlog(db_t* db, sqlite3* c);
// Moves the whole write-ahead log into the database file and empties the
// log; on the writer thread, outside a transaction, with checkpoint_mutex
// held. 0 or a store error.
int db_checkpoint_full(db_t* db, sqlite3* c);

// How the writer runs a message: with others in one transaction, alone in a
// transaction of its own, or outside any transaction.
enum db_msg_mode_t { DB_MODE_BATCH, DB_MODE_ALONE, DB_MODE_NO_TXN };
db_msg_mode_t db_message_mode(const void* msg, int len);
// Handles one message on the write connection, inside the caller's
// transaction for the first two modes: a row id (> 0), 0, or a negative
// error (logged).
int db_store_message(db_t* db, const void* msg, int len);
// After the message's transaction is durable: what waits for the commit
// (the identify sender's overwrite flag) and the log line.
void db_store_committed(db_t* db, const void* msg, int len, int result, long ms);
int db_store_note(db_t* db, const char* file_name, int db_note_id);

// ---- Statement helpers (db_sql.cpp).
struct db_stmt_t {
  sqlite3_stmt* s = nullptr;
  db_stmt_t() = default;
  db_stmt_t(const db_stmt_t&) = delete;
  db_stmt_t& operator=(const db_stmt_t&) = delete;
  ~db_stmt_t() { sqlite3_finalize(s); }
};
int db_prepare(sqlite3* c, const char* sql, db_stmt_t* st);
void db_bind_blob(sqlite3_stmt* s, int idx, const void* data, int size);
void db_bind_text(sqlite3_stmt* s, int idx, const char* text, size_t width);
// Copies at most size bytes of a BLOB column and clears the rest.
void db_column_blob(sqlite3_stmt* s, int col, void* dst, size_t size);
// Copies a text column cut to width - 1 bytes, NUL-terminated.
void db_column_text(sqlite3_stmt* s, int col, char* dst, size_t width);
int db_exec(sqlite3* c, const char* sql);
long db_now_ms();
int db_now_s();

// db_calib columns (db_calib_columns order) bound from / read into one
// method row; the rank bound is the given one.
void db_bind_cal_method(sqlite3_stmt* s, int first_idx, const db_cal_method_t* m, int rank);
void db_column_cal_method(sqlite3_stmt* s, int first_col, db_cal_method_t* m);
