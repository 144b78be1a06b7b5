// Durable records per second: a burst queued to the store at once and
// waited for until the writer has made all of it durable, beside raw SQLite
// storing the same rows in the same mode (WAL, synchronous FULL, one durable
// transaction for the whole burst) and in the old mode (rollback journal,
// one transaction per record). Also the worst time a producer spent in
// db_write and how often the queue refused a record (the producer then
// retries here; on the instrument the record would be lost).
#include "log/log.h"
#include "store/db.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;

struct scratch_t {
  std::string dir, file, ids;
  scratch_t() {
    char tmpl[] = "/tmp/tq70_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/data.dbf";
    ids = dir + "/";
  }
  ~scratch_t() { std::filesystem::remove_all(dir); }
};

db_survey_record_t* survey_record() {
  static db_survey_record_t r;
  r.timestamp = 1700000000;
  r.num_seconds = 60;
  for (int i = 0; i < 60; ++i) {
    r.flags[i] = 1;
    r.gamma_total[i] = 100 + i;
    r.dose_rate[i] = 1e-7f * (float)i;
  }
  return &r;
}

db_log_record_t* log_record() {
  static db_log_record_t r = {0, 0, 1700000000, 1, "Parameters updated."};
  return &r;
}

// Refusals are expected from a small queue; their log lines would drown the
// figures.
int quiet(const char*, int, const char*) { return 1; }

// A fresh store on a scratch file, its schema created.
void fresh_store(const scratch_t& s) {
  db_init(&db, s.file.c_str(), s.ids.c_str(), DB_FLAG_CHECK);
  db_open(&db);
}

// Returns once the writer has handled everything queued before.
void wait_stored() {
  while (db_exec_sql(&db, "SELECT 1") != 0) std::this_thread::sleep_for(microseconds(200));
}

template <bool Survey> void BM_StoreBurst(benchmark::State& state) {
  log_redirect(quiet);
  const int burst = (int)state.range(0);
  long long worst_ns = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scratch_t s;
    fresh_store(s);
    state.ResumeTiming();
    for (int i = 0; i < burst;) {
      auto t0 = steady_clock::now();
      int rc = Survey ? db_write_survey(&db, survey_record()) : db_write_log(&db, log_record());
      worst_ns = std::max(worst_ns, (long long)duration_cast<nanoseconds>(steady_clock::now() - t0).count());
      if (rc == 0) {
        ++i;
      } else {
        ++refused;
        std::this_thread::sleep_for(microseconds(200));
      }
    }
    wait_stored();
    state.PauseTiming();
    db_shut(&db);
    state.ResumeTiming();
  }
  log_redirect(nullptr);
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["worst_db_write_us"] = (double)worst_ns / 1000.0;
  state.counters["refused_per_burst"] = (double)refused / (double)state.iterations();
}

void bind_row(sqlite3_stmt* st, bool survey, int id) {
  sqlite3_reset(st);
  if (survey) {
    const db_survey_record_t* r = survey_record();
    sqlite3_bind_int(st, 1, r->timestamp);
    sqlite3_bind_int(st, 2, r->num_seconds);
    sqlite3_bind_blob(st, 3, r->flags, sizeof r->flags, SQLITE_STATIC);
    sqlite3_bind_blob(st, 4, r->gamma_total, sizeof r->gamma_total, SQLITE_STATIC);
    sqlite3_bind_blob(st, 5, r->gm_total, sizeof r->gm_total, SQLITE_STATIC);
    sqlite3_bind_blob(st, 6, r->neut_total, sizeof r->neut_total, SQLITE_STATIC);
    sqlite3_bind_blob(st, 7, r->dose, sizeof r->dose, SQLITE_STATIC);
    sqlite3_bind_blob(st, 8, r->dose_rate, sizeof r->dose_rate, SQLITE_STATIC);
    sqlite3_bind_blob(st, 9, r->gps_data, sizeof r->gps_data, SQLITE_STATIC);
    sqlite3_bind_blob(st, 10, r->note_id, sizeof r->note_id, SQLITE_STATIC);
    sqlite3_bind_blob(st, 11, r->results, sizeof(db_assay_results_t), SQLITE_STATIC);
    sqlite3_bind_int(st, 12, id);
  } else {
    const db_log_record_t* r = log_record();
    sqlite3_bind_int(st, 1, r->timestamp);
    sqlite3_bind_int(st, 2, r->log_type);
    sqlite3_bind_text(st, 3, r->text, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, id);
  }
}

// Raw inserts of the same rows into a file with the store's schema
// (triggers included). Wal: journal_mode WAL and one transaction for the
// burst; otherwise the rollback journal and one transaction per row.
// synchronous is FULL in both.
template <bool Survey, bool Wal> void BM_Raw(benchmark::State& state) {
  log_redirect(quiet);
  const int burst = (int)state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    scratch_t s;
    fresh_store(s);
    db_shut(&db);
    sqlite3* c = nullptr;
    sqlite3_open(s.file.c_str(), &c);
    sqlite3_exec(c, Wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(c, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c,
                       Survey ? "INSERT INTO db_survey (timestamp, num_seconds, flags, gamma_total, "
                                "gm_total, neut_total, dose, dose_rate, gps_data, note_id, results, "
                                "id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"
                              : "INSERT INTO db_logs (timestamp, type, desc, id) VALUES (?,?,?,?)",
                       -1, &st, nullptr);
    state.ResumeTiming();
    if (Wal) sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 1; i <= burst; ++i) {
      if (!Wal) sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      bind_row(st, Survey, i);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(c));
      if (!Wal) sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (Wal) sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(st);
    sqlite3_close(c);
    state.ResumeTiming();
  }
  log_redirect(nullptr);
  state.SetItemsProcessed(state.iterations() * burst);
}

// One burst: a dozen records is what a fault logging every round does while
// an alarm and a survey minute are stored; 200 is a long stall's backlog.
#define BURSTS ->Arg(12)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()

BENCHMARK(BM_StoreBurst<true>)->Name("store_burst/survey") BURSTS;
BENCHMARK(BM_Raw<true, true>)->Name("raw_wal_full_one_txn/survey") BURSTS;
BENCHMARK(BM_Raw<true, false>)->Name("raw_rollback_txn_per_record/survey") BURSTS;
BENCHMARK(BM_StoreBurst<false>)->Name("store_burst/log") BURSTS;
BENCHMARK(BM_Raw<false, true>)->Name("raw_wal_full_one_txn/log") BURSTS;
BENCHMARK(BM_Raw<false, false>)->Name("raw_rollback_txn_per_record/log") BURSTS;

} // namespace
