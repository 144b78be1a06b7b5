// Power-cut stand-in: the writing process is killed outright while it
// stores records from several threads (so records are committed together);
// every record it was told is stored must be there after a restart, in a
// database that SQLite finds intact, with id files that never fall behind
// the ids in the tables.
#include "store_fixture.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST_F(StoreTest, KilledWhileWritingEveryConfirmedRecordSurvivesARestart) {
  std::string out = dir.file("confirmed.txt");
  std::map<int, int> confirmed; // id -> sequence number
  for (int round = 0; round < 3; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      execl(CRASH_WRITER_BIN, CRASH_WRITER_BIN, db_file.c_str(), ids_dir.c_str(), (char*)nullptr);
      _exit(127);
    }
    // Let it store a few dozen records, then kill it mid-stream.
    size_t lines = confirmed.size();
    for (int i = 0; i < 1000; ++i) {
      std::string text = read_file(out);
      if ((size_t)std::count(text.begin(), text.end(), '\n') >= lines + 20) break;
      usleep(5000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    std::istringstream in(read_file(out));
    int id, seq;
    while (in >> id >> seq) confirmed[id] = seq;
    ASSERT_GE(confirmed.size(), lines + 20);

    // Read-write, as the store reopens it: the next connection recovers the
    // write-ahead log that the kill left behind.
    RawDb raw(db_file);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ("ok", raw.value("PRAGMA integrity_check"));
    for (auto [cid, cseq] : confirmed)
      ASSERT_EQ("record " + std::to_string(cseq),
                raw.value("SELECT desc FROM db_logs WHERE id = " + std::to_string(cid)))
          << "confirmed log record " << cid << " is missing";
    // The bookkeeping agrees with the tables it counts.
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM db_logs"),
              raw.number("SELECT num FROM db_idx WHERE table_type = 3"));
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM db_survey"),
              raw.number("SELECT num FROM db_idx WHERE table_type = 1"));
    // An id file is advanced before the rows that use its ids commit.
    for (auto [table, file] : {std::pair{"db_logs", "log"}, std::pair{"db_survey", "survey"}})
      EXPECT_GT(atoi(read_file(ids_dir + file).c_str()),
                raw.number(std::string("SELECT MAX(id) FROM ") + table))
          << file << " id file behind its table";
  }
  // After the crashes the store opens and ids go on rising.
  open();
  ASSERT_EQ(0, db_write_log_text(d, DB_LOG_SYSTEM, "after the crashes"));
  flush();
  std::vector<int> ids(10000);
  int n = 0;
  ASSERT_EQ(0, db_read_indices(d, 0, 0, DB_LOGS, 0, ids.data(), 10000, &n, nullptr));
  ASSERT_GT(n, 0);
  EXPECT_GT(ids[(size_t)n - 1], confirmed.rbegin()->first);
}

} // namespace
