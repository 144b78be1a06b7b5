// Runs the real daemon in a sandbox root.
#include "temp_dir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

struct Daemon {
  pid_t pid = -1;
  std::string out_file;

  // block_term: start the daemon with SIGTERM blocked, so that a SIGTERM
  // sent at once is pending until the daemon installs its handlers: a stop
  // requested during start-up, whatever the machine's speed.
  void start(const TempDir& root, std::vector<std::string> extra = {}, bool block_term = false) {
    out_file = root.path() + ".out";
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before fork, so the child holds the mask from its first moment.
    if (block_term) pthread_sigmask(SIG_BLOCK, &term, &old);
    pid = fork();
    if (pid != 0 && block_term) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A test that aborts (a failed sanitizer check) takes its daemon with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> args = {CORVID_BIN, "-n", "-r", root.path()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Waits for the daemon to end; -1 when it is still running after limit.
  int wait_exit(duration<double> limit) {
    auto t0 = steady_clock::now();
    int status = 0;
    while (steady_clock::now() - t0 < limit) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
  }
  bool wait_for_output(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (read_file(out_file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink(out_file.c_str());
  }
};

class CorvidProcess : public ::testing::Test {
protected:
  TempDir root;
  Daemon d;
};

TEST_F(CorvidProcess, FreshRootGetsItsFilesAndSigtermStopsWithinOneSecond) {
  d.start(root);
  ASSERT_TRUE(d.wait_for_output("Serial:CXXXXXXX"));
  EXPECT_NE(std::string::npos, read_file(d.out_file).find("TQ-70 Corvid arch:arm ver: 0.4.0\n"));
  for (const char* f : {"opt/cfg/public", "opt/cfg/public_default", "opt/cfg/secret"})
    EXPECT_TRUE(std::filesystem::exists(root.file(f))) << f;
  EXPECT_EQ(read_file(root.file("opt/cfg/public")), read_file(root.file("opt/cfg/public_default")));
  struct stat st;
  ASSERT_EQ(0, stat(root.file("var/log/pw62corvid").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Version files are missing in a fresh root: logged, start-up goes on.
  EXPECT_NE(std::string::npos, read_file(root.file("errors")).find("Cannot get version - /etc/ver!"));

  std::this_thread::sleep_for(milliseconds(100));
  auto t0 = steady_clock::now();
  kill(d.pid, SIGTERM);
  kill(d.pid, SIGTERM); // a second request does no harm
  EXPECT_EQ(0, d.wait_exit(seconds(1)));
  EXPECT_LT(steady_clock::now() - t0, seconds(1));
}

TEST_F(CorvidProcess, SigtermDuringStartUpStillEndsInOrder) {
  d.start(root, {}, true);
  kill(d.pid, SIGTERM);
  EXPECT_EQ(0, d.wait_exit(seconds(2)));
  // Start-up still ran to its end before the orderly stop.
  EXPECT_TRUE(std::filesystem::exists(root.file("var/log/pw62corvid")));
}

TEST_F(CorvidProcess, SandboxedStopNeverRunsHostCommands) {
  // A plain stop runs neither reboot nor power-off, even where they exist
  // under the root.
  write_file(root.file("sbin/reboot"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  chmod(root.file("sbin/reboot").c_str(), 0755);
  d.start(root);
  ASSERT_TRUE(d.wait_for_output("Serial:"));
  kill(d.pid, SIGINT);
  EXPECT_EQ(0, d.wait_exit(seconds(1)));
  EXPECT_FALSE(std::filesystem::exists(root.file("sbin/reboot.ran")));
}

TEST_F(CorvidProcess, MissingRootArgumentIsAUsageError) {
  d.out_file = root.path() + ".out";
  d.pid = fork();
  if (d.pid == 0) {
    int fd = open(d.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(CORVID_BIN, "corvid", "-n", "-r", (char*)nullptr);
    _exit(127);
  }
  EXPECT_EQ(2, d.wait_exit(seconds(2)));
  EXPECT_NE(std::string::npos, read_file(d.out_file).find("usage:"));
}

} // namespace
