/*
 * Covers start-up in four groups: command-line parsing into the global params, version strings
 * read from files under a temporary sysroot, detaching into the background with the error log
 * still written, and which termination request the heartbeat keeps. The version tests reroute
 * sysroot and the error log, so their fixture puts both back after each test. The daemonize and
 * heartbeat tests run in a forked child because detaching and the heartbeat change the whole
 * process. The parent checks only the child's exit status and what the detached process wrote.
 */
#include "log/log.h"
#include "etc/sysroot.h"
#include "main/heartbeat.h"
#include "etc/params.h"
#include "main/startup.h"
#include "main/versions.h"
#include "temp_dir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Adds a program name as argv[0] and sets daemonize to a known start value first, because
// cmdline_process changes the global params and leaves options it does not see untouched.
void run_cmdline(std::vector<const char*> args, int start_value) {
  args.insert(args.begin(), "corvid");
  params.hal.daemonize = start_value;
  cmdline_process((int)args.size(), const_cast<char**>(args.data()));
}

TEST(Cmdline, LastOfForegroundAndDetachWins) {
  struct {
    std::vector<const char*> args;
    int start, expected;
  } cases[] = {
      {{"-n", "-d"}, 0, 1}, {{"-d", "-n"}, 1, 0}, {{}, 1, 1},
      {{"-x", "-n"}, 1, 0}, {{"-r", "-d"}, 0, 0}, // "-d" is the root directory here
  };
  // For example, {"-n", "-d"} from 0 ends at 1 because the later "-d" wins, while {} keeps its
  // start value of 1.
  for (auto& c : cases) {
    run_cmdline(c.args, c.start);
    EXPECT_EQ(c.expected, params.hal.daemonize);
  }
}

TEST(Cmdline, RootDirectoryOption) {
  const char* root = nullptr;
  const char* with[] = {"corvid", "-n", "-r", "/tmp/x"};
  // "-r" is found even when other options come before it; a "-r" with no argument after it returns
  // -1.
  EXPECT_EQ(0, cmdline_root(4, const_cast<char**>(with), &root));
  EXPECT_STREQ("/tmp/x", root);
  const char* without[] = {"corvid", "-r"};
  EXPECT_EQ(-1, cmdline_root(2, const_cast<char**>(without), &root));
}

class VersionsTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(0, sysroot_set(dir.path().c_str())); }
  // Puts sysroot back to "/" and turns the error file off, so later tests read the real root and
  // log nowhere.
  void TearDown() override {
    sysroot_set("/");
    log_seterror(0, 1, 0, 0, "");
  }
  TempDir dir;
};

TEST_F(VersionsTest, MissingVersionFileLeavesTheFieldEmptyAndLogsIt) {
  std::string errors = dir.file("errors");
  log_seterror(1, 0, 0, 0, errors.c_str());
  // Only etc/fs_ver exists, so the overall version stays empty and its absence is logged; from
  // fs_ver only the first line is kept.
  write_file(dir.file("etc/fs_ver"), "fs-2.1\nsecond line\n");
  versions_t v;
  versions_init(&v);
  EXPECT_STREQ("", v.overall);
  EXPECT_STREQ("fs-2.1", v.file_system);
  EXPECT_STREQ("0.4.0", v.corvid);
  EXPECT_STREQ("", v.gpp);
  EXPECT_NE(nullptr, strstr(v.kernel, " - "));
  EXPECT_NE(std::string::npos, read_file(errors).find("Cannot get version - /etc/ver!"));
}

TEST_F(VersionsTest, LongFirstLineIsCutTo31Characters) {
  write_file(dir.file("etc/ver"), std::string(40, 'v') + "\n");
  versions_t v;
  versions_init(&v);
  EXPECT_EQ(std::string(31, 'v'), v.overall);
  versions_set_gui_ver(&v, std::string(50, 'g').c_str());
  EXPECT_EQ(std::string(31, 'g'), v.gui);
}

TEST(Daemonize, ErrorFileStaysUsableAfterDetaching) {
  TempDir dir;
  std::string errors = dir.file("errors");
  // The child runs daemonize, whose first process exits with 0; the detached process writes the
  // line, and the parent polls the file up to 200 × 10 ms.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log_seterror(1, 0, 0, 0, errors.c_str());
    int keep = log_error_fd();
    daemonize(&keep, 1); // the child exits 0 here, the grandchild goes on
    log_error("logged after detaching\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text;
  for (int i = 0; i < 200 && text.find("after detaching") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(errors);
  }
  EXPECT_NE(std::string::npos, text.find(":logged after detaching\n"));
}

TEST(Heartbeat, FirstRequestDecidesHowTheProcessEnds) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a child: the heartbeat is process-wide state.
    heartbeat_init();
    // The reboot request comes first; the child exits 0 only if heartbeat_run still returns
    // TERM_REBOOT, otherwise 10 plus what it returned.
    heartbeat_terminate(TERM_REBOOT);
    raise(SIGTERM); // must not downgrade the reboot to a plain stop
    int t = heartbeat_run();
    _exit(t == TERM_REBOOT ? 0 : 10 + t);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
