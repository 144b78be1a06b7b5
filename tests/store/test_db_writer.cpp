// The writer queue, the row limit, id allocation, id lists, deletes and
// readers running beside the writer.
#include "store_fixture.h"
#include "store/db_internal.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Builds a log record whose third field is ts and fourth is 1, copies text into it (snprintf
// truncates to the buffer) and returns db_write_log's result, which the tests treat as accepted
// when 0.
int write_log(db_t* d, int ts, const char* text = "entry") {
  db_log_record_t r = {0, 0, ts, 1, ""};
  snprintf(r.text, sizeof r.text, "%s", text);
  return db_write_log(d, &r);
}

// Returns the ids of a kind whose timestamps lie in [from, to], at most max of them, starting at
// offset 0; a non-zero return becomes the one-element list {-1}, which never equals a list of real
// ids, so a failed read fails the comparison instead of passing as empty.
std::vector<int> ids_of(db_t* d, int kind, int from = 0, int to = 0, int max = 10000) {
  std::vector<int> ids((size_t)max);
  int n = -1;
  if (db_read_indices(d, from, to, kind, 0, ids.data(), max, &n, nullptr) != 0) return {-1};
  ids.resize((size_t)n);
  return ids;
}

TEST_F(StoreTest, TheRowLimitDeletesTheOldestAndIdsKeepRising) {
  // The limit is set before open(); the usage figures checked at the end report it as the maximum
  // for logs as well as surveys.
  db_set_row_limit(d, 5);
  open();
  // One heap record is reused for all eight writes, with only timestamp and num_seconds changed
  // each time.
  db_survey_record_t* s = new db_survey_record_t{};
  for (int i = 1; i <= 8; ++i) {
    s->timestamp = 1000 + i;
    s->num_seconds = 60;
    ASSERT_EQ(0, db_write_survey(d, s));
    flush(); // each survey is stored before the next one makes room
  }
  delete s;
  // Eight surveys against a limit of 5: the three oldest (ids 1 to 3) are deleted, and the
  // survivors keep their ids 4 to 8 rather than being renumbered.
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
  // Ids 1, 2 and 3; after the newest is deleted the next log gets 4, not 3, and the id file then
  // holds the next id to hand out, 5.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, write_log(d, 100 + i));
  flush();
  ASSERT_EQ(0, db_delete_record(d, DB_LOGS, 3, 0, 0)); // the newest
  ASSERT_EQ(0, write_log(d, 200));
  flush();
  EXPECT_EQ((std::vector<int>{1, 2, 4}), ids_of(d, DB_LOGS));
  EXPECT_EQ("5\n", read_file(ids_dir + "log"));

  // After the restart the table is emptied, yet the next log still gets 5: the counter survives
  // both the restart and an empty table.
  restart();
  ASSERT_EQ(0, db_delete_record(d, DB_LOGS, 0, 1, 0)); // empty the table
  EXPECT_EQ(0, db_idx_table_count(d, DB_LOGS));
  ASSERT_EQ(0, write_log(d, 300));
  flush();
  EXPECT_EQ((std::vector<int>{5}), ids_of(d, DB_LOGS));

  // Without id files the table's highest id still rules.
  ASSERT_EQ(0, write_log(d, 301));
  // This delete leaves rows 5 and 6 in place but removes the id file; 302 then gets 7, one above
  // the table's highest id 6, which 301 took because a delete waits for earlier writes.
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
  // No flush: the nine writes are still queued when the purge is called, so an empty table proves
  // the purge ran after them, not before.
  ASSERT_EQ(0, db_purge_database(d, DB_LOGS));
  EXPECT_EQ(std::vector<int>{}, ids_of(d, DB_LOGS));
  EXPECT_EQ(0, db_idx_table_count(d, DB_LOGS));
}

// Records up to 16 percentages passed to the callback; the test resets progress_num before the
// call that uses it.
int progress_calls[16], progress_num;
void on_progress(int percent, int) {
  if (progress_num < 16) progress_calls[progress_num++] = percent;
}

TEST_F(StoreTest, IdListsSelectByDateRangeWithProgress) {
  open();
  {
    RawDb raw(db_file);
    ASSERT_TRUE(raw.exec("BEGIN"));
    // Rows go in directly, in one transaction, with timestamp 10 * id, so a date range maps
    // straight onto ids.
    for (int i = 1; i <= 1000; ++i)
      ASSERT_TRUE(raw.exec("INSERT INTO db_logs (id, timestamp, type, desc) VALUES (" +
                           std::to_string(i) + ", " + std::to_string(10 * i) + ", 1, 'x')"));
    ASSERT_TRUE(raw.exec("COMMIT"));
  }
  EXPECT_EQ(1000, db_idx_table_count(d, DB_LOGS));
  // Timestamps 1000 to 1990 are ids 100 to 199, and both ends are included: 100 ids.
  std::vector<int> range = ids_of(d, DB_LOGS, 1000, 1990);
  ASSERT_EQ(100u, range.size());
  EXPECT_EQ(100, range.front());
  EXPECT_EQ(199, range.back());
  // Ids 1 to 4 have timestamps 10 to 40, below 50, yet all 1000 come back: a zero at either end of
  // the range turns off both bounds.
  EXPECT_EQ(1000u, ids_of(d, DB_LOGS, 0, 50).size()); // no start date: everything
  EXPECT_EQ(1000u, ids_of(d, DB_LOGS, 50, 0).size());
  // A max of 10 keeps the first ten ids in ascending order.
  std::vector<int> capped = ids_of(d, DB_LOGS, 0, 0, 10);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), capped);

  std::vector<int> ids(1000);
  int n = 0;
  progress_num = 0;
  // With 990 as the fifth argument, only the last 10 of the 1000 rows come back, starting at id
  // 991.
  ASSERT_EQ(0, db_read_indices(d, 0, 0, DB_LOGS, 990, ids.data(), 1000, &n, nullptr));
  EXPECT_EQ(10, n);
  EXPECT_EQ(991, ids[0]);
  ASSERT_EQ(0, db_read_indices(d, 0, 0, DB_LOGS, 0, ids.data(), 1000, &n, on_progress));
  // For 1000 rows the callback is called four times, at 20, 40, 60 and 80 percent, with no call at
  // 0 or 100.
  EXPECT_EQ((std::vector<int>{20, 40, 60, 80}), std::vector<int>(progress_calls, progress_calls + progress_num));
  // Unknown kind 9 gives -2 and sets n back to 0, although the previous call had left 1000 in it.
  EXPECT_EQ(-2, db_read_indices(d, 0, 0, 9, 0, ids.data(), 1000, &n, nullptr));
  EXPECT_EQ(0, n);
}

// Queues one record of the kind; 0 when accepted.
int queue_one(db_t* d, int kind, int seq) {
  // Static, so the large records are zero-filled once and kept between calls; only the fields set
  // below change, and the last gamma_total entry carries seq so a stored record can be matched to
  // its call.
  static db_alarm_record_t alarm;
  static db_survey_record_t survey;
  static db_stab_record_t stab;
  switch (kind) {
  case DB_ALARMS:
    alarm.timestamp = seq;
    alarm.alarm_mask = 1;
    alarm.num_survey_seconds = 240;
    alarm.gamma_total[239] = seq;
    return db_write_alarm(d, &alarm);
  case DB_SURVEY:
    survey.timestamp = seq;
    survey.num_seconds = 60;
    survey.gamma_total[59] = seq;
    return db_write_survey(d, &survey);
  case DB_STAB:
    stab.hv_new = seq;
    return db_write_stab(d, &stab);
  // Logs and any other kind become a log whose text is "burst " followed by seq.
  default: {
    char text[32];
    snprintf(text, sizeof text, "burst %d", seq);
    return write_log(d, seq, text);
  }
  }
}

// Holds the write lock, as a flash that stalls would hold the writer up.
struct Stall {
  // A separate connection whose BEGIN IMMEDIATE takes the database's write lock, so the writer
  // cannot store anything until release() commits.
  RawDb blocker;
  explicit Stall(const std::string& file) : blocker(file) { EXPECT_TRUE(blocker.exec("BEGIN IMMEDIATE")); }
  void release() { EXPECT_TRUE(blocker.exec("COMMIT")); }
};

struct FullQueueCase {
  const char* what;
  int kind;
  int room; // records the queue holds while the writer is held up
};

class FullQueue : public StoreTest, public ::testing::WithParamInterface<FullQueueCase> {};

TEST_P(FullQueue, RefusesAtOnceSaysSoAndLosesNothingItAccepted) {
  const FullQueueCase& c = GetParam();
  open();
  Stall stall(db_file);
  int accepted = 0, rc = 0;
  auto worst = nanoseconds(0);
  // The bound leaves 10 more than the queue and one writer run could hold, so a refusal must come;
  // if none does, rc stays 0 and the check below fails.
  while (accepted < c.room + DB_BATCH_MAX + 10) {
    auto t0 = steady_clock::now();
    rc = queue_one(d, c.kind, accepted);
    // The slowest single call is tracked: a refusal must come at once (under 50 ms), not after the
    // producer has waited for room.
    worst = std::max(worst, duration_cast<nanoseconds>(steady_clock::now() - t0));
    if (rc != 0) break;
    ++accepted;
  }
  EXPECT_EQ(-1, rc);
  // The queue holds its bound; the writer may hold one more run of records.
  EXPECT_GE(accepted, c.room);
  EXPECT_LE(accepted, c.room + DB_BATCH_MAX);
  EXPECT_LT(worst, milliseconds(50));
  EXPECT_TRUE(logged(std::string("writer queue refused a ") + db_kind_info(c.kind)->name +
                     " record (queue full)"));
  stall.release();
  flush();
  // Once the lock is released, every accepted record is stored; only the refused one is missing.
  EXPECT_EQ((size_t)accepted, ids_of(d, c.kind).size());
  EXPECT_EQ(accepted, db_idx_table_count(d, c.kind));
}

INSTANTIATE_TEST_SUITE_P(
    Store, FullQueue,
    ::testing::Values(FullQueueCase{"small_records_meet_the_count_bound", DB_LOGS, DB_QUEUE_MAX_MSGS},
                      // Each alarm is 13500 bytes and 24 of bookkeeping.
                      FullQueueCase{"large_records_meet_the_byte_bound", DB_ALARMS,
                                    DB_QUEUE_MAX_BYTES / (int)(sizeof(db_alarm_record_t) + 24)}),
    [](const ::testing::TestParamInfo<FullQueueCase>& i) { return std::string(i.param.what); });

// A burst of the kinds the instrument produces together (a fault logging
// every round while alarms, survey minutes and stabilisations are stored):
// every record is accepted at once and every one is stored, in order.
TEST_F(StoreTest, AThousandRecordsQueuedAtOnceAreAllStored) {
  open();
  const int total = 1000;
  std::map<int, int> expected; // kind -> count
  std::vector<int> kinds;
  for (int i = 0; i < total; ++i) {
    // Per 1000 records: 50 alarms (i % 20 == 5), 50 surveys, 50 stabilisations and 850 logs; the
    // same sequence is queued twice.
    int kind = i % 20 == 5 ? DB_ALARMS : i % 20 == 10 ? DB_SURVEY : i % 20 == 15 ? DB_STAB : DB_LOGS;
    kinds.push_back(kind);
  }
  // The first round has the writer free; the second has it held up by a Stall, so the queue must
  // absorb all 1000 records without refusing any.
  for (bool held_up : {false, true}) {
    SCOPED_TRACE(held_up ? "writer held up" : "writer free");
    std::unique_ptr<Stall> stall;
    if (held_up) stall = std::make_unique<Stall>(db_file);
    auto t0 = steady_clock::now();
    for (int i = 0; i < total; ++i) {
      ASSERT_EQ(0, queue_one(d, kinds[(size_t)i], i)) << "record " << i << " refused";
      ++expected[kinds[(size_t)i]];
    }
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500)) << "producers waited";
    if (stall) stall->release();
    flush();
  }
  // Counts add up over both rounds, e.g. 1700 logs and 100 alarms.
  for (auto [kind, n] : expected) {
    EXPECT_EQ((size_t)n, ids_of(d, kind).size()) << db_kind_info(kind)->name;
    EXPECT_EQ(n, db_idx_table_count(d, kind)) << db_kind_info(kind)->name;
  }
  // Stored in the order queued, each with its own content.
  std::vector<int> logs = ids_of(d, DB_LOGS);
  ASSERT_EQ((size_t)expected[DB_LOGS], logs.size());
  db_log_record_t r;
  int k = 0;
  // The kinds list is walked twice in queue order, and the k-th stored log id (ascending) must
  // carry "burst i" for the k-th log queued.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < total; ++i) {
      if (kinds[(size_t)i] != DB_LOGS) continue;
      ASSERT_EQ(0, db_read_log(d, logs[(size_t)k++], &r));
      ASSERT_EQ("burst " + std::to_string(i), std::string(r.text));
    }
  auto alarm = std::make_unique<db_alarm_record_t>();
  std::vector<int> alarms = ids_of(d, DB_ALARMS);
  ASSERT_EQ(0, db_read_alarm(d, alarms.back(), alarm.get()));
  // The last alarm queued has the largest i below 1000 with i % 20 == 5, which is 985, and
  // queue_one stored it in gamma_total[239].
  EXPECT_EQ(985, alarm->gamma_total[239]);
  EXPECT_EQ(240, alarm->num_survey_seconds);
}

// A client that finds the database readable may store at once: the open
// publishes the read connection only when the writer runs.
TEST_F(StoreTest, ADatabaseThatCanBeReadTakesWritesAtOnce) {
  // Thirty rounds give a race between open and the first write many chances to show; rc starts at
  // 1 so that a write that never ran also fails.
  for (int round = 0; round < 30; ++round) {
    db_shut(d);
    ASSERT_EQ(0, db_init(d, db_file.c_str(), ids_dir.c_str(), DB_FLAG_CHECK));
    std::atomic<int> rc{1};
    std::thread client([&] {
      while (!db_connected(d, 0)) std::this_thread::yield();
      rc = write_log(d, round, "at once");
    });
    ASSERT_EQ(0, db_open(d));
    client.join();
    ASSERT_EQ(0, rc.load()) << "round " << round;
  }
  flush();
  EXPECT_EQ(30u, ids_of(d, DB_LOGS).size());
}

// Another program holding the write lock past the busy time-out delays the
// records; none is dropped.
TEST_F(StoreTest, AWriteLockHeldPastTheBusyTimeOutDelaysRecordsButLosesNone) {
  open();
  Stall stall(db_file);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, write_log(d, i, "waited"));
  // The lock is held for 6.5 s; the log must show that the writer waited, and no record may end as
  // "not stored".
  std::this_thread::sleep_for(milliseconds(6500));
  stall.release();
  flush();
  EXPECT_TRUE(logged("locked by another connection; the writer waits"));
  EXPECT_FALSE(logged("not stored"));
  EXPECT_EQ(20u, ids_of(d, DB_LOGS).size());
}

// A record that fails is rolled back alone: the records stored in the same
// transaction before and after it are kept, and its own failure is reported.
TEST_F(StoreTest, ARecordThatFailsCostsNoOtherRecordOfItsBatch) {
  open();
  Stall stall(db_file);
  ASSERT_EQ(0, write_log(d, 1, "before")); // the writer takes this one alone and waits
  // Waits up to about 1 s (500 × 2 ms) for the writer to take "before" off the queue, so the
  // records below queue behind it and are written together.
  for (int i = 0; i < 500 && db_queue_count(d->queue) > 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(0, db_queue_count(d->queue));
  ASSERT_EQ(0, write_log(d, 2, "in the batch 1"));
  // All ranks are renamed "Renamed" except rank 6, which is empty; that empty name is refused, and
  // the query at the end checks that no rank kept the new name.
  auto bad_method = std::make_unique<db_calib_method_record_t>();
  memset((void*)bad_method.get(), 0, sizeof *bad_method);
  snprintf(bad_method->update_method, sizeof bad_method->update_method, "Not defined 1");
  for (int rank = 0; rank < DB_CALIB_RANKS; ++rank)
    snprintf(bad_method->method[rank].method_name, sizeof bad_method->method[rank].method_name, "%s",
             rank == 6 ? "" : "Renamed"); // an empty name halfway: nothing of it may stay
  bad_method->id = DB_CALIB_METHOD;
  std::atomic<int> method_rc{1};
  int waiting = db_queue_count(d->queue);
  // db_write_confirmed waits for the writer's answer (up to 20000), so it runs on its own thread;
  // the loop below waits until it is queued before queuing "in the batch 2", which fixes the order
  // log, method, log, spectrum, log.
  std::thread waiter([&] { method_rc = db_write_confirmed(d, bad_method.get(), sizeof *bad_method, 20000); });
  for (int i = 0; i < 500 && db_queue_count(d->queue) == waiting; ++i)
    std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(waiting + 1, db_queue_count(d->queue)) << "the confirmed write is queued second";
  ASSERT_EQ(0, write_log(d, 3, "in the batch 2"));
  auto bad_spect = std::make_unique<db_calib_spect_record_t>();
  memset((void*)bad_spect.get(), 0, sizeof *bad_spect);
  snprintf(bad_spect->method_name, sizeof bad_spect->method_name, "No such method");
  bad_spect->rank = 2;
  ASSERT_EQ(0, db_write_calib_spect(d, bad_spect.get()));
  ASSERT_EQ(0, write_log(d, 4, "in the batch 3"));
  stall.release();
  waiter.join();
  flush();
  // The refused method's -4 reaches its sender, while all four logs of the same run are stored, in
  // order.
  EXPECT_EQ(-4, method_rc.load()) << "the refused method is reported to its sender";
  std::vector<int> ids = ids_of(d, DB_LOGS);
  ASSERT_EQ(4u, ids.size());
  db_log_record_t r;
  const char* texts[] = {"before", "in the batch 1", "in the batch 2", "in the batch 3"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(0, db_read_log(d, ids[(size_t)i], &r));
    EXPECT_STREQ(texts[i], r.text);
  }
  EXPECT_TRUE(logged("empty new name refused"));
  EXPECT_TRUE(logged("no calibration method No such method with rank 2"));
  RawDb raw(db_file);
  EXPECT_EQ(0, raw.number("SELECT COUNT(*) FROM db_calib WHERE method_name = 'Renamed'"));
  // The seven rows still named "Not defined 1" show that none of the method's renames stayed.
  EXPECT_EQ(7, raw.number("SELECT COUNT(*) FROM db_calib WHERE method_name = 'Not defined 1'"));
}

TEST_F(StoreTest, MessagesThatAreNotRecordsAreRefusedAndLogged) {
  open();
  // The message's first int is its kind; 77 matches no record kind, so the confirmed write gets -4
  // and the writer logs the kind and size.
  char junk[64] = {};
  int kind = 77;
  memcpy(junk, &kind, sizeof kind);
  EXPECT_EQ(-4, db_write_confirmed(d, junk, sizeof junk, 5000));
  EXPECT_TRUE(logged("writer message of kind 77 (unknown) with 64 bytes ignored"));
  kind = DB_ALARMS; // an alarm that is too short
  memcpy(junk, &kind, sizeof kind);
  EXPECT_EQ(-4, db_write_confirmed(d, junk, sizeof junk, 5000));
  // Sizes above DB_QUEUE_MSG_SIZE, or of 2 bytes, are refused with -1 by db_write itself.
  EXPECT_EQ(-1, db_write(d, junk, DB_QUEUE_MSG_SIZE + 1));
  EXPECT_EQ(-1, db_write(d, junk, 2));
  db_memory_usage_t u;
  ASSERT_EQ(0, db_memory_usage(d, &u));
  // The short alarm was not stored: the alarm count is still 0.
  EXPECT_EQ(0, u.alarm);
}

TEST_F(StoreTest, ReadersRunBesideTheWriter) {
  open();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Reads the id list and every record in it again and again while the writer stores, counting
  // failed reads and any text other than "entry".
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

// Needs no database: 60 further calls step with v % 60 + 1 (so 60 is followed by 1) and, after a
// full cycle, come back to the first value.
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
