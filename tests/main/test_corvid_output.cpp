// corvid in the foreground with its output led into a pipe, as a shell
// pipeline or a supervisor would: whatever the reader does, the daemon
// measures on and stops only when asked, in order.
#include "comm/link_harness.h"
#include "link/r52_codes.h"

#include <sqlite3.h>
#include <sstream>

namespace {

using namespace link_test;

class PipedCorvid : public ::testing::Test {
protected:
  TempDir root;
  pid_t pid = -1;
  int out = -1; // read end of the daemon's standard output and error
  int port = 0;
  std::string seen;

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // The data simulator as measurement source, and the data directory.
  void lay_out_root() {
    std::ostringstream s;
    s << 490000000 << "\n" << 500000000 << "\n";
    for (int i = 0; i < 1024; ++i) s << 4000 - 3 * i << "\n";
    write_file(root.file("opt/sim/spect.txt"), s.str());
    write_file(root.file("opt/sim/gamma.txt"), "1001 1002 1003 1004 1005 1006 1007");
    write_file(root.file("opt/sim/neutron.txt"), "1 0 2");
    write_file(root.file("opt/cfg/hal"), "sim_spect_path = \"/opt/sim/spect.txt\";\n"
                                         "sim_total_path = \"/opt/sim/gamma.txt\";\n"
                                         "sim_neutron_path = \"/opt/sim/neutron.txt\";\n");
    std::filesystem::create_directories(root.file("opt/data"));
  }

  // Starts the daemon and reads its output up to the port it listens on.
  bool start(int pipe_size = 0) {
    lay_out_root();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    if (pipe_size) fcntl(p[0], F_SETPIPE_SZ, pipe_size);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(p[1], 1);
      dup2(p[1], 2);
      std::vector<std::string> args = {CORVID_BIN, "-n", "-r", root.path(), "-p", "0", "-u", "0"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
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
        port = atoi(seen.c_str() + at + key.size());
        return port > 0;
      }
    }
    return false;
  }
  bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  // Exit status (128 + signal when killed), or -1 when still running.
  int wait_exit(milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
  }
  bool wait_for_database() {
    for (int i = 0; i < 300; ++i) {
      if (std::filesystem::exists(root.file("opt/data/data.dbf"))) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // The newest system log record of the database.
  std::string last_log_record() {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(root.file("opt/data/data.dbf").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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
  ASSERT_TRUE(c.connect_tcp(port));
  c.send(8598);
  auto v = c.call(R52_CMD_GET_VERSIONS);
  EXPECT_TRUE(v) << "no reply after the reader went away";
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(running()) << "the daemon died with its reader";
  kill(pid, SIGTERM);
  EXPECT_EQ(0, wait_exit(seconds(3)));
  EXPECT_EQ("System shutdown.", last_log_record());
}

TEST_F(PipedCorvid, StalledReaderStallsNeitherMeasurementNorLinkNorStop) {
  ASSERT_TRUE(start(4096)) << seen; // from here on nobody reads
  ASSERT_TRUE(wait_for_database());
  Link events, flood;
  ASSERT_TRUE(events.connect_tcp(port));
  ASSERT_TRUE(events.call(R52_CMD_SET_EVENT_FILTER, uint32_t(1)));
  ASSERT_TRUE(flood.connect_tcp(port));
  // Each unknown code is an error line: together far more than the pipe
  // holds.
  link_test::Bytes junk;
  for (int i = 0; i < 400; ++i) {
    Bytes f = build(8598);
    junk.insert(junk.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(flood.write_bytes(junk));
  auto v = flood.call(R52_CMD_GET_VERSIONS);
  EXPECT_TRUE(v) << "the command thread waits for the reader";
  int totals = 0, spectra = 0;
  for (const Frame& f : events.collect(milliseconds(2500))) {
    totals += f.cmd == R52_EVT_TOTAL;
    spectra += f.cmd == R52_EVT_SPECTRUM;
  }
  EXPECT_GE(totals, 2) << "measurement stalled";
  EXPECT_GE(spectra, 2) << "measurement stalled";
  kill(pid, SIGTERM);
  EXPECT_EQ(0, wait_exit(seconds(4))) << "the stop waits for the reader";
  EXPECT_EQ("System shutdown.", last_log_record());
  // What could not be shown is counted where the instrument keeps errors.
  EXPECT_NE(std::string::npos, read_file(root.file("errors")).find("lines of standard output and error dropped"));
}

} // namespace
