// Stores records as fast as it can from several threads, so that the writer
// commits many records together, and prints the id of every record whose
// write the store has confirmed, until it is killed.
#include "store/db.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex out;

void produce(int thread) {
  static thread_local db_survey_record_t survey;
  for (int i = 1;; ++i) {
    int seq = thread * 10000000 + i;
    // Unconfirmed records fill the transactions around the confirmed ones.
    survey.timestamp = seq;
    survey.num_seconds = 60;
    db_write_survey(&db, &survey);
    db_log_record_t r;
    memset(&r, 0, sizeof r);
    r.timestamp = seq;
    r.log_type = 2;
    snprintf(r.text, sizeof r.text, "unconfirmed %d", seq);
    db_write_log(&db, &r);
    r.log_type = 1;
    snprintf(r.text, sizeof r.text, "record %d", seq);
    r.id = DB_LOGS;
    int id = db_write_confirmed(&db, &r, sizeof r, 5000);
    if (id > 0) {
      std::lock_guard<std::mutex> g(out);
      printf("%d %d\n", id, seq);
      fflush(stdout);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: store_crash_writer DATABASE IDS_DIR/\n");
    return 2;
  }
  if (db_init(&db, argv[1], argv[2], DB_FLAG_CHECK) != 0 || db_open(&db) != 0) return 1;
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) threads.emplace_back(produce, t);
  for (std::thread& t : threads) t.join();
}
