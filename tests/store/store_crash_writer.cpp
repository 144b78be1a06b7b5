// Stores records as fast as it can and prints the id of every record whose
// write the store has confirmed, until it is killed.
#include "store/db.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: store_crash_writer DATABASE IDS_DIR/\n");
    return 2;
  }
  if (db_init(&db, argv[1], argv[2], DB_FLAG_CHECK) != 0 || db_open(&db) != 0) return 1;
  static db_survey_record_t survey;
  for (int i = 1;; ++i) {
    // Unconfirmed survey records keep the writer busy between the logs.
    survey.timestamp = i;
    survey.num_seconds = 60;
    db_write_survey(&db, &survey);
    db_log_record_t r;
    memset(&r, 0, sizeof r);
    r.timestamp = i;
    r.log_type = 1;
    snprintf(r.text, sizeof r.text, "record %d", i);
    r.id = DB_LOGS;
    int id = db_write_confirmed(&db, &r, sizeof r, 5000);
    if (id > 0) {
      printf("%d %d\n", id, i);
      fflush(stdout);
    }
  }
}
