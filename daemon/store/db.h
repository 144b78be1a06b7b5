// The data store: one SQLite file holding every record the instrument keeps.
//
// Threads. Any thread may queue a record with a db_write_ call: the record is
// copied onto the heap into the writer's queue and the call returns at once,
// so measurement code never waits for the flash. The writer thread owns the
// write connection: it takes everything that waits in the queue and stores
// it in one transaction, each record inside a savepoint of its own so that a
// record that fails is rolled back alone, then commits once; a caller that
// asked for confirmation is answered only after that commit is durable. The
// database runs in write-ahead-log mode with synchronous FULL (the commit
// syncs the log); moving the log into the database file (a checkpoint) is
// the checkpoint thread's work, on its own connection, so commits do not
// wait for it. Readers (link commands, the assay loader) share the read
// connection under read_mutex. Opening and closing (auxiliary task, erase,
// shutdown) are serialised by open_mutex. state_mutex guards the hand-over
// to the writer (suspend, writer running, the queue's life), so that a
// queued record is either refused at once or certainly handled by a writer.
#pragma once

#include "etc/thread.h"
#include "store/db_records.h"

#include <pthread.h>

struct sqlite3;

#define DB_QUEUE_NAME "/qdb_corvid"
#define DB_QUEUE_MSG_SIZE 15000 // the largest message (an alarm record is 13500 bytes)
// The queue holds what the instrument can produce while the writer is held
// up, so that a burst is stored rather than refused. Per second of stall the
// acquisition thread queues at most an alarm record (13500 bytes, a new
// episode or its update), a stabilisation record with its log line (4184 +
// 272), an assay (8584) and once a minute a survey (5536); each of the six
// link command threads (five network clients and the serial port) at most
// about one calibration record or log (up to 4164 bytes: a confirmed write
// gives up waiting after 0.8 s and the client may send the next), and
// set-params a log line each. That is about 13 messages and 57 KB a second.
// The longest stall to ride out is taken as two minutes (a flash stalled in
// garbage collection, busy time-outs of 5 s on top): 57 KB x 120 s = 6.8 MB,
// so 8 MiB; 13 x 120 = 1560 messages, rounded up to 4096 so that a fault
// that logs every 50 ms round (20 small records a second) is also held for
// the whole two minutes. Memory is taken per message as it arrives and given
// back once it is stored, so an idle queue costs nothing.
#define DB_QUEUE_MAX_MSGS 4096
#define DB_QUEUE_MAX_BYTES (8 << 20)
#define DB_VERSION 4099
#define DB_SERIAL "2536"
#define DB_MAX_ROWS 10000

// db_init flags
#define DB_FLAG_CHECK 1 // check the version and create the schema when opening

// Record kinds: table types of db_idx, bulk-transfer kinds and the kind
// codes of writer messages.
#define DB_SURVEY 1
#define DB_IDENTIFY 2
#define DB_LOGS 3
#define DB_ALARMS 4
#define DB_NOTES 5
#define DB_STAB 6
#define DB_CALIB_LOGS 7
#define DB_ASSAY 8
#define DB_KINDS 8
// Writer messages that are not records of a table.
#define DB_CALIB_METHOD 9
#define DB_CALIB_SPECT 10

// Log record types.
#define DB_LOG_SYSTEM 1

// Compresses a raw voice note into out_path; 0 on success.
typedef int (*db_note_compress_t)(const char* au_path, const char* out_path);
// Progress of a long read: percent 1..99.
typedef void (*db_progress_t)(int percent, int arg);

struct db_queue_t;

struct db_t {
  sqlite3* db_read;
  sqlite3* db_write;
  thread_t writer_thread;
  int writer_q; // readable while messages wait in queue
  db_queue_t* queue;
  char db_queue_file[32];
  int writting_progress; // 1 while the writer handles a message
  char db_indices_path[128];
  char db_path[128];
  pthread_mutex_t read_mutex;
  int flags;
  int suspend;
  int write_status; // result of the last message the writer handled
  int do_not_connect;

  pthread_mutex_t state_mutex;
  pthread_mutex_t open_mutex;
  int mutexes_ready; // the mutexes live as long as the record, so late callers stay safe
  int initialised;
  int writer_running;
  int row_limit;                    // rows kept per table; DB_MAX_ROWS unless a test lowers it
  db_note_compress_t note_compress; // null until audio compression exists
  int open_failures;                // consecutive failed opens, to keep the log readable
  int record_counter;               // record_id_get

  // Checkpoints: their own connection and thread; checkpoint_fd wakes it;
  // checkpoint_mutex lets one connection checkpoint at a time.
  sqlite3* db_checkpoint;
  pthread_mutex_t checkpoint_mutex;
  thread_t checkpoint_thread;
  int checkpoint_fd;
  int checkpoint_running;
  int wal_pages; // pages in the log after the writer's last commit (writer thread only)

  // Ids handed out in the writer's open transaction, per record kind: the
  // next id, and which id files must be advanced before it commits.
  int id_next[DB_KINDS + 1];
  unsigned id_loaded;
  unsigned id_dirty;
};

extern db_t db;

// ---- Handle, schema and open (0 / negative results).
int db_init(db_t* db, const char* db_path, const char* db_indices_path, int flags);
// 0 open; -1 the write connection failed, -2 the read connection failed,
// -3 opening is forbidden.
int db_open(db_t* db);
// 0 ready, 1 an older database was moved aside (open again to create the new
// one), -1 cannot open, -2 check or creation failed, -3 opening forbidden.
int db_open_database(db_t* db, sqlite3** connection, const char* file, int flags);
void db_shut(db_t* db);
int db_remove(db_t* db);
// Types 1..8 empty that table; type 0 erases the whole database file.
int db_purge_database(db_t* db, int db_type);
// which: 0 the read connection, 1 the write connection (and its writer).
int db_connected(db_t* db, int which);
int db_exec_sql(db_t* db, const char* sql);
int db_idx_table_count(db_t* db, int table_type);
void db_set_row_limit(db_t* db, int rows);
void db_set_note_compressor(db_t* db, db_note_compress_t fn);
int db_writer_status(db_t* db);
int db_is_suspended(db_t* db);
int db_do_not_connect(db_t* db);

// ---- Writing. db_write: 0 queued, 1 suspended, -1 queue full or message
// invalid, -2 no database open. It never waits for the disk.
int db_write(db_t* db, void* msg, int len);
// Queues a message and waits until the writer has handled it and the
// transaction holding it is durable: the stored row id (or 0), a negative
// store error, -1/-2 as db_write, -4 on time-out (the message is still
// handled later).
int db_write_confirmed(db_t* db, void* msg, int len, int timeout_ms);
int db_write_assay(db_t* db, db_assay_record_t* record);
int db_write_identify(db_t* db, db_identify_record_t* record);
int db_write_survey(db_t* db, db_survey_record_t* record);
int db_write_alarm(db_t* db, db_alarm_record_t* record);
int db_write_log(db_t* db, db_log_record_t* record);
int db_write_calib_log(db_t* db, db_calib_log_record_t* record);
int db_write_stab(db_t* db, db_stab_record_t* record);
int db_write_calib_method(db_t* db, db_calib_method_record_t* record);
int db_write_calib_spect(db_t* db, db_calib_spect_record_t* record);
// A log record with timestamp now.
int db_write_log_text(db_t* db, int log_type, const char* text);

// ---- Reading: 0, -1 no read connection, -2 statement error, -3 no such row.
int db_read_assay(db_t* db, int id, db_assay_record_t* record);
int db_read_identify(db_t* db, int id, db_identify_record_t* record);
int db_read_survey(db_t* db, int id, db_survey_record_t* record);
int db_read_alarm(db_t* db, int id, db_alarm_record_t* record);
int db_read_log(db_t* db, int id, db_log_record_t* record);
int db_read_calib_log(db_t* db, int id, db_calib_log_record_t* record);
int db_read_stab(db_t* db, int id, db_stab_record_t* record);
int db_read_note(db_t* db, int id, db_note_t* note, int* length);
int db_read_calib_method(db_t* db, db_calib_method_record_t* methods);
int db_read_calib_method2(db_t* db, int calib_method, db_calib_method_record_t* methods);
int db_read_calib_spect2(db_t* db, db_calib_spect_record_t* spect);
int db_get_calibration_method_name(db_t* db, db_calibration_method_name_t* names);
int db_get_last_calibration_date(db_t* db, int type, int* timestamp);
// Whether the last calibration of type is still valid: the dates (midnight
// UTC) of that calibration (0 = none) and of today, and result 1 while the
// calibration date plus period (seconds) has not passed. 0, or -1 when the
// store could not be read (the dates then count as none).
int db_check_calibration(db_t* db, int type, int period, int* timestamp_calib,
                         int* timestamp_current, int* result);
int db_read_indices(db_t* db, int date_from, int date_to, int type, int start_pos, int* index_array,
                    int max_num_index, int* num_indices, db_progress_t cb_progress);
int db_memory_usage(db_t* db, db_memory_usage_t* usage);
int db_save_note_from_table(db_t* db, int note_id, const char* output_file);

// ---- Deleting, through the writer: 0, -1 without a write connection or on
// a bad kind, or the writer's error.
int db_delete_record(db_t* db, int database, int id, int delete_all_tables, int delete_indices_files);

// Copies the database file to dest (a daemon path) as one self-contained
// file: everything committed before the call is moved from the write-ahead
// log into the database file first, and nothing is written while it is
// copied. The copy is marked as a rollback-journal database, so it opens
// alone, read-only media included. 0, -1 on failure (logged), -2 without a
// database, -4 on time-out.
int db_copy_file(db_t* db, const char* dest, int timeout_ms);

// Next value of the note-file counter 1..60.
int record_id_get();
