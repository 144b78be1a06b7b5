// Durability of the store: the write-ahead log synced before a write is
// confirmed, a burst committed in a few transactions, a failed commit that
// costs no record, checkpoints that keep the log short, and a copy of the
// file that stands alone.
#include "fault_vfs.h"
#include "store/db_internal.h"
#include "store_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

class JournalTest : public StoreTest {
protected:
  FaultVfs& vfs = FaultVfs::get();
  void SetUp() override {
    vfs.install();
    vfs.fail_big_wal_syncs = 0;
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    vfs.uninstall();
  }
  int write_log(int seq) {
    db_log_record_t r = {0, 0, seq, 1, ""};
    snprintf(r.text, sizeof r.text, "entry %d", seq);
    return db_write_log(d, &r);
  }
  void wait_taken() {
    for (int i = 0; i < 500 && db_queue_count(d->queue) > 0; ++i)
      std::this_thread::sleep_for(milliseconds(2));
    ASSERT_EQ(0, db_queue_count(d->queue));
  }
  long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
  }
};

TEST_F(JournalTest, AConfirmedWriteIsAnsweredOnlyOnceItsCommitIsSynced) {
  open();
  EXPECT_EQ("wal", RawDb(db_file).value("PRAGMA journal_mode"));
  for (int i = 0; i < 20; ++i) {
    db_log_record_t r = {DB_LOGS, 0, i, 1, "confirmed"};
    int before = vfs.wal_syncs;
    ASSERT_GT(db_write_confirmed(d, &r, sizeof r, 5000), 0);
    EXPECT_FALSE(vfs.wal_unsynced) << "answered before the log was synced";
    EXPECT_GT(vfs.wal_syncs, before);
  }
}

TEST_F(JournalTest, ABurstIsCommittedInAFewDurableTransactions) {
  open();
  RawDb blocker(db_file);
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  ASSERT_EQ(0, write_log(0));
  wait_taken();
  for (int i = 1; i < 200; ++i) ASSERT_EQ(0, write_log(i));
  int before = vfs.wal_syncs;
  ASSERT_TRUE(blocker.exec("COMMIT"));
  flush();
  // The first record alone, the other 199 together; a commit syncs the log
  // at most twice (its header when the log starts over, then the frames).
  // A transaction per record would sync it at least 200 times.
  EXPECT_LE(vfs.wal_syncs - before, 4);
  EXPECT_EQ(200, db_idx_table_count(d, DB_LOGS));
}

TEST_F(JournalTest, ACommitThatFailsIsRetriedRecordByRecordAndLosesNothing) {
  open();
  RawDb blocker(db_file);
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  auto survey = std::make_unique<db_survey_record_t>();
  survey->num_seconds = 60;
  survey->timestamp = 100;
  ASSERT_EQ(0, db_write_survey(d, survey.get()));
  wait_taken();
  for (int i = 1; i < 20; ++i) {
    survey->timestamp = 100 + i;
    ASSERT_EQ(0, db_write_survey(d, survey.get()));
  }
  // The sync of the 19 records' commit fails; one record's commit is small.
  vfs.fail_big_wal_syncs = 1;
  ASSERT_TRUE(blocker.exec("COMMIT"));
  flush();
  EXPECT_EQ(0, vfs.fail_big_wal_syncs.load()) << "the failure was not met";
  EXPECT_TRUE(logged("19 records not committed together"));
  RawDb raw(db_file);
  EXPECT_EQ("ok", raw.value("PRAGMA integrity_check"));
  EXPECT_EQ(20, raw.number("SELECT COUNT(DISTINCT timestamp) FROM db_survey"));
  EXPECT_EQ(20, raw.number("SELECT COUNT(*) FROM db_survey"));
  EXPECT_EQ(20, db_idx_table_count(d, DB_SURVEY));
  // Every stored record was answered after a commit that held.
  survey->timestamp = 200;
  survey->id = DB_SURVEY;
  int id = db_write_confirmed(d, survey.get(), sizeof *survey, 5000);
  EXPECT_GT(id, raw.number("SELECT MAX(id) FROM db_survey WHERE timestamp < 200"));
}

TEST_F(JournalTest, TheCheckpointThreadKeepsTheLogShort) {
  open();
  auto alarm = std::make_unique<db_alarm_record_t>();
  alarm->num_survey_seconds = 240;
  // About 14 KiB of log per alarm: 2400 alarms make a 33 MiB log if the log
  // never starts over.
  long worst = 0;
  for (int wave = 0; wave < 12; ++wave) {
    for (int i = 0; i < 200; ++i) {
      alarm->timestamp = wave * 1000 + i;
      alarm->gamma_total[0] = i;
      while (db_write_alarm(d, alarm.get()) != 0) std::this_thread::sleep_for(milliseconds(1));
    }
    flush();
    worst = std::max(worst, file_size(db_file + "-wal"));
  }
  EXPECT_TRUE(logged("Checkpoint:"));
  EXPECT_FALSE(logged("checkpoint failed"));
  // The log starts over by 8 MiB at the latest, plus what the writer
  // appended while the checkpoint ran.
  EXPECT_LT(worst, 16L << 20);
  EXPECT_EQ(2400, RawDb(db_file).number("SELECT COUNT(*) FROM db_alarms"));
}

TEST_F(JournalTest, ACopyHoldsEverythingQueuedBeforeItAndStandsAlone) {
  EXPECT_EQ(-2, db_copy_file(d, dir.file("copy.dbf").c_str(), 5000)) << "no database open";
  open();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(0, write_log(i));
  std::string copy = dir.file("copy.dbf");
  ASSERT_EQ(0, db_copy_file(d, copy.c_str(), 10000)) << log();
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(copy + ".new"));
  std::string bytes = read_file(copy);
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(1, bytes[18]) << "the copy still asks for a write-ahead log";
  EXPECT_EQ(1, bytes[19]);
  // The store goes on; the copy keeps what it had.
  for (int i = 50; i < 60; ++i) ASSERT_EQ(0, write_log(i));
  flush();
  {
    RawDb c(copy, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("ok", c.value("PRAGMA integrity_check"));
    EXPECT_EQ("delete", c.value("PRAGMA journal_mode"));
    EXPECT_EQ(50, c.number("SELECT COUNT(*) FROM db_logs"));
    EXPECT_EQ(50, c.number("SELECT num FROM db_idx WHERE table_type = 3"));
    EXPECT_EQ("entry 49", c.value("SELECT desc FROM db_logs ORDER BY id DESC LIMIT 1"));
  }
  EXPECT_EQ(60, db_idx_table_count(d, DB_LOGS));
  ASSERT_EQ(0, db_copy_file(d, copy.c_str(), 10000)); // replaces the older copy
  EXPECT_EQ(60, RawDb(copy, SQLITE_OPEN_READONLY).number("SELECT COUNT(*) FROM db_logs"));

  EXPECT_EQ(-1, db_copy_file(d, dir.file("no/such/dir/copy.dbf").c_str(), 10000));
  EXPECT_TRUE(logged("cannot copy the database to"));
  EXPECT_EQ(-1, db_copy_file(d, "", 10000));
}

} // namespace
