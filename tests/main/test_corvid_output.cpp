// corvid in the foreground with its output led into a pipe, as a shell
// pipeline or a supervisor would: whatever the reader does, the daemon
// measures on and stops only when asked, in order.
#include "corvid_daemon.h"
#include "link/r52_codes.h"
#include "link_client.h"
#include "simulator.h"

#include <filesystem>
#include <poll.h>
#include <sqlite3.h>

namespace {

using namespace link_test;

class PipedCorvid : public ::testing::Test {
protected:
  Corvid d;
  int out = -1; // read end of the daemon's standard output and error
  std::string seen;

  void TearDown() override {
    if (out >= 0) close(out);
  }

  // Starts the daemon on the data simulator, its output into a pipe of
  // pipe_size bytes (0: the default), and reads that output up to the port
  // it listens on.
  bool start(int pipe_size = 0) {
    sim_test::lay_out_simulator(d.root, sim_test::stored_files());
    std::filesystem::create_directories(d.root.file("opt/data"));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    if (pipe_size) fcntl(p[0], F_SETPIPE_SZ, pipe_size);
    d.spawn(d.args(), false, p[1]);
    close(p[1]);
    out = p[0];
    const std::string key = "TCP server listening on port ";
    auto end = steady_clock::now() + seconds(5);
    while (steady_clock::now() < end) {
      pollfd pf = {out, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, (size_t)n);
      size_t at = seen.find(key);
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        d.port = atoi(seen.c_str() + at + key.size());
        return d.port > 0;
      }
    }
    return false;
  }
  bool wait_for_database() {
    for (int i = 0; i < 300; ++i) {
      if (std::filesystem::exists(d.root.file("opt/data/data.dbf"))) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // The newest log record of the database.
  std::string last_log_record() {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(d.root.file("opt/data/data.dbf").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT desc FROM db_logs ORDER BY id DESC LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
  }
};

TEST_F(PipedCorvid, ReaderThatExitsEndsNothingAndTheStopIsOrderly) {
  ASSERT_TRUE(start()) << seen;
  ASSERT_TRUE(wait_for_database());
  close(out); // the reader exits
  out = -1;
  // Both make the daemon write: a line on its output, an error line.
  Link c;
  ASSERT_TRUE(c.connect_tcp(d.port));
  c.send(8598);
  EXPECT_TRUE(c.call(R52_CMD_GET_VERSIONS)) << "no reply after the reader went away";
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(-1, d.wait_exit(milliseconds(0))) << "the daemon died with its reader";
  kill(d.pid, SIGTERM);
  EXPECT_EQ(0, d.wait_exit(seconds(3)));
  EXPECT_EQ("System shutdown.", last_log_record());
}

TEST_F(PipedCorvid, StalledReaderStallsNeitherMeasurementNorLinkNorStop) {
  ASSERT_TRUE(start(4096)) << seen; // from here on nobody reads
  ASSERT_TRUE(wait_for_database());
  Link events, flood;
  ASSERT_TRUE(events.connect_tcp(d.port));
  ASSERT_TRUE(events.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  ASSERT_TRUE(flood.connect_tcp(d.port));
  // Each unknown code is an error line: together far more than the pipe
  // holds.
  Bytes junk;
  for (int i = 0; i < 400; ++i) {
    Bytes f = build(8598);
    junk.insert(junk.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(flood.write_bytes(junk));
  EXPECT_TRUE(flood.call(R52_CMD_GET_VERSIONS)) << "the command thread waits for the reader";
  int totals = 0, spectra = 0;
  for (const Frame& f : events.collect(milliseconds(2500))) {
    totals += f.cmd == R52_EVT_TOTAL;
    spectra += f.cmd == R52_EVT_SPECTRUM;
  }
  EXPECT_GE(totals, 2) << "measurement stalled";
  EXPECT_GE(spectra, 2) << "measurement stalled";
  kill(d.pid, SIGTERM);
  EXPECT_EQ(0, d.wait_exit(seconds(4))) << "the stop waits for the reader";
  EXPECT_EQ("System shutdown.", last_log_record());
  // What could not be shown is counted where the instrument keeps errors.
  EXPECT_NE(std::string::npos, d.errors().find("lines of standard output and error dropped"));
}

} // namespace
