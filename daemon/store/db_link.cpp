// The link commands and bulk-transfer contents that the data store serves.
//
// Handlers run on the requesting client's command thread. Reads go through
// the read connection; writes and deletes go through the writer queue and
// the handler waits (briefly) for the writer's answer, so the reply tells
// the client whether the record was stored and a read that follows sees it.
// A failure the store reports sets the reply's error byte.
#include "store/db_link.h"

#include "comm/r52_bulk.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "log/log.h"
#include "etc/timeutil.h"
#include "etc/params.h"
#include "store/db.h"
#include "store/db_wire.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Below the clients' one-second command time-out: a write still queued
// after that is stored later, and the reply does not call it a failure.
constexpr int LINK_WRITE_WAIT_MS = 800;

// Holds the accumulated-spectrum source. db_link_set_accumulated_source stores it and
// R52_Proc_SaveCalibrationSpect loads it; the atomic lets both sides touch it without a lock.
struct db_link_t {
  std::atomic<db_link_accumulated_t> accumulated;
};

// A single instance shared by every client's command thread. Static storage starts zeroed, so the
// source is empty until it is set.
db_link_t link_state;

// The reply's error byte for a confirmed write: only a definite failure
// counts; a time-out (-4) is still stored.
uint8_t write_error(int rc) { return rc < 0 && rc != -4 ? 1 : 0; }

// The delete goes straight to db_delete_record, not through db_write_confirmed, so any non-zero
// result sets error byte 1, a time-out included.
void R52_Proc_DeleteRecordId(const R52_request_t* r) {
  R52_delete_record w = R52_payload_as<R52_delete_record>(r);
  int rc = db_delete_record(&db, (int)w.database, (int)w.id, w.delete_tables, w.delete_indices);
  R52_Reply(r, nullptr, 0, rc != 0 ? 1 : 0);
}

// The wire struct is zeroed first so padding goes out as zero. Each count and limit is narrowed to
// uint32_t. On a failed read the reply carries whatever db_memory_usage left behind (the limits
// are set before any counting), with error byte 1.
void R52_Proc_GetMemoryUsage(const R52_request_t* r) {
  db_memory_usage_t u;
  int rc = db_memory_usage(&db, &u);
  R52_memory_usage w;
  memset(&w, 0, sizeof w);
  w.max_ident = (uint32_t)u.max_ident;
  w.max_survey = (uint32_t)u.max_survey;
  w.max_stab = (uint32_t)u.max_stab;
  w.max_calib = (uint32_t)u.max_calib;
  w.max_alarm = (uint32_t)u.max_alarm;
  w.max_note = (uint32_t)u.max_note;
  w.max_log = (uint32_t)u.max_log;
  w.max_assay = (uint32_t)u.max_assay;
  w.ident = (uint32_t)u.ident;
  w.survey = (uint32_t)u.survey;
  w.stab = (uint32_t)u.stab;
  w.calib = (uint32_t)u.calib;
  w.alarm = (uint32_t)u.alarm;
  w.note = (uint32_t)u.note;
  w.log = (uint32_t)u.log;
  w.assay = (uint32_t)u.assay;
  R52_Reply(r, &w, sizeof w, rc != 0 ? 1 : 0);
}

// The entry is stamped with the daemon's clock, not a client time. The write waits at most
// LINK_WRITE_WAIT_MS, so an entry that is late but still queued answers 0.
void R52_Proc_SaveCalibLog(const R52_request_t* r) {
  R52_log_entry w = R52_payload_as<R52_log_entry>(r);
  db_calib_log_record_t rec;
  memset(&rec, 0, sizeof rec);
  rec.id = DB_CALIB_LOGS;
  rec.timestamp = (int)time_now();
  rec.log_type = (int)w.type;
  char text[sizeof w.text + 1]; // terminated even when the client's text is not
  memcpy(text, w.text, sizeof w.text);
  text[sizeof w.text] = 0;
  R52_copy_text(rec.text, sizeof rec.text, text);
  int rc = db_write_confirmed(&db, &rec, sizeof rec, LINK_WRITE_WAIT_MS);
  R52_Reply(r, nullptr, 0, write_error(rc));
}

// The type is the first four payload bytes, matching min_len 4 in the command table. ts_cal,
// ts_now and result start at 0, so the reply never carries uninitialized values.
void R52_Proc_CheckCalibDate(const R52_request_t* r) {
  uint32_t type;
  memcpy(&type, r->data, sizeof type);
  int ts_cal = 0, ts_now = 0, result = 0;
  int rc = db_check_calibration(&db, (int)type, params_public().calib_period, &ts_cal, &ts_now, &result);
  R52_check_calib w = {(uint32_t)ts_cal, (uint32_t)ts_now, (uint16_t)result};
  R52_Reply(r, &w, sizeof w, rc != 0 ? 1 : 0);
}

// The copy stops at the smaller of names.count and R52_MAX_CALIB_METHOD_NAMES. Names past that
// stay empty because the struct is zeroed.
void R52_Proc_GetCalibrationMethodNames(const R52_request_t* r) {
  db_calibration_method_name_t names;
  int rc = db_get_calibration_method_name(&db, &names);
  R52_calibration_method_name w;
  memset(&w, 0, sizeof w);
  w.count = names.count;
  for (uint32_t i = 0; i < names.count && i < R52_MAX_CALIB_METHOD_NAMES; ++i)
    R52_copy_text(w.name[i], sizeof w.name[i], names.name[i]);
  R52_Reply(r, &w, sizeof w, rc != 0 ? 1 : 0);
}

// The payload holds the method name, and its last byte is forced to NUL. db_read_calib_method
// clears and refills m, and the converted record is sent even when the read fails, with error 1.
void R52_Proc_GetCalibrationMethods(const R52_request_t* r) {
  db_calib_method_record_t m;
  memset((void*)&m, 0, sizeof m);
  memcpy(m.update_method, r->data, sizeof m.update_method);
  m.update_method[sizeof m.update_method - 1] = 0;
  int rc = db_read_calib_method(&db, &m);
  auto w = std::make_unique<R52_calibration_methods>();
  db_wire_calib_methods(&m, w.get());
  R52_Reply(r, w.get(), sizeof *w, rc != 0 ? 1 : 0);
}

// The full payload is converted to the store's record and tagged DB_CALIB_METHOD so the writer
// knows its kind.
void R52_Proc_SaveCalibrationMethods(const R52_request_t* r) {
  auto w = std::make_unique<R52_calibration_methods>();
  memcpy(w.get(), r->data, sizeof *w);
  db_calib_method_record_t m;
  db_wire_calib_methods_in(w.get(), &m);
  m.id = DB_CALIB_METHOD;
  int rc = db_write_confirmed(&db, &m, sizeof m, LINK_WRITE_WAIT_MS);
  R52_Reply(r, nullptr, 0, write_error(rc));
}

// Shared by the save and upload commands. It builds a zeroed DB_CALIB_SPECT record, copies in the
// method name (cut to its field) and the spectrum, and returns db_write_confirmed's result for the
// caller to map through write_error.
int store_calib_spectrum(const char* method, int rank, int meas_method, const db_spectrum_t* s) {
  auto rec = std::make_unique<db_calib_spect_record_t>();
  memset((void*)rec.get(), 0, sizeof *rec);
  rec->id = DB_CALIB_SPECT;
  R52_copy_text(rec->method_name, sizeof rec->method_name, method);
  rec->rank = rank;
  rec->meas_method = meas_method;
  memcpy((void*)&rec->spect, s, sizeof *s);
  return db_write_confirmed(&db, rec.get(), sizeof *rec, LINK_WRITE_WAIT_MS);
}

// Saves the requesting client's accumulated spectrum, chosen by r->ctx. The source is loaded once,
// so the null test and the call use the same function even if the source is replaced meanwhile.
// The method buffer is one byte longer so the name is terminated even when the client fills the
// field.
void R52_Proc_SaveCalibrationSpect(const R52_request_t* r) {
  R52_calib_spect_info w = R52_payload_as<R52_calib_spect_info>(r);
  char method[sizeof w.method + 1];
  memcpy(method, w.method, sizeof w.method);
  method[sizeof w.method] = 0;
  db_link_accumulated_t source = link_state.accumulated.load();
  db_spectrum_t s;
  if (!source || source(r->ctx, &s) != 0) {
    log_error("Calibration spectrum not saved: this client has no accumulated spectrum\n");
    R52_Reply(r, nullptr, 0, 1);
    return;
  }
  int rc = store_calib_spectrum(method, db_wire_rank_in(w.rank), w.meas_method, &s);
  R52_Reply(r, nullptr, 0, write_error(rc));
}

// Here the spectrum comes from the payload, via db_wire_spectrum_in, and meas_method is stored as
// 0.
void R52_Proc_UploadCalibrationSpectrum(const R52_request_t* r) {
  auto w = std::make_unique<R52_calib_spectrum>();
  memcpy(w.get(), r->data, sizeof *w);
  char method[sizeof w->method + 1];
  memcpy(method, w->method, sizeof w->method);
  method[sizeof w->method] = 0;
  db_spectrum_t s;
  db_wire_spectrum_in(&w->spect, &s);
  int rc = store_calib_spectrum(method, db_wire_rank_in(w->rank), 0, &s);
  R52_Reply(r, nullptr, 0, write_error(rc));
}

// Only meas_method and rank are set before the read, and they pick the row. The reply echoes the
// client's wire rank, not the converted one. A failed read still sends the cleared spectrum and an
// empty name, with error 1.
void R52_Proc_DownloadCalibrationSpectrum(const R52_request_t* r) {
  R52_calib_spect_info w = R52_payload_as<R52_calib_spect_info>(r);
  auto rec = std::make_unique<db_calib_spect_record_t>();
  memset((void*)rec.get(), 0, sizeof *rec);
  rec->meas_method = w.meas_method;
  rec->rank = db_wire_rank_in(w.rank);
  int rc = db_read_calib_spect2(&db, rec.get());
  auto out = std::make_unique<R52_calib_spectrum>();
  memset(out.get(), 0, sizeof *out);
  out->rank = w.rank;
  R52_copy_text(out->method, sizeof out->method, rec->method_name);
  db_wire_spectrum(&rec->spect, &out->spect);
  R52_Reply(r, out.get(), sizeof *out, rc != 0 ? 1 : 0);
}

// ---- Bulk-transfer contents: one record by id (args[1]) or an id list.

void send_progress(int percent, int) { R52_Send_Read_Indices_Progress(percent); }

// Lists ids of kind args[1], filtered to timestamps args[3]..args[4] only when both are non-zero,
// starting at the first row. At most R52_TX_MAX_IDS ids are listed, and the static_assert proves a
// full list fits. A failed read returns -1 with size and count untouched.
int prepare_ids(const R52_tx_buff_prepare_req* req, uint8_t* buf, uint32_t* size, uint32_t* count) {
  static_assert(R52_TX_MAX_IDS * sizeof(uint32_t) <= RLK_TX_BUFFER_SIZE);
  auto ids = std::make_unique<int[]>(R52_TX_MAX_IDS);
  int n = 0;
  int rc = db_read_indices(&db, (int)req->args[3], (int)req->args[4], (int)req->args[1], 0, ids.get(),
                           R52_TX_MAX_IDS, &n, send_progress);
  if (rc != 0) return -1;
  memcpy(buf, ids.get(), (size_t)n * sizeof(uint32_t));
  *size = (uint32_t)n * sizeof(uint32_t);
  *count = (uint32_t)n;
  return 0;
}

// Reads record id of one kind with read, converts it with to_wire into buf.
template <typename Rec, typename Entry>
int prepare_record(const R52_tx_buff_prepare_req* req, uint8_t* buf, uint32_t* size, uint32_t* count,
                   int (*read)(db_t*, int, Rec*), void (*to_wire)(const Rec*, Entry*)) {
  auto rec = std::make_unique<Rec>();
  // A missing row or store error returns -1 before buf, size or count are touched.
  if (read(&db, (int)req->args[1], rec.get()) != 0) return -1;
  auto entry = std::make_unique<Entry>();
  to_wire(rec.get(), entry.get());
  memcpy(buf, entry.get(), sizeof(Entry));
  *size = sizeof(Entry);
  *count = 1;
  return 0;
}

// Each wrapper binds one kind's reader and wire converter into the common signature that
// R52_tx_register takes.
int prepare_survey(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_survey, db_wire_survey_entry);
}
int prepare_alarm(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_alarm, db_wire_alarm_entry);
}
int prepare_log(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_log, db_wire_log_entry);
}
int prepare_stab(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_stab, db_wire_stab_entry);
}
int prepare_calib_log(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_calib_log, db_wire_calib_entry);
}
int prepare_assay(const R52_tx_buff_prepare_req* q, uint8_t* b, uint32_t* s, uint32_t* c) {
  return prepare_record(q, b, s, c, db_read_assay, db_wire_assay_entry);
}

// Notes go out raw. db_read_note already cuts length to DB_NOTE_MAX and to the stored bytes, and
// the static_assert proves DB_NOTE_MAX fits the buffer. An empty note gives size 0 with count 1.
int prepare_note(const R52_tx_buff_prepare_req* req, uint8_t* buf, uint32_t* size, uint32_t* count) {
  static_assert(DB_NOTE_MAX <= RLK_TX_BUFFER_SIZE);
  auto note = std::make_unique<db_note_t>();
  int length = 0;
  if (db_read_note(&db, (int)req->args[1], note.get(), &length) != 0) return -1;
  memcpy(buf, note->data, (size_t)length);
  *size = (uint32_t)length;
  *count = 1;
  return 0;
}

// One dispatcher entry: command code, handler, and the minimum payload length registered for it.
struct command_t {
  uint16_t code;
  R52_handler_t handler;
  int min_len;
};

// min_len is the size each handler reads from the payload, and 0 for handlers that read none.
const command_t commands[] = {
    {R52_CMD_DELETE_RECORD_ID, R52_Proc_DeleteRecordId, sizeof(R52_delete_record)},
    {R52_CMD_GET_MEMORY_USAGE, R52_Proc_GetMemoryUsage, 0},
    {R52_CMD_SAVE_CALIB_LOG, R52_Proc_SaveCalibLog, sizeof(R52_log_entry)},
    {R52_CMD_CHECK_CALIB_DATE, R52_Proc_CheckCalibDate, 4},
    {R52_CMD_GET_CALIBRATION_METHOD_NAMES, R52_Proc_GetCalibrationMethodNames, 0},
    {R52_CMD_GET_CALIBRATION_METHODS, R52_Proc_GetCalibrationMethods, 16},
    {R52_CMD_SAVE_CALIBRATION_METHODS, R52_Proc_SaveCalibrationMethods, sizeof(R52_calibration_methods)},
    {R52_CMD_SAVE_CALIBRATION_SPECT, R52_Proc_SaveCalibrationSpect, sizeof(R52_calib_spect_info)},
    {R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, R52_Proc_UploadCalibrationSpectrum, sizeof(R52_calib_spectrum)},
    {R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM, R52_Proc_DownloadCalibrationSpectrum,
     sizeof(R52_calib_spect_info)},
};

} // namespace

// Registers every table command, then the id list and one prepare function per record kind.
void db_link_init() {
  for (const command_t& c : commands) R52_Cmds_Register(c.code, c.handler, c.min_len);
  R52_tx_register(R52_TXB_ID_LIST, prepare_ids);
  R52_tx_register(R52_TXB_SURVEY, prepare_survey);
  R52_tx_register(R52_TXB_ALARM, prepare_alarm);
  R52_tx_register(R52_TXB_LOG, prepare_log);
  R52_tx_register(R52_TXB_NOTE, prepare_note);
  R52_tx_register(R52_TXB_STAB, prepare_stab);
  R52_tx_register(R52_TXB_CALIB_LOG, prepare_calib_log);
  R52_tx_register(R52_TXB_ASSAY, prepare_assay);
}

// Stored atomically, so a handler's later load sees either the old pointer or this one. Passing
// nullptr makes the save-spectrum command answer error 1 again.
void db_link_set_accumulated_source(db_link_accumulated_t fn) { link_state.accumulated = fn; }
