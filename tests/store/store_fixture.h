// A data store on a real SQLite file in a scratch directory, records with a
// distinct value in every field, and a capture of the log.
#pragma once

#include "log_capture.h"
#include "store/db.h"
#include "etc/params.h"
#include "temp_dir.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

// Offset of the first differing byte, or -1.
inline long first_diff(const void* a, const void* b, size_t n) {
  const unsigned char *p = (const unsigned char*)a, *q = (const unsigned char*)b;
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return (long)i;
  return -1;
}

inline void fill_spectrum(db_spectrum_t* s, int seed) {
  memset((void*)s, 0, sizeof *s);
  s->clock_time = 1000000LL * seed + 7;
  s->live_time = 990000LL * seed + 3;
  s->total_cnt = 5000 + seed;
  s->fwhm_cs137 = 70 + seed;
  s->nch = 1024;
  for (int i = 0; i < DB_NCH; ++i) s->spectrum[i] = (i * 31 + seed) % 977;
  s->dose_rate = 0.125f * seed;
  s->flags = seed & 7;
}

inline db_gps_data_t gps(int seed) {
  db_gps_data_t g = {1, 5 + seed % 7, 45.5f + seed * 0.001f, 13.25f - seed * 0.002f, 300.0f + seed,
                     seed % 24,       seed % 60,            (seed * 7) % 60};
  return g;
}

class StoreTest : public ::testing::Test {
protected:
  TempDir dir;
  LogCapture logs; // errors and the "DB" and "DB2" levels
  db_t* d = nullptr;
  std::string db_file, ids_dir;

  void SetUp() override {
    logs.start({"DB", "DB2"});
    db_file = dir.file("data/data.dbf");
    ids_dir = dir.path() + "/ids/";
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(ids_dir);
    snprintf(params.hal.note_raw_path, sizeof params.hal.note_raw_path, "%s/data/note",
             dir.path().c_str());
    snprintf(params.hal.note_cmpr_path, sizeof params.hal.note_cmpr_path, "%s/note.ogg",
             dir.path().c_str());
    d = new db_t{};
    ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
  }
  void TearDown() override {
    db_shut(d);
    delete d;
  }
  void open() { ASSERT_EQ(0, db_open(d)); }
  // Returns once the writer has handled everything queued before (waiting
  // for room in the queue first).
  void flush() {
    int rc = -1;
    for (int i = 0; i < 500 && rc != 0; ++i) {
      rc = db_exec_sql(d, "SELECT 1");
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, rc);
  }
  // Reopens the store the way a restart does.
  void restart() {
    db_shut(d);
    ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
    open();
  }
  std::string log() { return LogCapture::all(); }
  bool logged(const std::string& s) { return LogCapture::contains(s); }
};

// A separate connection on the test's file, for checks the API cannot make.
class RawDb {
public:
  explicit RawDb(const std::string& file, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(file.c_str(), &c_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(c_);
      c_ = nullptr;
    }
    if (c_) sqlite3_busy_timeout(c_, 5000);
  }
  ~RawDb() { sqlite3_close(c_); }
  bool ok() const { return c_ != nullptr; }
  sqlite3* get() const { return c_; }
  // First column of the first row as text ("" when none, "ERR: ..." on failure).
  std::string value(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      return std::string("ERR: ") + sqlite3_errmsg(c_);
    std::string out;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0))
      out = (const char*)sqlite3_column_text(s, 0);
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      out = std::string("ERR: ") + sqlite3_errmsg(c_);
    sqlite3_finalize(s);
    return out;
  }
  int number(const std::string& sql) { return atoi(value(sql).c_str()); }
  bool exec(const std::string& sql) {
    return sqlite3_exec(c_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

private:
  sqlite3* c_ = nullptr;
};
