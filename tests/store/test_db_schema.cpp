// Schema, version check and open/close of the data store on real files.
#include "store_fixture.h"

#include <chrono>
#include <dirent.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string columns(RawDb& raw, const std::string& table) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  sqlite3_prepare_v2(raw.get(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW)
    out += std::string(out.empty() ? "" : " ") + (const char*)sqlite3_column_text(s, 1) + ":" +
           (const char*)sqlite3_column_text(s, 2);
  sqlite3_finalize(s);
  return out;
}

// Descriptors of this process that point at path.
int open_descriptors_on(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = d ? readdir(d) : nullptr) {
    char link[4096];
    // readlink does not add a terminator, so len bounds the text that is compared.
    ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1);
    if (len > 0 && std::string(link, (size_t)len) == path) ++n;
  }
  if (d) closedir(d);
  return n;
}

// Rewrites the version number in db_version, so the next open sees an older or newer file.
void set_version(const std::string& file, int version) {
  RawDb raw(file);
  ASSERT_TRUE(raw.exec("UPDATE db_version SET version = " + std::to_string(version)));
}

// A new file must get eleven tables whose column names and declared types match exactly. It also
// needs an insert and a delete trigger per record kind, starting rows in db_idx and version 4099.
TEST_F(StoreTest, NewFileGetsTheWholeSchema) {
  open();
  EXPECT_TRUE(logged("Database created.\n"));
  RawDb raw(db_file, SQLITE_OPEN_READONLY);
  const std::pair<const char*, const char*> tables[] = {
      {"db_assay", "id:INTEGER timestamp:INTEGER assay_time:INTEGER note_id:INTEGER flags:INTEGER "
                   "dose:INTEGER dr:INTEGER spect:BLOB spect256:BLOB results:BLOB gps_data:BLOB"},
      {"db_identify", "id:INTEGER timestamp:INTEGER ident_time:INTEGER note_id:INTEGER flags:INTEGER "
                      "gm_total:INTEGER neut_total:INTEGER dose:FLOAT spect:BLOB spect256:BLOB "
                      "results:BLOB gps_data:BLOB"},
      {"db_survey", "id:INTEGER timestamp:INTEGER num_seconds:INTEGER flags:BLOB gamma_total:BLOB "
                    "gm_total:BLOB neut_total:BLOB dose:BLOB dose_rate:BLOB gps_data:BLOB "
                    "note_id:BLOB results:BLOB"},
      {"db_alarms", "id:INTEGER timestamp:INTEGER type:INTEGER gps_data:BLOB "
                    "num_survey_seconds:INTEGER flags:BLOB gamma_total:BLOB gm_total:BLOB "
                    "neut_total:BLOB dose:BLOB dose_rate:BLOB gps_data_s:BLOB note_id:INTEGER"},
      {"db_logs", "id:INTEGER timestamp:INTEGER type:INTEGER desc:TEXT"},
      {"db_calib_logs", "id:INTEGER timestamp:INTEGER type:INTEGER desc:TEXT"},
      {"db_version", "id:INTEGER version:INTEGER serial:TEXT"},
      {"db_notes", "id:INTEGER timestamp:INTEGER note:BLOB file_size:INTEGER"},
      {"db_stab", "id:INTEGER timestamp:INTEGER result:INTEGER pattern:INTEGER selected_pp:FLOAT "
                  "found_pp:FLOAT hv_old:INTEGER hv_new:INTEGER gain_old:FLOAT gain_new:FLOAT "
                  "spect:BLOB"},
      {"db_calib", "id:INTEGER timestamp:INTEGER method_name:TEXT component_name:TEXT unit:TEXT "
                   "bg_value:FLOAT value1:FLOAT value2:FLOAT value3:FLOAT value4:FLOAT value5:FLOAT "
                   "value6:FLOAT meas_time:INTEGER calib_time:INTEGER bg_time:INTEGER rank:INTEGER "
                   "enabled:INTEGER spect_enabled:INTEGER valid:INTEGER correction_factor:FLOAT "
                   "limits:FLOAT alarm_limit:FLOAT roi1_low:FLOAT roi1_high:FLOAT roi2_low:FLOAT "
                   "roi2_high:FLOAT roi3_low:FLOAT roi3_high:FLOAT roi4_low:FLOAT roi4_high:FLOAT "
                   "roi5_low:FLOAT roi5_high:FLOAT roi6_low:FLOAT roi6_high:FLOAT spect:BLOB "
                   "spect256:BLOB"},
      {"db_idx", "id:INTEGER table_type:INTEGER num:INTEGER"},
  };
  for (auto& [table, cols] : tables) EXPECT_EQ(cols, columns(raw, table)) << table;
  // The list has eleven tables and the count is eleven, so no other table exists.
  EXPECT_EQ(11, raw.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"));

  const char* words[] = {"identify", "survey", "log", "calib_logs", "alarm", "note", "stab", "assay"};
  for (const char* w : words)
    for (const char* e : {"insert", "delete"})
      EXPECT_EQ(1, raw.number(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                                          "AND name = 'db_idx_after_") +
                              e + "_" + w + "'"))
          << e << " " << w;
  // Eight kinds times two triggers makes sixteen, so no other trigger exists.
  EXPECT_EQ(16, raw.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"));
  // db_idx starts with one row for each table_type from 1 to 8, each with num 0.
  EXPECT_EQ("1,2,3,4,5,6,7,8", raw.value("SELECT group_concat(table_type) FROM (SELECT table_type "
                                         "FROM db_idx WHERE num = 0 ORDER BY table_type)"));
  EXPECT_EQ("4099|2536", raw.value("SELECT version || '|' || serial FROM db_version"));

  // Calibration methods: id 0 is the common background, then six methods
  // of seven ranks.
  EXPECT_EQ(43, raw.number("SELECT COUNT(*) FROM db_calib"));
  EXPECT_EQ("||-1", raw.value("SELECT method_name || '|' || component_name || '|' || rank FROM "
                              "db_calib WHERE id = 0"));
  // Method k holds ids 7k-6 to 7k. Method 2 spans 8-14; its first id, 8, is the valid BG row of
  // rank 0, and ranks 1 to 6 are empty and invalid.
  for (int k = 1; k <= 6; ++k) {
    std::string name = "Not defined " + std::to_string(k);
    EXPECT_EQ(std::to_string(7 * k - 6) + "-" + std::to_string(7 * k),
              raw.value("SELECT MIN(id) || '-' || MAX(id) FROM db_calib WHERE method_name = '" + name +
                        "'"));
    EXPECT_EQ("BG|1|0", raw.value("SELECT component_name || '|' || valid || '|' || rank FROM db_calib "
                                  "WHERE id = " + std::to_string(7 * k - 6)));
    EXPECT_EQ(6, raw.number("SELECT COUNT(*) FROM db_calib WHERE method_name = '" + name +
                            "' AND component_name = '' AND valid = 0 AND rank BETWEEN 1 AND 6"));
  }
  // All 42 method rows share the same defaults, such as meas_time 60, calib_time 300 and bg_time
  // 600.
  EXPECT_EQ(42, raw.number("SELECT COUNT(*) FROM db_calib WHERE id > 0 AND meas_time = 60 AND "
                           "calib_time = 300 AND bg_time = 600 AND enabled = 0 AND spect_enabled = 0 "
                           "AND unit = '' AND bg_value = 0 AND value6 = 0 AND roi6_high = 0"));
}

TEST_F(StoreTest, OlderVersionIsMovedAsideAndANewDatabaseOpensAtOnce) {
  open();
  db_shut(d);
  set_version(db_file, 4098);
  {
    RawDb raw(db_file);
    ASSERT_TRUE(raw.exec("UPDATE db_calib SET method_name = 'Field 1' WHERE method_name = 'Not defined 1'"));
  }
  ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
  ASSERT_EQ(0, db_open(d));
  EXPECT_TRUE(db_connected(d, 0));
  EXPECT_TRUE(db_connected(d, 1));
  EXPECT_TRUE(logged("Database updating...\n"));
  EXPECT_TRUE(logged("DB trying upgrade database.\n"));
  RawDb old(db_file + ".v4098", SQLITE_OPEN_READONLY);
  EXPECT_EQ(7, old.number("SELECT COUNT(*) FROM db_calib WHERE method_name = 'Field 1'"));
  RawDb fresh(db_file, SQLITE_OPEN_READONLY);
  EXPECT_EQ(4099, fresh.number("SELECT version FROM db_version"));
  EXPECT_EQ(0, fresh.number("SELECT COUNT(*) FROM db_calib WHERE method_name = 'Field 1'"));
}

// A version 4100 file makes db_open return -1 with no handle and no descriptor left open, and the
// file's bytes stay unchanged.
TEST_F(StoreTest, NewerVersionIsRefusedLeftUntouchedAndHeldByNothing) {
  open();
  db_shut(d);
  set_version(db_file, 4100);
  std::string before = read_file(db_file);
  ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
  EXPECT_EQ(-1, db_open(d));
  EXPECT_TRUE(logged("Wrong database version.\n"));
  EXPECT_FALSE(db_connected(d, 0));
  EXPECT_FALSE(db_connected(d, 1));
  EXPECT_EQ(0, open_descriptors_on(db_file));
  // Nothing is queued for a writer that does not exist, and it is said so.
  EXPECT_EQ(-2, db_write_log_text(d, DB_LOG_SYSTEM, "lost?"));
  EXPECT_TRUE(logged("no database open: log record not stored"));
  // Retried every second by the auxiliary task: logged once, not each time.
  LogCapture::clear();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(-1, db_open(d));
  EXPECT_FALSE(logged("Wrong database version."));
  EXPECT_EQ(before, read_file(db_file));
}

TEST_F(StoreTest, FilesThatAreNotOurDatabaseAreKeptAsideAndReported) {
  std::string valid_header;
  {
    // A database that is not ours: tables, but no version.
    RawDb foreign(dir.file("foreign.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(foreign.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  }
  std::string foreign = read_file(dir.file("foreign.db"));
  std::string corrupt = foreign;
  // Bytes from offset 100 onward are overwritten, which keeps the 100-byte SQLite file header but
  // breaks the pages after it.
  for (size_t i = 100; i < corrupt.size(); ++i) corrupt[i] = (char)(i * 7);
  const std::pair<const char*, std::string> cases[] = {
      {"text", "this is a text file, not a database\n"},
      {"garbage", std::string(8192, '\xA5')},
      {"corrupt pages", corrupt},
      {"foreign database", foreign},
  };
  for (auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    // Each case starts with the store shut and the data directory cleared.
    db_shut(d);
    std::filesystem::remove_all(dir.file("data"));
    write_file(db_file, content);
    LogCapture::clear();
    ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
    EXPECT_EQ(0, db_open(d));
    EXPECT_EQ(content, read_file(db_file + ".bad"));
    EXPECT_TRUE(logged("kept as " + db_file + ".bad, a new database is created")) << log();
    RawDb fresh(db_file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(4099, fresh.number("SELECT version FROM db_version"));
  }
}

// With the data directory removed, the open fails and writes return -2 without queueing. Once the
// directory exists the open succeeds, and the first stored log is "after" at row 1, so "before"
// was never kept.
TEST_F(StoreTest, AFailedOpenLeavesNothingOpenAndTheNextOneSucceeds) {
  std::filesystem::remove_all(dir.file("data"));
  EXPECT_EQ(-1, db_open(d));
  EXPECT_TRUE(logged("Cannot open/create database!"));
  EXPECT_FALSE(db_connected(d, 0));
  EXPECT_FALSE(db_connected(d, 1));
  EXPECT_EQ(-2, db_write_log_text(d, DB_LOG_SYSTEM, "before"));
  std::filesystem::create_directories(dir.file("data"));
  ASSERT_EQ(0, db_open(d));
  ASSERT_EQ(0, db_write_log_text(d, DB_LOG_SYSTEM, "after"));
  flush();
  db_log_record_t r;
  ASSERT_EQ(0, db_read_log(d, 1, &r));
  EXPECT_STREQ("after", r.text);
}

TEST_F(StoreTest, DoNotConnectForbidsOpening) {
  d->do_not_connect = 1;
  // With do_not_connect set, db_open returns -3 and the file is not created.
  EXPECT_EQ(-3, db_open(d));
  EXPECT_FALSE(std::filesystem::exists(db_file));
}

TEST_F(StoreTest, EraseClosesEverythingFirstAndLeavesAnEmptyDatabaseOpen) {
  // Purging with nothing open returns -1.
  EXPECT_EQ(-1, db_purge_database(d, 0)); // nothing open
  open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, db_write_log_text(d, DB_LOG_SYSTEM, "old"));
  ASSERT_EQ(0, db_purge_database(d, 0));
  // The queued records went into the old file before it was removed; the
  // file now open is a new one, with nothing of the old in it.
  EXPECT_TRUE(logged("Database read handle closed.\n"));
  EXPECT_TRUE(logged("Database write handle closed.\n"));
  EXPECT_TRUE(db_connected(d, 1));
  db_memory_usage_t u;
  ASSERT_EQ(0, db_memory_usage(d, &u));
  EXPECT_EQ(0, u.log);
  // A descriptor still held on the removed file would show as its path followed by " (deleted)".
  EXPECT_EQ(0, open_descriptors_on(db_file + " (deleted)"));
  ASSERT_EQ(0, db_write_log_text(d, DB_LOG_SYSTEM, "new"));
  flush();
  ASSERT_EQ(0, db_memory_usage(d, &u));
  EXPECT_EQ(1, u.log);
}

// Another connection holds an exclusive lock while five logs are queued and db_shut is called. The
// lock is released after 100 ms, and all five rows must be in the file after shutdown.
TEST_F(StoreTest, ShutdownStoresEverythingQueuedBeforeItCloses) {
  open();
  {
    RawDb blocker(db_file);
    ASSERT_TRUE(blocker.exec("BEGIN EXCLUSIVE"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, db_write_log_text(d, DB_LOG_SYSTEM, "queued"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      blocker.exec("COMMIT");
    });
    db_shut(d);
    release.join();
  }
  // After shutdown the store is suspended, and a write returns 1 instead of the -2 seen when no
  // database is open.
  EXPECT_EQ(1, db_is_suspended(d));
  EXPECT_EQ(1, db_write_log_text(d, DB_LOG_SYSTEM, "late"));
  EXPECT_EQ(0, open_descriptors_on(db_file));
  RawDb raw(db_file, SQLITE_OPEN_READONLY);
  EXPECT_EQ(5, raw.number("SELECT COUNT(*) FROM db_logs WHERE desc = 'queued'"));
}

} // namespace
