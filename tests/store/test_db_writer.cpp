// The writer queue, the row limit, id allocation, id lists, deletes and
// readers running beside the writer.
#include "store_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

int write_log(db_t* d, int ts, const char* text = "entry") {
  db_log_record_t r = {0, 0, ts, 1, ""};
  snprintf(r.text, sizeof r.text, "%s", text);
  return db_write_log(d, &r);
}

std::vector<int> ids_of(db_t* d, int kind, int from = 0, int to = 0, int max = 10000) {
  std::vector<int> ids((size_t)max);
  int n = -1;
  if (db_read_indices(d, from, to, kind, 0, ids.data(), max, &n, nullptr) != 0) return {-1};
  ids.resize((size_t)n);
  return ids;
}

TEST_F(StoreTest, TheRowLimitDeletesTheOldestAndIdsKeepRising) {
  db_set_row_limit(d, 5);
  open();
  db_survey_record_t* s = new db_survey_record_t{};
  for (int i = 1; i <= 8; ++i) {
    s->timestamp = 1000 + i;
    s->num_seconds = 60;
    ASSERT_EQ(0, db_write_survey(d, s));
    flush(); // at most ten wait in the queue
  }
  delete s;
  EXPECT_EQ((std::vector<int>{4, 5, 6, 7, 8}), ids_of(d, DB_SURVEY));
  EXPECT_EQ(5, db_idx_table_count(d, DB_SURVEY));
  EXPECT_TRUE(logged("deleted row:1 1,"));
  EXPECT_TRUE(logged("deleted row:1 3,"));
  db_memory_usage_t u;
  ASSERT_EQ(0, db_memory_usage(d, &u));
  EXPECT_EQ(5, u.survey);
  EXPECT_EQ(5, u.max_survey);
  EXPECT_EQ(5, u.max_log);
}

TEST_F(StoreTest, IdsAreNeverReusedAfterDeletesOrRestarts) {
  open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, write_log(d, 100 + i));
  flush();
  ASSERT_EQ(0, db_delete_record(d, DB_LOGS, 3, 0, 0)); // the newest
  ASSERT_EQ(0, write_log(d, 200));
  flush();
  EXPECT_EQ((std::vector<int>{1, 2, 4}), ids_of(d, DB_LOGS));
  EXPECT_EQ("5\n", read_file(ids_dir + "log"));

  restart();
  ASSERT_EQ(0, db_delete_record(d, DB_LOGS, 0, 1, 0)); // empty the table
  EXPECT_EQ(0, db_idx_table_count(d, DB_LOGS));
  ASSERT_EQ(0, write_log(d, 300));
  flush();
  EXPECT_EQ((std::vector<int>{5}), ids_of(d, DB_LOGS));

  // Without id files the table's highest id still rules.
  ASSERT_EQ(0, write_log(d, 301));
  ASSERT_EQ(0, db_delete_record(d, DB_LOGS, 1, 0, 1));
  EXPECT_FALSE(std::filesystem::exists(ids_dir + "log"));
  ASSERT_EQ(0, write_log(d, 302));
  flush();
  EXPECT_EQ((std::vector<int>{5, 6, 7}), ids_of(d, DB_LOGS));

  // Deletes are checked before they touch anything.
  EXPECT_EQ(-1, db_delete_record(d, 0, 1, 0, 0));
  EXPECT_EQ(-1, db_delete_record(d, 9, 1, 1, 0));
  EXPECT_EQ(-1, db_purge_database(d, 12));
  EXPECT_EQ(3, db_idx_table_count(d, DB_LOGS));
}

TEST_F(StoreTest, ADeleteWaitsForEverythingQueuedBeforeIt) {
  open();
  for (int i = 0; i < 9; ++i) ASSERT_EQ(0, write_log(d, i));
  ASSERT_EQ(0, db_purge_database(d, DB_LOGS));
  EXPECT_EQ(std::vector<int>{}, ids_of(d, DB_LOGS));
  EXPECT_EQ(0, db_idx_table_count(d, DB_LOGS));
}

int progress_calls[16], progress_num;
void on_progress(int percent, int) {
  if (progress_num < 16) progress_calls[progress_num++] = percent;
}

TEST_F(StoreTest, IdListsSelectByDateRangeWithProgress) {
  open();
  {
    RawDb raw(db_file);
    ASSERT_TRUE(raw.exec("BEGIN"));
    for (int i = 1; i <= 1000; ++i)
      ASSERT_TRUE(raw.exec("INSERT INTO db_logs (id, timestamp, type, desc) VALUES (" +
                           std::to_string(i) + ", " + std::to_string(10 * i) + ", 1, 'x')"));
    ASSERT_TRUE(raw.exec("COMMIT"));
  }
  EXPECT_EQ(1000, db_idx_table_count(d, DB_LOGS));
  std::vector<int> range = ids_of(d, DB_LOGS, 1000, 1990);
  ASSERT_EQ(100u, range.size());
  EXPECT_EQ(100, range.front());
  EXPECT_EQ(199, range.back());
  EXPECT_EQ(1000u, ids_of(d, DB_LOGS, 0, 50).size()); // no start date: everything
  EXPECT_EQ(1000u, ids_of(d, DB_LOGS, 50, 0).size());
  std::vector<int> capped = ids_of(d, DB_LOGS, 0, 0, 10);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), capped);

  std::vector<int> ids(1000);
  int n = 0;
  progress_num = 0;
  ASSERT_EQ(0, db_read_indices(d, 0, 0, DB_LOGS, 990, ids.data(), 1000, &n, nullptr));
  EXPECT_EQ(10, n);
  EXPECT_EQ(991, ids[0]);
  ASSERT_EQ(0, db_read_indices(d, 0, 0, DB_LOGS, 0, ids.data(), 1000, &n, on_progress));
  EXPECT_EQ((std::vector<int>{20, 40, 60, 80}), std::vector<int>(progress_calls, progress_calls + progress_num));
  EXPECT_EQ(-2, db_read_indices(d, 0, 0, 9, 0, ids.data(), 1000, &n, nullptr));
  EXPECT_EQ(0, n);
}

TEST_F(StoreTest, AFullQueueRefusesAtOnceSaysSoAndLosesNothingItAccepted) {
  open();
  RawDb blocker(db_file);
  ASSERT_TRUE(blocker.exec("BEGIN EXCLUSIVE")); // the flash is slow today
  int accepted = 0, rc = 0;
  auto worst = nanoseconds(0);
  while (accepted < 20) {
    auto t0 = steady_clock::now();
    rc = write_log(d, accepted, "queued");
    worst = std::max(worst, duration_cast<nanoseconds>(steady_clock::now() - t0));
    if (rc != 0) break;
    ++accepted;
  }
  EXPECT_EQ(-1, rc);
  // Ten wait in the queue, at most one more is in the writer's hands.
  EXPECT_GE(accepted, DB_QUEUE_MSGS);
  EXPECT_LE(accepted, DB_QUEUE_MSGS + 1);
  EXPECT_LT(worst, milliseconds(50));
  EXPECT_TRUE(logged("writer queue refused a log record"));
  ASSERT_TRUE(blocker.exec("COMMIT"));
  flush();
  EXPECT_EQ((size_t)accepted, ids_of(d, DB_LOGS).size());
}

TEST_F(StoreTest, MessagesThatAreNotRecordsAreRefusedAndLogged) {
  open();
  char junk[64] = {};
  int kind = 77;
  memcpy(junk, &kind, sizeof kind);
  EXPECT_EQ(-4, db_write_confirmed(d, junk, sizeof junk, 5000));
  EXPECT_TRUE(logged("writer message of kind 77 (unknown) with 64 bytes ignored"));
  kind = DB_ALARMS; // an alarm that is too short
  memcpy(junk, &kind, sizeof kind);
  EXPECT_EQ(-4, db_write_confirmed(d, junk, sizeof junk, 5000));
  EXPECT_EQ(-1, db_write(d, junk, DB_QUEUE_MSG_SIZE + 1));
  EXPECT_EQ(-1, db_write(d, junk, 2));
  db_memory_usage_t u;
  ASSERT_EQ(0, db_memory_usage(d, &u));
  EXPECT_EQ(0, u.alarm);
}

TEST_F(StoreTest, ReadersRunBesideTheWriter) {
  open();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    std::vector<int> ids(100);
    db_log_record_t r;
    while (!done) {
      int n = 0;
      if (db_read_indices(d, 0, 0, DB_LOGS, 0, ids.data(), 100, &n, nullptr) != 0) ++bad;
      for (int i = 0; i < n; ++i)
        if (db_read_log(d, ids[(size_t)i], &r) != 0 || strcmp(r.text, "entry") != 0) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) {
    while (write_log(d, i) != 0) std::this_thread::sleep_for(milliseconds(1));
  }
  flush();
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(40u, ids_of(d, DB_LOGS).size());
}

TEST(RecordCounter, RunsFromOneToSixtyAndWraps) {
  int first = record_id_get();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 60);
  int v = first;
  for (int i = 0; i < 60; ++i) {
    int next = record_id_get();
    EXPECT_EQ(v % 60 + 1, next);
    v = next;
  }
  EXPECT_EQ(first, v);
}

} // namespace
