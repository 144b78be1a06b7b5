// Records per second through the writer queue (one transaction per record,
// as the instrument stores them) against raw SQLite inserts of the same rows
// in one transaction, and the worst time a producer spends in db_write.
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

constexpr int BATCH = 200;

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

// A full queue is expected here; its log lines would drown the figures.
int quiet(const char*, int, const char*) { return 1; }

template <bool Survey> void BM_WriterQueue(benchmark::State& state) {
  log_redirect(quiet);
  long long worst_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scratch_t s;
    db_init(&db, s.file.c_str(), s.ids.c_str(), DB_FLAG_CHECK);
    db_open(&db);
    state.ResumeTiming();
    for (int i = 0; i < BATCH;) {
      auto t0 = steady_clock::now();
      int rc = Survey ? db_write_survey(&db, survey_record()) : db_write_log(&db, log_record());
      worst_ns = std::max(worst_ns, (long long)duration_cast<nanoseconds>(steady_clock::now() - t0).count());
      if (rc == 0)
        ++i;
      else
        std::this_thread::sleep_for(microseconds(200)); // queue full: a producer would drop it
    }
    while (db_exec_sql(&db, "SELECT 1") != 0) std::this_thread::sleep_for(microseconds(200));
    state.PauseTiming();
    db_shut(&db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["worst_db_write_us"] = (double)worst_ns / 1000.0;
}

template <bool Survey> void BM_RawInsertOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    scratch_t s;
    db_init(&db, s.file.c_str(), s.ids.c_str(), DB_FLAG_CHECK);
    db_open(&db);
    db_shut(&db); // the same schema, triggers included
    sqlite3* c = nullptr;
    sqlite3_open(s.file.c_str(), &c);
    state.ResumeTiming();
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    if (Survey) {
      sqlite3_prepare_v2(c,
                         "INSERT INTO db_survey (timestamp, num_seconds, flags, gamma_total, "
                         "gm_total, neut_total, dose, dose_rate, gps_data, note_id, results, id) "
                         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &st, nullptr);
    } else {
      sqlite3_prepare_v2(c, "INSERT INTO db_logs (timestamp, type, desc, id) VALUES (?,?,?,?)", -1,
                         &st, nullptr);
    }
    for (int i = 1; i <= BATCH; ++i) {
      sqlite3_reset(st);
      if (Survey) {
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
        sqlite3_bind_int(st, 12, i);
      } else {
        const db_log_record_t* r = log_record();
        sqlite3_bind_int(st, 1, r->timestamp);
        sqlite3_bind_int(st, 2, r->log_type);
        sqlite3_bind_text(st, 3, r->text, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 4, i);
      }
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(c);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

BENCHMARK(BM_WriterQueue<true>)->Name("writer_queue/survey")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawInsertOneTransaction<true>)->Name("raw_one_transaction/survey")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WriterQueue<false>)->Name("writer_queue/log")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawInsertOneTransaction<false>)->Name("raw_one_transaction/log")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
